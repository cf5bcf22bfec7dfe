// The three MTP dataset parsers. Built three times, once per dataset
// (KELVA_MTP_DATASET = 1 DeviceInfo, 2 StorageInfo, 3 ObjectInfo). Whatever
// parses must encode and parse back to the same fields.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mtp/mtp_datasets.h"
#include "mtp/mtp_types.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelva::mtp;
  // A copy of exactly `size` bytes: a read past it is caught.
  std::vector<std::uint8_t> input(data, data + size);
  const std::uint8_t* p = input.empty() ? nullptr : input.data();
#if KELVA_MTP_DATASET == 1
  MtpDeviceInfo info;
  if (MtpDeviceInfo_ParseRawData(info, p, size) != kMtpOk) return 0;
  std::vector<std::uint8_t> again = MtpDeviceInfo_Encode(info);
  MtpDeviceInfo back;
  KELVA_FUZZ_CHECK(MtpDeviceInfo_ParseRawData(back, again.data(), again.size()) == kMtpOk);
  KELVA_FUZZ_CHECK(back.model == info.model && back.serialNumber == info.serialNumber &&
                   back.operationsSupported == info.operationsSupported &&
                   back.playbackFormats == info.playbackFormats);
  KELVA_FUZZ_CHECK(info.operationsSupported.size() * 2 <= size);
#elif KELVA_MTP_DATASET == 2
  MtpStorageInfo info;
  if (MtpStorageInfo_ParseRawData(info, p, size) != kMtpOk) return 0;
  std::vector<std::uint8_t> again = MtpStorageInfo_Encode(info);
  MtpStorageInfo back;
  KELVA_FUZZ_CHECK(MtpStorageInfo_ParseRawData(back, again.data(), again.size()) == kMtpOk);
  KELVA_FUZZ_CHECK(back.maxCapacity == info.maxCapacity && back.volumeLabel == info.volumeLabel &&
                   back.storageDescription == info.storageDescription);
#else
  MtpObjectInfo info;
  if (MtpObjectInfo_ParseRawData(info, p, size) != kMtpOk) return 0;
  std::vector<std::uint8_t> again;
  // Parsed strings fit a count byte, so the writer takes them.
  KELVA_FUZZ_CHECK(MtpObjectInfo_WriteToBuffer(info, again) == kMtpOk);
  KELVA_FUZZ_CHECK(again.size() <= size);
  MtpObjectInfo back;
  KELVA_FUZZ_CHECK(MtpObjectInfo_ParseRawData(back, again.data(), again.size()) == kMtpOk);
  KELVA_FUZZ_CHECK(back.fileName == info.fileName && back.keywords == info.keywords &&
                   back.compressedSize == info.compressedSize && back.parentObject == info.parentObject);
#endif
  return 0;
}
