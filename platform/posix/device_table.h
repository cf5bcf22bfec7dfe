// The posix backend's device table: the storage device interfaces that
// Windows would enumerate through the Setup API, kept as a file below the
// backend's root so that the player simulator (tools/kelva-sim) can plug a
// player in from another process (format: docs/platform.md).
//
//   <root>/devices        the table, one interface per line
//   <root>/devices.lock   writers hold an flock on it
//
// Readers take no lock (the file is replaced by rename); the backend reads it
// again at every call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/devices.h"
#include "platform/error.h"
#include "platform/file_system.h"
#include "platform/os_info.h"

namespace kelva::platform {
class DebugOutput;
class Environment;
}  // namespace kelva::platform

namespace kelva::platform::posix {

class DriveTable;

struct DeviceEntry {
  DeviceClass cls = DeviceClass::Disk;
  std::uint32_t devNode = 0;  // unique in the table, never 0
  std::uint32_t parent = 0;   // the parent's devNode, 0 for none
  std::string instanceId;     // "USBSTOR\DISK&VEN_...\0123&0"
  std::string devicePath;     // "\\?\usbstor#disk&ven_...#{53f56307-...}"
  std::string volumeName;     // volumes: "\\?\Volume{...}\"; disks: empty
  std::string mountPoint;     // volumes: "E:\" or empty; disks: empty
  std::uint64_t size = 0;     // volumes: total bytes the drive reports; 0: its folder's file system
};

// The entries of <root>/devices (none when it is missing or unreadable).
std::vector<DeviceEntry> listDeviceEntries(const std::string& root);
// Appends entries; an entry whose devNode is already listed replaces it.
// kErrInvalidParameter for a devNode of 0 or a field holding a tab or a line
// end.
SysError addDeviceEntries(const std::string& root, const std::vector<DeviceEntry>& entries);
// Removes every entry for which `match` is true; *removed (optional) counts them.
SysError removeDeviceEntries(const std::string& root, const std::function<bool(const DeviceEntry&)>& match,
                             std::size_t* removed);
// The drive of `path` ("E:\...") is the mount point of a volume with a size:
// its total bytes become that size and its free bytes at most that size.
void applyVolumeSize(const std::string& root, std::string_view path, DiskSpace* space);

// A devNode not used in the table yet.
std::uint32_t unusedDeviceNode(const std::string& root);

// The file's text and back; lines that do not parse are skipped and
// described in *problems.
std::vector<DeviceEntry> parseDeviceTable(std::string_view text, std::vector<std::string>* problems);
std::string formatDeviceTable(const std::vector<DeviceEntry>& entries);

// KELVA_OS_VERSION: "<family>:<major>.<minor>" with family "nt", "9x" or
// "win32s" (or a platform id number); false for anything else.
bool parseOsVersion(std::string_view text, OsVersion* out);

// The backend's Devices and OsInfo.
std::unique_ptr<Devices> makeDevices(DriveTable& drives);
std::unique_ptr<OsInfo> makeOsInfo(Environment& env);

}  // namespace kelva::platform::posix
