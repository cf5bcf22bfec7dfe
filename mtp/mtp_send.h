// One local file sent to an MTP player as a new object, and objects deleted
// by name, over the raw MTP device object (mtp/mtp_device.h).
//
// The device must be open with a session. Both work with responders that
// refuse the "responder chooses" storage and parent, that renumber a new
// object once its data arrives, and that truncate long transfers: the object
// goes to storage 0 / parent 0 first and, on Invalid StorageID or Invalid
// ParentObject, to the first storage's root; the data goes in chunks of the
// preferred transfer size; and a failed send leaves nothing behind: the
// partly sent object is deleted through its handle when the device still
// knows it under our name, otherwise found by name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mtp/mtp_device.h"
#include "platform/error.h"
#include "platform/file_system.h"

namespace kelva::mtp {

struct MtpSendContext {
  MtpDevice* device = nullptr;
  platform::FileSystem* fs = nullptr;
  // The local file's last-write time, seconds since 1970-01-01 UTC; false
  // when it cannot be read.
  std::function<bool(const std::string& path, std::int64_t* unixSeconds)> lastWriteTime;
  // Receives each trace line (formatted, ending in "\n"); may be empty.
  std::function<void(const std::string& line)> trace;
  // After each chunk sent: bytes so far and the file's size; may be empty.
  std::function<void(std::uint64_t sent, std::uint64_t total)> progress;
  // The text of a system error for trace lines; empty: "error N".
  std::function<std::string(platform::SysError)> errorText;
  // The unit named in trace lines.
  std::string unit = "URLDownloadPackage";
  // Out: the handle the device answered for the last object announced.
  std::uint32_t lastHandle = 0;
};

// Storage and parent values: "responder chooses", "all storages", "root".
inline constexpr std::uint32_t kMtpStorageAny = 0;
inline constexpr std::uint32_t kMtpStorageAll = 0xFFFFFFFF;
inline constexpr std::uint32_t kMtpParentRoot = 0xFFFFFFFF;
inline constexpr std::uint16_t kMtpFormatUndefined = 0x3000;
inline constexpr std::uint16_t kMtpResponseInvalidStorageId = 0x2008;
inline constexpr std::uint16_t kMtpResponseInvalidObjectHandle = 0x2009;
inline constexpr std::uint16_t kMtpResponseInvalidParentObject = 0x201A;

// Sends the file at `localPath` as a new object named after its last path
// component in lower case. 1 on success, 0 on failure (traced).
int SendFileMTP(MtpSendContext& ctx, const std::string& localPath);

// Deletes the first object whose file name equals `fileName`, case ignored.
void DeleteFileMTP_WMP10(MtpSendContext& ctx, const std::u16string& fileName);

// Every object handle on the device: "all storages" first, storage by
// storage when the device refuses that (Invalid StorageID). A result of
// mtp/mtp_device.h.
int MtpListAllObjectHandles(MtpDevice* device, std::vector<std::uint32_t>* handles);

// The object name a local path is sent under: its last component (after "\"
// or "/"), lower case.
std::u16string MtpObjectNameForPath(const std::string& localPath);

// "%04d%02d%02dT%02d%02d%02d.00" of a time in seconds since 1970 (UTC).
std::u16string MtpDateTime(std::int64_t unixSeconds);

}  // namespace kelva::mtp
