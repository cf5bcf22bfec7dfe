/*
 * Converts the three MTP datasets between their little-endian wire bytes and the structs declared
 * in the header. ByteReader wraps a bounded cursor, and each parser reads fields in wire order
 * into a local struct. That struct is moved into the caller's object only when every read
 * succeeds. ByteWriter appends fields to its own byte vector, and the encoders emit the same field
 * order the parsers read. WriteToBuffer copies the writer's bytes onto the caller's vector only
 * after every string has fitted.
 */
#include "mtp/mtp_datasets.h"

#include "mtp/mtp_types.h"

namespace kelva::mtp {

// Works on a copy of the cursor and stores it back only at the end, so a failed read consumes
// nothing. The count byte includes the terminator's slot, so count*2 bytes must follow: a count of
// 3 needs 6 more bytes, and the units 'A', 'B', 0 give "AB".
bool ByteReader::str(std::u16string* v) {
  platform::ByteCursor c = cursor_;
  std::uint8_t count = 0;
  if (!c.u8(&count)) return false;
  if (std::size_t{count} * 2 > c.left()) return false;
  std::u16string s;
  s.reserve(count);
  // The last of the `count` characters is the terminator's place, whatever
  // the device put there; an earlier zero ends the text too.
  bool ended = false;
  // Every unit is read even after the text has ended, so the cursor always moves past all count*2
  // bytes. These u16 reads cannot fail, because the size was checked above. A count of 0 reads
  // nothing and gives an empty string, consuming just the count byte.
  for (std::size_t i = 0; i < count; ++i) {
    std::uint16_t unit = 0;
    c.u16(&unit);
    if (i + 1 == count || unit == 0) ended = true;
    if (!ended) s.push_back(static_cast<char16_t>(unit));
  }
  cursor_ = c;
  *v = std::move(s);
  return true;
}

// Uses the same copy-then-commit cursor as str. The 64-bit product cannot wrap: a count of
// 0xFFFFFFFF with 2-byte elements asks for about 8 GiB and is refused unless that many bytes are
// left.
template <typename T>
bool ByteReader::array(std::vector<T>* v) {
  platform::ByteCursor c = cursor_;
  std::uint32_t count = 0;
  if (!c.u32(&count)) return false;
  // Checked against the bytes present before anything is allocated.
  if (std::uint64_t{count} * sizeof(T) > c.left()) return false;
  std::vector<T> out;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    T item = 0;
    bool read = false;
    // sizeof(T) picks the 16- or 32-bit read; only uint16_t and uint32_t are instantiated, by the
    // two wrappers below.
    if constexpr (sizeof(T) == 2) {
      read = c.u16(&item);
    } else {
      read = c.u32(&item);
    }
    if (!read) return false;
    out.push_back(item);
  }
  cursor_ = c;
  *v = std::move(out);
  return true;
}

// Both wrappers instantiate the template in this file, so the header needs no definition of it.
bool ByteReader::array16(std::vector<std::uint16_t>* v) { return array(v); }

bool ByteReader::array32(std::vector<std::uint32_t>* v) { return array(v); }

// Low byte first: 0x1234 appends 0x34 then 0x12.
void ByteWriter::u16(std::uint16_t v) {
  bytes_.push_back(static_cast<std::uint8_t>(v));
  bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
}

void ByteWriter::u32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The low 32-bit half goes first, which keeps the whole 64-bit value little-endian.
void ByteWriter::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v));
  u32(static_cast<std::uint32_t>(v >> 32));
}

// The count byte includes the terminator, so "AB" becomes 3, then 'A', 'B', 0, which is seven
// bytes. 254 characters give the largest count, 255. The empty string is the single byte 0 with no
// terminator, and the reader turns it back into an empty string.
bool ByteWriter::str(const std::u16string& v) {
  if (v.size() > 254) return false;
  if (v.empty()) {
    bytes_.push_back(0);
    return true;
  }
  bytes_.push_back(static_cast<std::uint8_t>(v.size() + 1));
  for (char16_t c : v) u16(static_cast<std::uint16_t>(c));
  u16(0);
  return true;
}

// Reads in the header's DeviceInfo order; the && chain stops at the first short read. Bytes left
// after the serial number are neither checked nor used.
int MtpDeviceInfo_ParseRawData(MtpDeviceInfo& info, const std::uint8_t* data, std::size_t size) {
  ByteReader r(data, size);
  MtpDeviceInfo d;
  bool ok = r.u16(&d.standardVersion) && r.u32(&d.vendorExtensionId) && r.u16(&d.vendorExtensionVersion) &&
            r.str(&d.vendorExtensionDesc) && r.u16(&d.functionalMode) && r.array16(&d.operationsSupported) &&
            r.array16(&d.eventsSupported) && r.array16(&d.devicePropertiesSupported) &&
            r.array16(&d.captureFormats) && r.array16(&d.playbackFormats) && r.str(&d.manufacturer) &&
            r.str(&d.model) && r.str(&d.deviceVersion) && r.str(&d.serialNumber);
  if (!ok) return kMtpInvalidData;
  info = std::move(d);
  return kMtpOk;
}

