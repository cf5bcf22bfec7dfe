// The device table, the drive side of Devices and the OS version of the
// posix backend.
//
// File format (<root>/devices), one interface per line, fields separated by
// one tab, "-" for an empty field, "#" starts a comment line:
//   <disk|volume> <devNode> <parent> <instance id> <device path> <volume name> <mount point> <size>
#include "platform/posix/device_table.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/debug_output.h"
#include "platform/environment.h"
#include "platform/posix/posix_internal.h"

namespace kelva::platform::posix {

namespace {

constexpr const char* kTableName = "/devices";

bool parseNumber(std::string_view s, std::uint32_t* out) {
  if (s.empty() || s.size() > 9) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  *out = v;
  return true;
}

bool parseSize(std::string_view s, std::uint64_t* out) {
  if (s.empty() || s.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

std::string field(std::string_view s) { return s == "-" ? std::string() : std::string(s); }
std::string emit(const std::string& s) { return s.empty() ? std::string("-") : s; }

bool fieldOk(const std::string& s) {
  return s.find_first_of("\t\r\n") == std::string::npos && s != "-";
}

SysError loadTable(const std::string& root, std::vector<DeviceEntry>* out) {
  std::string text;
  SysError e = readWholeFile(root + kTableName, &text);
  if (e == kErrFileNotFound || e == kErrPathNotFound) {
    out->clear();
    return kOk;
  }
  if (e != kOk) return e;
  *out = parseDeviceTable(text, nullptr);
  return kOk;
}

// Drive letter of a root path "X:", "X:\" or "X:/"; 0 when it is none.
char driveLetterOf(std::string_view root) {
  if (root.size() < 2 || root[1] != ':') return 0;
  if (root.size() > 3 || (root.size() == 3 && root[2] != '\\' && root[2] != '/')) return 0;
  const char c = root[0];
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return upperAscii(c);
  return 0;
}

std::string withBackslashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

class PosixDevices : public Devices {
 public:
  explicit PosixDevices(DriveTable& drives) : drives_(drives) {}

  SysError enumerateInterfaces(DeviceClass cls, std::vector<DeviceInterface>* out) override {
    std::vector<DeviceEntry> entries;
    if (SysError e = loadTable(drives_.root(), &entries)) return e;
    std::vector<DeviceInterface> list;
    for (const DeviceEntry& d : entries) {
      if (d.cls == cls) list.push_back(DeviceInterface{d.devicePath, d.devNode, d.instanceId});
    }
    *out = std::move(list);
    return kOk;
  }

  SysError firstChild(std::uint32_t devNode, std::uint32_t* child) override {
    if (devNode == 0) return kErrInvalidParameter;
    std::vector<DeviceEntry> entries;
    if (SysError e = loadTable(drives_.root(), &entries)) return e;
    for (const DeviceEntry& d : entries) {
      if (d.parent == devNode) {
        *child = d.devNode;
        return kOk;
      }
    }
    return kErrFileNotFound;
  }

  SysError logicalDrives(std::uint32_t* mask) override {
    std::uint32_t m = 0;
    for (const DriveMapping& d : drives_.drives()) {
      if (d.letter >= 'A' && d.letter <= 'Z') m |= 1u << (d.letter - 'A');
    }
    *mask = m;
    return kOk;
  }

  std::uint32_t driveType(std::string_view root) override {
    const char letter = driveLetterOf(root);
    if (letter == 0) return kDriveNoRootDir;
    for (const DriveMapping& d : drives_.drives()) {
      if (d.letter == letter) return d.type == DriveType::Removable ? kDriveRemovable : kDriveFixed;
    }
    return kDriveNoRootDir;
  }

  SysError volumeNameForMountPoint(std::string_view mountPoint, std::string* volumeName) override {
    const std::string mp = withBackslashes(mountPoint);
    // Windows insists on the trailing separator.
    if (mp.empty() || mp.back() != '\\') return kErrInvalidName;
    std::vector<DeviceEntry> entries;
    if (SysError e = loadTable(drives_.root(), &entries)) return e;
    const char letter = driveLetterOf(mp);
    for (const DeviceEntry& d : entries) {
      if (d.cls != DeviceClass::Volume || d.volumeName.empty()) continue;
      const bool byPath = equalsNoCase(d.devicePath + "\\", mp);
      const bool byRoot = letter != 0 && driveLetterOf(d.mountPoint) == letter && driveType(mp) != kDriveNoRootDir;
      if (byPath || byRoot) {
        *volumeName = d.volumeName;
        return kOk;
      }
    }
    return kErrFileNotFound;
  }

 private:
  DriveTable& drives_;
};

class PosixOsInfo : public OsInfo {
 public:
  explicit PosixOsInfo(Environment& env) : env_(env) {}

  bool version(OsVersion* out) override {
    OsVersion v{kPlatformNt, 6, 0, 6000};
    if (std::optional<std::string> text = env_.get("KELVA_OS_VERSION")) {
      OsVersion chosen;
      if (parseOsVersion(*text, &chosen)) v = chosen;
    }
    *out = v;
    return true;
  }

 private:
  Environment& env_;
};

}  // namespace

std::vector<DeviceEntry> parseDeviceTable(std::string_view text, std::vector<std::string>* problems) {
  std::vector<DeviceEntry> entries;
  int lineNo = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> f;
    while (true) {
      const std::size_t tab = line.find('\t');
      f.push_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    auto bad = [&](const char* why) {
      if (problems != nullptr) problems->push_back("line " + std::to_string(lineNo) + ": " + why);
    };
    if (f.size() != 8) {
      bad("expected eight tab-separated fields");
      continue;
    }
    DeviceEntry d;
    if (f[0] == "disk") {
      d.cls = DeviceClass::Disk;
    } else if (f[0] == "volume") {
      d.cls = DeviceClass::Volume;
    } else {
      bad("the class is neither disk nor volume");
      continue;
    }
    if (!parseNumber(f[1], &d.devNode) || d.devNode == 0 || !parseNumber(f[2], &d.parent)) {
      bad("the device node or its parent is not a number");
      continue;
    }
    d.instanceId = field(f[3]);
    d.devicePath = field(f[4]);
    d.volumeName = field(f[5]);
    d.mountPoint = field(f[6]);
    if (f[7] != "-" && !parseSize(f[7], &d.size)) {
      bad("the size is not a number");
      continue;
    }
    entries.push_back(std::move(d));
  }
  return entries;
}

std::string formatDeviceTable(const std::vector<DeviceEntry>& entries) {
  std::string text =
      "# Kelva device table (docs/platform.md), fields separated by tabs, \"-\" = empty:\n"
      "# class\tdevNode\tparent\tinstance id\tdevice path\tvolume name\tmount point\tsize\n";
  for (const DeviceEntry& d : entries) {
    text += d.cls == DeviceClass::Disk ? "disk" : "volume";
    text += '\t' + std::to_string(d.devNode) + '\t' + std::to_string(d.parent);
    text += '\t' + emit(d.instanceId) + '\t' + emit(d.devicePath) + '\t' + emit(d.volumeName) + '\t' +
            emit(d.mountPoint) + '\t' + (d.size == 0 ? std::string("-") : std::to_string(d.size)) + '\n';
  }
  return text;
}

std::vector<DeviceEntry> listDeviceEntries(const std::string& root) {
  std::vector<DeviceEntry> entries;
  loadTable(root, &entries);
  return entries;
}

SysError addDeviceEntries(const std::string& root, const std::vector<DeviceEntry>& add) {
  for (const DeviceEntry& d : add) {
    if (d.devNode == 0 || !fieldOk(d.instanceId) || !fieldOk(d.devicePath) || !fieldOk(d.volumeName) ||
        !fieldOk(d.mountPoint)) {
      return kErrInvalidParameter;
    }
  }
  if (SysError e = makeDirectories(root)) return e;
  ExclusiveFileLock lock(root + "/devices.lock");
  if (lock.error() != kOk) return lock.error();
  std::vector<DeviceEntry> entries;
  if (SysError e = loadTable(root, &entries)) return e;
  for (const DeviceEntry& d : add) {
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const DeviceEntry& x) { return x.devNode == d.devNode; }),
                  entries.end());
    entries.push_back(d);
  }
  return writeFileAtomically(root + kTableName, formatDeviceTable(entries), 0644);
}

