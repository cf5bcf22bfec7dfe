#include <gtest/gtest.h>

#include "mtp/mtp_datasets.h"
#include "mtp/mtp_types.h"

namespace kelva::mtp {
namespace {

std::vector<std::uint8_t> sampleObjectInfo() {
  MtpObjectInfo o;
  o.storageId = 0x00010001;
  o.objectFormat = 0x3000;
  o.compressedSize = 1234;
  o.parentObject = 7;
  o.fileName = u"fw.bin";
  o.captureDate = u"20261215T101112.00";
  o.modificationDate = u"20261215T101112.00";
  std::vector<std::uint8_t> out;
  EXPECT_EQ(MtpObjectInfo_WriteToBuffer(o, out), kMtpOk);
  return out;
}

TEST(MtpDatasets, ObjectInfoWriterLaysOutFieldsAndStrings) {
  std::vector<std::uint8_t> b = sampleObjectInfo();
  // 52 bytes of fixed fields, then "fw.bin" (7 chars with the zero), three more strings.
  ASSERT_EQ(b.size(), 52u + (1 + 14) + 2 * (1 + 38) + 1);
  EXPECT_EQ(GetLe32(b.data()), 0x00010001u);
  EXPECT_EQ(GetLe16(b.data() + 4), 0x3000);
  EXPECT_EQ(GetLe32(b.data() + 8), 1234u);
  EXPECT_EQ(GetLe32(b.data() + 38), 7u);  // parent object
  EXPECT_EQ(b[52], 7);                    // count byte includes the terminator
  EXPECT_EQ(GetLe16(b.data() + 53), 'f');
  EXPECT_EQ(GetLe16(b.data() + 53 + 12), 0);
  EXPECT_EQ(b.back(), 0);  // empty keywords: the single byte 0

  MtpObjectInfo back;
  ASSERT_EQ(MtpObjectInfo_ParseRawData(back, b.data(), b.size()), kMtpOk);
  EXPECT_EQ(back.fileName, u"fw.bin");
  EXPECT_EQ(back.modificationDate, u"20261215T101112.00");
  EXPECT_EQ(back.keywords, u"");
  EXPECT_EQ(back.parentObject, 7u);
}

TEST(MtpDatasets, WriterRefusesStringsLongerThan254) {
  MtpObjectInfo o;
  std::vector<std::uint8_t> out{9};
  o.fileName.assign(254, u'a');
  EXPECT_EQ(MtpObjectInfo_WriteToBuffer(o, out), kMtpOk);
  EXPECT_EQ(out[1 + 52], 255);
  out = {9};
  o.fileName.assign(255, u'a');
  EXPECT_EQ(MtpObjectInfo_WriteToBuffer(o, out), kMtpInvalidArgument);
  EXPECT_EQ(out, std::vector<std::uint8_t>{9});
}

// Every prefix of a valid dataset is too short and must fail without reading past it.
TEST(MtpDatasets, EveryTruncationOfEachDatasetFails) {
  MtpDeviceInfo d;
  d.vendorExtensionDesc = u"ext";
  d.operationsSupported = {0x1001, 0x1002};
  d.playbackFormats = {0x3000};
  d.manufacturer = u"Dorvane";
  d.model = u"K2";
  d.deviceVersion = u"1.0";
  d.serialNumber = u"42";
  MtpStorageInfo s;
  s.storageDescription = u"Internal";
  s.volumeLabel = u"V";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int (*parse)(const std::vector<std::uint8_t>&);
  };
  const Case cases[] = {
      {"DeviceInfo", MtpDeviceInfo_Encode(d),
       [](const std::vector<std::uint8_t>& b) {
         MtpDeviceInfo x;
         return MtpDeviceInfo_ParseRawData(x, b.data(), b.size());
       }},
      {"StorageInfo", MtpStorageInfo_Encode(s),
       [](const std::vector<std::uint8_t>& b) {
         MtpStorageInfo x;
         return MtpStorageInfo_ParseRawData(x, b.data(), b.size());
       }},
      {"ObjectInfo", sampleObjectInfo(),
       [](const std::vector<std::uint8_t>& b) {
         MtpObjectInfo x;
         return MtpObjectInfo_ParseRawData(x, b.data(), b.size());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.parse(c.bytes), kMtpOk);
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      // A heap copy of exactly n bytes, so that a read past it is caught by the sanitizers.
      std::vector<std::uint8_t> prefix(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(n));
      prefix.shrink_to_fit();
      EXPECT_EQ(c.parse(prefix), kMtpInvalidData) << "prefix " << n;
    }
  }
}

TEST(MtpDatasets, LyingCountsAndLengthsFailAndLeaveTheObjectAlone) {
  MtpDeviceInfo good;
  good.model = u"K2";
  std::vector<std::uint8_t> base = MtpDeviceInfo_Encode(good);
  // Offsets: description count byte at 8; operations array count at 11.
  struct Case {
    const char* name;
    std::size_t offset;
    std::vector<std::uint8_t> patch;
  };
  const Case cases[] = {
      {"string longer than the data", 8, {0xFF}},
      {"array count beyond the data", 11, {0x10, 0x00, 0x00, 0x00}},
      {"array count that overflows 32 bits", 11, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"array count 0x80000000", 11, {0x00, 0x00, 0x00, 0x80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> b = base;
    std::copy(c.patch.begin(), c.patch.end(), b.begin() + static_cast<std::ptrdiff_t>(c.offset));
    MtpDeviceInfo out;
    out.model = u"untouched";
    EXPECT_EQ(MtpDeviceInfo_ParseRawData(out, b.data(), b.size()), kMtpInvalidData);
    EXPECT_EQ(out.model, u"untouched");
  }
}

TEST(MtpDatasets, StringsStopAtTheirTerminatorAndExtraBytesAreIgnored) {
  MtpStorageInfo s;
  std::vector<std::uint8_t> b = MtpStorageInfo_Encode(s);  // two empty strings
  ASSERT_EQ(b.size(), 26u + 2);
  // Description: 3 characters declared, "A\0B": the zero ends the text.
  b.resize(26);
  b.insert(b.end(), {3, 'A', 0, 0, 0, 'B', 0, 0});
  b.insert(b.end(), {0, 0xEE, 0xEE});  // empty label, then trailing bytes
  MtpStorageInfo out;
  ASSERT_EQ(MtpStorageInfo_ParseRawData(out, b.data(), b.size()), kMtpOk);
  EXPECT_EQ(out.storageDescription, u"A");
  EXPECT_EQ(out.volumeLabel, u"");

  // The last declared character is the terminator's place even when it is not
  // zero, so a parsed string always fits a count byte again.
  b.resize(26);
  b.insert(b.end(), {2, 'A', 0, 'B', 0, 0});
  ASSERT_EQ(MtpStorageInfo_ParseRawData(out, b.data(), b.size()), kMtpOk);
  EXPECT_EQ(out.storageDescription, u"A");
}

TEST(MtpResults, SystemErrorsTranslateThroughOneTable) {
  struct Case {
    platform::SysError error;
    int result;
  };
  const Case cases[] = {{0, 0},      {5, 1},     {1247, 1},  {230, 2},   {1223, 3},  {1629, 4},  {1167, 5},
                        {13, 6},     {1609, 7},  {1117, 8},  {997, 9},   {21, 10},   {50, 11},   {30, 12},
                        {8, 18},     {14, 18},   {122, 18},  {84, 21},   {29, 28},   {1460, 29}, {996, 30},
                        {1168, 31},  {1804, 32}, {534, 33},  {8255, 16}, {31, kMtpUnknownError},
                        {995, kMtpUnknownError}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(MtpResultFromSysError(c.error), c.result);
  }
}

}  // namespace
}  // namespace kelva::mtp