// Same all-or-nothing pattern: info is replaced only if every field, up to the volume label, was
// present.
int MtpStorageInfo_ParseRawData(MtpStorageInfo& info, const std::uint8_t* data, std::size_t size) {
  ByteReader r(data, size);
  MtpStorageInfo s;
  bool ok = r.u16(&s.storageType) && r.u16(&s.filesystemType) && r.u16(&s.accessCapability) &&
            r.u64(&s.maxCapacity) && r.u64(&s.freeSpaceInBytes) && r.u32(&s.freeSpaceInObjects) &&
            r.str(&s.storageDescription) && r.str(&s.volumeLabel);
  if (!ok) return kMtpInvalidData;
  info = std::move(s);
  return kMtpOk;
}

int MtpObjectInfo_ParseRawData(MtpObjectInfo& info, const std::uint8_t* data, std::size_t size) {
  ByteReader r(data, size);
  MtpObjectInfo o;
  bool ok = r.u32(&o.storageId) && r.u16(&o.objectFormat) && r.u16(&o.protectionStatus) &&
            r.u32(&o.compressedSize) && r.u16(&o.thumbFormat) && r.u32(&o.thumbCompressedSize) &&
            r.u32(&o.thumbPixWidth) && r.u32(&o.thumbPixHeight) && r.u32(&o.imagePixWidth) &&
            r.u32(&o.imagePixHeight) && r.u32(&o.imageBitDepth) && r.u32(&o.parentObject) &&
            r.u16(&o.associationType) && r.u32(&o.associationDesc) && r.u32(&o.sequenceNumber) &&
            r.str(&o.fileName) && r.str(&o.captureDate) && r.str(&o.modificationDate) && r.str(&o.keywords);
  if (!ok) return kMtpInvalidData;
  info = std::move(o);
  return kMtpOk;
}

// Builds in a separate writer, so a string over 254 characters returns before anything reaches
// out. On success the bytes are appended after whatever out already holds.
int MtpObjectInfo_WriteToBuffer(const MtpObjectInfo& o, std::vector<std::uint8_t>& out) {
  ByteWriter w;
  w.u32(o.storageId);
  w.u16(o.objectFormat);
  w.u16(o.protectionStatus);
  w.u32(o.compressedSize);
  w.u16(o.thumbFormat);
  w.u32(o.thumbCompressedSize);
  w.u32(o.thumbPixWidth);
  w.u32(o.thumbPixHeight);
  w.u32(o.imagePixWidth);
  w.u32(o.imagePixHeight);
  w.u32(o.imageBitDepth);
  w.u32(o.parentObject);
  w.u16(o.associationType);
  w.u32(o.associationDesc);
  w.u32(o.sequenceNumber);
  if (!w.str(o.fileName) || !w.str(o.captureDate) || !w.str(o.modificationDate) || !w.str(o.keywords)) {
    return kMtpInvalidArgument;
  }
  out.insert(out.end(), w.bytes().begin(), w.bytes().end());
  return kMtpOk;
}

namespace {
// The layout ByteReader::array16 reads: a 32-bit count, then the 16-bit elements.
void arrayOut(ByteWriter& w, const std::vector<std::uint16_t>& v) {
  w.u32(static_cast<std::uint32_t>(v.size()));
  for (std::uint16_t x : v) w.u16(x);
}
}  // namespace

// Fields go out in the order MtpDeviceInfo_ParseRawData reads them. Because bytes() returns a
// reference, std::move moves the vector out of the writer instead of copying it.
std::vector<std::uint8_t> MtpDeviceInfo_Encode(const MtpDeviceInfo& d) {
  ByteWriter w;
  w.u16(d.standardVersion);
  w.u32(d.vendorExtensionId);
  w.u16(d.vendorExtensionVersion);
  w.str(d.vendorExtensionDesc);
  w.u16(d.functionalMode);
  arrayOut(w, d.operationsSupported);
  arrayOut(w, d.eventsSupported);
  arrayOut(w, d.devicePropertiesSupported);
  arrayOut(w, d.captureFormats);
  arrayOut(w, d.playbackFormats);
  w.str(d.manufacturer);
  w.str(d.model);
  w.str(d.deviceVersion);
  w.str(d.serialNumber);
  return std::move(w.bytes());
}

std::vector<std::uint8_t> MtpStorageInfo_Encode(const MtpStorageInfo& s) {
  ByteWriter w;
  w.u16(s.storageType);
  w.u16(s.filesystemType);
  w.u16(s.accessCapability);
  w.u64(s.maxCapacity);
  w.u64(s.freeSpaceInBytes);
  w.u32(s.freeSpaceInObjects);
  w.str(s.storageDescription);
  w.str(s.volumeLabel);
  return std::move(w.bytes());
}

}  // namespace kelva::mtp