SysError removeDeviceEntries(const std::string& root, const std::function<bool(const DeviceEntry&)>& match,
                             std::size_t* removed) {
  if (removed != nullptr) *removed = 0;
  if (SysError e = makeDirectories(root)) return e;
  ExclusiveFileLock lock(root + "/devices.lock");
  if (lock.error() != kOk) return lock.error();
  std::vector<DeviceEntry> entries;
  if (SysError e = loadTable(root, &entries)) return e;
  const auto end = std::remove_if(entries.begin(), entries.end(), match);
  const std::size_t n = static_cast<std::size_t>(entries.end() - end);
  if (n == 0) return kOk;
  entries.erase(end, entries.end());
  if (removed != nullptr) *removed = n;
  return writeFileAtomically(root + kTableName, formatDeviceTable(entries), 0644);
}

void applyVolumeSize(const std::string& root, std::string_view path, DiskSpace* space) {
  if (path.size() < 2 || path[1] != ':') return;
  const char letter = driveLetterOf(path.substr(0, 2));
  if (letter == 0) return;
  for (const DeviceEntry& d : listDeviceEntries(root)) {
    if (d.cls != DeviceClass::Volume || d.size == 0 || driveLetterOf(d.mountPoint) != letter) continue;
    space->totalBytes = d.size;
    space->freeBytesAvailable = std::min(space->freeBytesAvailable, d.size);
    space->totalFreeBytes = std::min(space->totalFreeBytes, d.size);
    return;
  }
}

std::uint32_t unusedDeviceNode(const std::string& root) {
  std::uint32_t top = 0;
  for (const DeviceEntry& d : listDeviceEntries(root)) top = std::max(top, d.devNode);
  return top + 1;
}

bool parseOsVersion(std::string_view text, OsVersion* out) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view family = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 1);
  OsVersion v;
  if (equalsNoCase(family, "nt")) {
    v.platformId = kPlatformNt;
  } else if (equalsNoCase(family, "9x")) {
    v.platformId = kPlatformWindows9x;
  } else if (equalsNoCase(family, "win32s")) {
    v.platformId = kPlatformWin32s;
  } else if (!parseNumber(family, &v.platformId)) {
    return false;
  }
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  if (!parseNumber(rest.substr(0, dot), &v.major) || !parseNumber(rest.substr(dot + 1), &v.minor)) return false;
  *out = v;
  return true;
}

std::unique_ptr<Devices> makeDevices(DriveTable& drives) { return std::make_unique<PosixDevices>(drives); }

std::unique_ptr<OsInfo> makeOsInfo(Environment& env) {
  return std::make_unique<PosixOsInfo>(env);
}

}  // namespace kelva::platform::posix
