#include "platform/fake/fake_devices.h"

#include "platform/text_case.h"

#include <algorithm>
#include <cctype>

namespace kelva::platform::fake {

namespace {

char rootLetter(std::string_view root) {
  if (root.size() < 2 || root[1] != ':') return 0;
  if (root.size() > 3 || (root.size() == 3 && root[2] != '\\' && root[2] != '/')) return 0;
  const char c = root[0];
  return ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ? upperAscii(c) : 0;
}

std::string folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = c == '/' ? '\\' : lowerAscii(c);
  }
  return out;
}

}  // namespace

SysError FakeDevices::enumerateInterfaces(DeviceClass cls, std::vector<DeviceInterface>* out) {
  ++enumerateCalls;
  if (enumerateError != 0) return enumerateError;
  *out = cls == DeviceClass::Disk ? disks : volumes;
  return kOk;
}

SysError FakeDevices::firstChild(std::uint32_t devNode, std::uint32_t* child) {
  auto it = children.find(devNode);
  if (it == children.end()) return kErrFileNotFound;
  *child = it->second;
  return kOk;
}

SysError FakeDevices::logicalDrives(std::uint32_t* mask) {
  if (driveMaskError != 0) return driveMaskError;
  *mask = driveMask;
  return kOk;
}

std::uint32_t FakeDevices::driveType(std::string_view root) {
  const char letter = rootLetter(root);
  auto it = driveTypes.find(letter);
  return it == driveTypes.end() ? kDriveNoRootDir : it->second;
}

SysError FakeDevices::volumeNameForMountPoint(std::string_view mountPoint, std::string* volumeName) {
  const std::string key = folded(mountPoint);
  if (key.empty() || key.back() != '\\') return kErrInvalidName;
  for (const auto& [mp, name] : volumeNames) {
    if (folded(mp) == key) {
      *volumeName = name;
      return kOk;
    }
  }
  return kErrFileNotFound;
}

void FakeDevices::addDrive(char letter, std::uint32_t type) {
  const char l = upperAscii(letter);
  if (l < 'A' || l > 'Z') return;
  driveMask |= 1u << (l - 'A');
  driveTypes[l] = type;
}

bool FakeOsInfo::version(OsVersion* out) {
  if (versionFails) return false;
  *out = os;
  return true;
}

}  // namespace kelva::platform::fake
