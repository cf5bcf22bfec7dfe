// Storage devices and drives: the present device interfaces of the disk and
// volume classes with their device nodes, the logical drives, drive types and
// volume names.
//
// Windows: SetupDiGetClassDevsA / SetupDiEnumDeviceInterfaces /
// SetupDiGetDeviceInterfaceDetailA, CM_Get_Child / CM_Get_Device_IDA,
// GetLogicalDrives, GetDriveTypeA, GetVolumeNameForVolumeMountPointA.
// Posix: the backend's device table (<root>/devices, written by the player
// simulator) and its drive table (docs/platform.md).
//
// All members may be called from any thread; nothing is cached, so a device
// plugged in meanwhile shows up at the next call. Every call returns 0 or a
// system error (platform/error.h) and leaves its out-parameters untouched on
// failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kelva::platform {

enum class DeviceClass {
  Disk,    // {53f56307-b6bf-11d0-94f2-00a0c91efb8b}
  Volume,  // {53f5630d-b6bf-11d0-94f2-00a0c91efb8b}
};

// One present device interface.
struct DeviceInterface {
  std::string devicePath;    // "\\?\usbstor#disk&ven_...#{53f56307-...}"
  std::uint32_t devNode = 0;  // the device node (DEVINST) the interface belongs to
  std::string instanceId;    // the device node's instance id; empty when unknown
};

// Drive types (the GetDriveType numbers).
inline constexpr std::uint32_t kDriveUnknown = 0;
inline constexpr std::uint32_t kDriveNoRootDir = 1;
inline constexpr std::uint32_t kDriveRemovable = 2;
inline constexpr std::uint32_t kDriveFixed = 3;
inline constexpr std::uint32_t kDriveRemote = 4;
inline constexpr std::uint32_t kDriveCdRom = 5;
inline constexpr std::uint32_t kDriveRamDisk = 6;

class Devices {
 public:
  virtual ~Devices() = default;

  // The present interfaces of the class, in the system's order. An empty list
  // is kOk.
  virtual SysError enumerateInterfaces(DeviceClass cls, std::vector<DeviceInterface>* out) = 0;
  // The first child device node of `devNode` (a disk's volume).
  // kErrFileNotFound when it has none.
  virtual SysError firstChild(std::uint32_t devNode, std::uint32_t* child) = 0;

  // Bit n set: drive letter 'A' + n exists.
  virtual SysError logicalDrives(std::uint32_t* mask) = 0;
  // The kDrive* type of a root path ("E:\"); kDriveNoRootDir for a drive that
  // is not there.
  virtual std::uint32_t driveType(std::string_view root) = 0;
  // The volume GUID path ("\\?\Volume{...}\") of a mount point: a drive root
  // ("E:\") or a volume interface's device path followed by "\".
  virtual SysError volumeNameForMountPoint(std::string_view mountPoint, std::string* volumeName) = 0;
};

}  // namespace kelva::platform
