// In-memory fakes of Devices and OsInfo, for unit tests. Dumb tables that a
// test fills in; faults are injected by naming the error a call should give.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/os_info.h"

namespace kelva::platform::fake {

// Drive roots compare by their letter ("e:", "E:\" and "E:/" are one drive);
// volumeNames keys compare without case, with "/" taken as "\".
class FakeDevices : public Devices {
 public:
  SysError enumerateInterfaces(DeviceClass cls, std::vector<DeviceInterface>* out) override;
  SysError firstChild(std::uint32_t devNode, std::uint32_t* child) override;
  SysError logicalDrives(std::uint32_t* mask) override;
  std::uint32_t driveType(std::string_view root) override;
  SysError volumeNameForMountPoint(std::string_view mountPoint, std::string* volumeName) override;

  // Set-up: a drive letter with its type (also sets its bit in the mask).
  void addDrive(char letter, std::uint32_t type);

  std::vector<DeviceInterface> disks;
  std::vector<DeviceInterface> volumes;
  std::map<std::uint32_t, std::uint32_t> children;     // devNode -> first child
  std::map<std::string, std::string> volumeNames;      // mount point -> volume name
  std::uint32_t driveMask = 0;
  std::map<char, std::uint32_t> driveTypes;            // upper-case letter -> kDrive*
  SysError enumerateError = 0;                          // both classes fail with it
  SysError driveMaskError = 0;
  int enumerateCalls = 0;
};

// NT 6.0 until a test says otherwise.
class FakeOsInfo : public OsInfo {
 public:
  bool version(OsVersion* out) override;

  OsVersion os{kPlatformNt, 6, 0, 6000};
  bool versionFails = false;
};

}  // namespace kelva::platform::fake
