// MTP datasets: DeviceInfo, StorageInfo and ObjectInfo.
//
// Layout (little-endian): integers as stated; a string is one count byte (the
// number of 16-bit characters including the terminating zero) then the
// characters, the empty string being the single byte 0; an array is a 32-bit
// element count then the elements.
//
//   DeviceInfo:  u16 standard version, u32 vendor extension id, u16 vendor
//                extension version, str vendor extension description, u16
//                functional mode, u16[] operations, u16[] events, u16[] device
//                properties, u16[] capture formats, u16[] playback formats,
//                str manufacturer, str model, str device version, str serial
//   StorageInfo: u16 storage type, u16 filesystem type, u16 access, u64 max
//                capacity, u64 free bytes, u32 free objects, str description,
//                str volume label
//   ObjectInfo:  u32 storage, u16 format, u16 protection, u32 compressed size,
//                u16 thumb format, u32 thumb size, u32 thumb width, u32 thumb
//                height, u32 image width, u32 image height, u32 bit depth, u32
//                parent, u16 association type, u32 association description,
//                u32 sequence number, str file name, str capture date, str
//                modification date, str keywords
//
// Everything parsed here comes from the device and is untrusted: every read
// checks the bytes left, and a count is checked against them before anything
// is allocated. A parse that fails leaves the object as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/byte_cursor.h"

namespace kelva::mtp {

// The MTP datasets' reader: the shared bounded cursor for the integers, plus
// the two records of the wire format (counted UTF-16 strings and counted
// arrays). A failed read consumes nothing.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : cursor_(data, size) {}
  std::size_t left() const { return cursor_.left(); }
  bool u8(std::uint8_t* v) { return cursor_.u8(v); }
  bool u16(std::uint16_t* v) { return cursor_.u16(v); }
  bool u32(std::uint32_t* v) { return cursor_.u32(v); }
  bool u64(std::uint64_t* v) { return cursor_.u64(v); }
  bool str(std::u16string* v);
  bool array16(std::vector<std::uint16_t>* v);
  bool array32(std::vector<std::uint32_t>* v);

 private:
  template <typename T>
  bool array(std::vector<T>* v);

  platform::ByteCursor cursor_;
};

class ByteWriter {
 public:
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  // False for a string longer than 254 characters (it would not fit its count byte).
  bool str(const std::u16string& v);
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

struct MtpDeviceInfo {
  std::uint16_t standardVersion = 0;
  std::uint32_t vendorExtensionId = 0;
  std::uint16_t vendorExtensionVersion = 0;
  std::u16string vendorExtensionDesc;
  std::uint16_t functionalMode = 0;
  std::vector<std::uint16_t> operationsSupported;
  std::vector<std::uint16_t> eventsSupported;
  std::vector<std::uint16_t> devicePropertiesSupported;
  std::vector<std::uint16_t> captureFormats;
  std::vector<std::uint16_t> playbackFormats;
  std::u16string manufacturer;
  std::u16string model;
  std::u16string deviceVersion;
  std::u16string serialNumber;
};

struct MtpStorageInfo {
  std::uint16_t storageType = 0;
  std::uint16_t filesystemType = 0;
  std::uint16_t accessCapability = 0;
  std::uint64_t maxCapacity = 0;
  std::uint64_t freeSpaceInBytes = 0;
  std::uint32_t freeSpaceInObjects = 0;
  std::u16string storageDescription;
  std::u16string volumeLabel;
};

struct MtpObjectInfo {
  std::uint32_t storageId = 0;
  std::uint16_t objectFormat = 0;
  std::uint16_t protectionStatus = 0;
  std::uint32_t compressedSize = 0;
  std::uint16_t thumbFormat = 0;
  std::uint32_t thumbCompressedSize = 0;
  std::uint32_t thumbPixWidth = 0;
  std::uint32_t thumbPixHeight = 0;
  std::uint32_t imagePixWidth = 0;
  std::uint32_t imagePixHeight = 0;
  std::uint32_t imageBitDepth = 0;
  std::uint32_t parentObject = 0;
  std::uint16_t associationType = 0;
  std::uint32_t associationDesc = 0;
  std::uint32_t sequenceNumber = 0;
  std::u16string fileName;
  std::u16string captureDate;
  std::u16string modificationDate;
  std::u16string keywords;
};

// Parsers: 0 on success, 6 (invalid data) when the data does not hold the
// dataset; the object is left untouched then.
int MtpDeviceInfo_ParseRawData(MtpDeviceInfo& info, const std::uint8_t* data, std::size_t size);
int MtpStorageInfo_ParseRawData(MtpStorageInfo& info, const std::uint8_t* data, std::size_t size);
int MtpObjectInfo_ParseRawData(MtpObjectInfo& info, const std::uint8_t* data, std::size_t size);
// Appends the dataset to `out`; 24 (invalid argument) when a string is longer
// than 254 characters, `out` unchanged then.
int MtpObjectInfo_WriteToBuffer(const MtpObjectInfo& info, std::vector<std::uint8_t>& out);
// The writers the simulated responder uses to answer.
std::vector<std::uint8_t> MtpDeviceInfo_Encode(const MtpDeviceInfo& info);
std::vector<std::uint8_t> MtpStorageInfo_Encode(const MtpStorageInfo& info);

// Field accessors used by the identification and the firmware installation.
inline std::u16string MtpDeviceInfo_GetManufacturer(const MtpDeviceInfo& i) { return i.manufacturer; }
inline std::u16string MtpDeviceInfo_GetModel(const MtpDeviceInfo& i) { return i.model; }
inline std::u16string MtpDeviceInfo_GetDeviceVersion(const MtpDeviceInfo& i) { return i.deviceVersion; }
inline std::u16string MtpDeviceInfo_GetSerialNumber(const MtpDeviceInfo& i) { return i.serialNumber; }
inline std::uint64_t MtpStorageInfo_GetMaxCapacity(const MtpStorageInfo& i) { return i.maxCapacity; }
inline std::uint64_t MtpStorageInfo_GetFreeSpaceInBytes(const MtpStorageInfo& i) { return i.freeSpaceInBytes; }
inline std::u16string MtpStorageInfo_GetStorageDescription(const MtpStorageInfo& i) { return i.storageDescription; }
inline std::u16string MtpStorageInfo_GetVolumeLabel(const MtpStorageInfo& i) { return i.volumeLabel; }
inline std::u16string MtpObjectInfo_GetFileName(const MtpObjectInfo& i) { return i.fileName; }
inline std::uint32_t MtpObjectInfo_GetCompressedSize(const MtpObjectInfo& i) { return i.compressedSize; }
inline std::uint16_t MtpObjectInfo_GetFormatCode(const MtpObjectInfo& i) { return i.objectFormat; }
inline void MtpObjectInfo_SetStorageId(MtpObjectInfo& i, std::uint32_t v) { i.storageId = v; }
inline void MtpObjectInfo_SetFormatCode(MtpObjectInfo& i, std::uint16_t v) { i.objectFormat = v; }
inline void MtpObjectInfo_SetCompressedSize(MtpObjectInfo& i, std::uint32_t v) { i.compressedSize = v; }
inline void MtpObjectInfo_SetParentHandle(MtpObjectInfo& i, std::uint32_t v) { i.parentObject = v; }
inline void MtpObjectInfo_SetFileName(MtpObjectInfo& i, const std::u16string& v) { i.fileName = v; }
inline void MtpObjectInfo_SetCaptureDate(MtpObjectInfo& i, const std::u16string& v) { i.captureDate = v; }
inline void MtpObjectInfo_SetModificationDate(MtpObjectInfo& i, const std::u16string& v) { i.modificationDate = v; }
inline void MtpObjectInfo_SetKeywords(MtpObjectInfo& i, const std::u16string& v) { i.keywords = v; }

}  // namespace kelva::mtp
