#include "updater/device/msc_identification.h"
#include "common/util/text_case.h"

#include <algorithm>
#include <cctype>
#include <climits>

namespace kelva {

namespace {

constexpr char kUnit[] = "DriverUtility";
constexpr std::size_t kMaxInstancePath = 259;

constexpr char kDvnMarker[] = "#DO NOT EDIT OR REMOVE THIS FILE";
constexpr char kTccMarker[] = "PDCFGDVN";
constexpr char kTxtMarker[] = "OEM VER.: S30";

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Text from `from` up to, not including, `to`; empty for a reversed or
// out-of-range span (the system's string class behaved the same).
std::string span(const std::string& s, std::size_t from, std::size_t to) {
  if (from >= s.size() || to <= from) return std::string();
  return s.substr(from, std::min(to, s.size()) - from);
}

}  // namespace

MscIdentification::MscIdentification(platform::Platform& platform, SettingsStore& settings, DeviceState& state)
    : p_(platform), settings_(settings), state_(state), trace_(platform.debug) {}

std::uint32_t MscIdentification::CheckSimulatorPath() {
  std::string path = settings_.RegGetStringValueFromKey(settings::kSettingsKey, settings::kSimulatorPath);
  if (path.empty()) return kNoSimulator;
  state_.simulatorPath = std::move(path);
  return 0;
}

bool MscIdentification::ServGetDriveLetter(std::string_view instancePath, std::string* drive) {
  const char* fn = "ServGetDriveLetter";
  const std::size_t simul = upperAscii(instancePath).find("SIMUL");
  if (simul != std::string::npos && simul > 0) {
    if (CheckSimulatorPath() == 0) {
      *drive = state_.simulatorPath;
      trace_.debugTrace("%s--%s: Found Simulation drive =%s\n", kUnit, fn, drive->c_str());
      return true;
    }
    trace_.debugTrace("%s--%s: Simulation Drive not found.\n", kUnit, fn);
  }
  std::string found;
  if (MDRMGetDriveLetter(instancePath, &found) != 0) {
    p_.clock.sleepMs(5000);
    if (MDRMGetDriveLetter(instancePath, &found) != 0) {
      trace_.debugTrace("%s--%s: Drive not Found using MDRMGetDriveLetter\n", kUnit, fn);
      p_.clock.sleepMs(2000);
      if (!KelvaGetDriveLetter(&found)) {
        trace_.debugTrace("%s--%s: Drive not Found using KelvaGetDriveLetter\n", kUnit, fn);
        return false;
      }
    }
  }
  *drive = found;
  trace_.debugTrace("%s--%s: Found drive =%s\n", kUnit, fn, drive->c_str());
  return true;
}

std::uint32_t MscIdentification::MDRMGetDriveLetter(std::string_view instancePath, std::string* drive) {
  if (instancePath.size() > kMaxInstancePath) return platform::kErrInvalidParameter;
  const std::size_t slash = instancePath.rfind('\\');
  const std::string instanceId =
      lowerAscii(slash == std::string_view::npos ? instancePath : instancePath.substr(slash + 1));

  std::vector<platform::DeviceInterface> disks;
  if (platform::SysError e = p_.devices.enumerateInterfaces(platform::DeviceClass::Disk, &disks)) return e;

  bool matched = false;
  for (const platform::DeviceInterface& disk : disks) {
    if (disk.devicePath.find(instanceId) == std::string::npos) continue;
    matched = true;
    std::uint32_t child = 0;
    if (p_.devices.firstChild(disk.devNode, &child) != platform::kOk) continue;  // result 3 so far

    // From here the answer is final, whatever it is.
    std::vector<platform::DeviceInterface> volumes;
    if (platform::SysError e = p_.devices.enumerateInterfaces(platform::DeviceClass::Volume, &volumes)) return e;
    std::string volumeName;
    bool haveVolume = false;
    for (const platform::DeviceInterface& volume : volumes) {
      if (volume.devNode != child) continue;
      haveVolume = p_.devices.volumeNameForMountPoint(volume.devicePath + "\\", &volumeName) == platform::kOk;
      break;
    }
    if (!haveVolume) return platform::kErrInvalidParameter;

    removable_.clear();
    std::uint32_t mask = 0;
    if (p_.devices.logicalDrives(&mask) != platform::kOk) mask = 0;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      if ((mask & (1u << (letter - 'A'))) == 0) continue;
      const std::string root = std::string(1, letter) + ":\\";
      if (p_.devices.driveType(root) != platform::kDriveRemovable) continue;
      std::string name;
      if (p_.devices.volumeNameForMountPoint(root, &name) != platform::kOk) continue;
      removable_.push_back(RemovableDrive{letter, name.substr(0, 255)});
    }
    for (const RemovableDrive& r : removable_) {
      if (r.volumeName == volumeName) {
        *drive = std::string(1, r.letter) + ":\\";
        return 0;
      }
    }
    return platform::kErrInvalidParameter;
  }
  return matched ? platform::kErrPathNotFound : platform::kErrNoMoreItems;
}

bool MscIdentification::KelvaGetDriveLetter(std::string* drive) {
  const char* fn = "KelvaGetDriveLetter";
  if (drive == nullptr) {
    trace_.debugTrace("%s--%s: Invalid parameter.\n", kUnit, fn);
    return false;
  }
  std::uint32_t mask = 0;
  if (p_.devices.logicalDrives(&mask) != platform::kOk) {
    trace_.debugTrace("%s--%s: GetLogicalDrives failed.\n", kUnit, fn);
    return false;
  }
  for (char letter = 'B'; letter <= 'Z'; ++letter) {
    if ((mask & (1u << (letter - 'A'))) == 0) continue;
    const std::string root = std::string(1, letter) + ":\\";
    if (p_.devices.driveType(root) != platform::kDriveRemovable) continue;
    trace_.debugTrace("%s--%s: Removable drive=%s\n", kUnit, fn, root.c_str());
    if (canOpen(root + "version.dvn")) {
      *drive = root;
      return true;
    }
  }
  return false;
}

bool MscIdentification::canOpen(const std::string& path) {
  std::unique_ptr<platform::File> file;
  return p_.fs.open(path, platform::FileAccess::Read, platform::FileDisposition::OpenExisting, {}, &file) ==
         platform::kOk;
}

bool MscIdentification::FindConfigFile(VersionFileRecord* record) {
  const char* fn = "FindConfigFile";
  const std::string& drive = state_.identity.drive;
  if (drive.empty()) return false;
  const bool r700 = state_.identity.series == "R700";
  const VersionFileRecord candidates[] = {
      {drive + "SYS_CONF.DNC", kVersionSysConf, "FIRMVER>", "<SETID>"},
      {drive + "version.dvn", kVersionDvn, kDvnMarker, ""},
      {drive + "CONFIG\\CONFIG.TCC", kVersionConfigTcc, kTccMarker, ""},
      r700 ? VersionFileRecord{drive + "VERSION.TXT", kVersionTxtR700, kTxtMarker, "-D"}
           : VersionFileRecord{drive + "VERSION.TXT", kVersionTxt, kTxtMarker, "RT"},
  };
  for (const VersionFileRecord& c : candidates) {
    if (canOpen(c.path)) {
      trace_.debugTrace("%s--%s: Succeded to open version file: %s\n", kUnit, fn, c.path.c_str());
      *record = c;
      return true;
    }
    trace_.debugTrace("%s--%s: Failed to open version file: %s\n", kUnit, fn, c.path.c_str());
  }
  std::string path;
  if (GetConfigFileFromSubFolder(drive, &path)) {
    trace_.debugTrace("%s--%s: Succeded to open version file in sub-folder: %s\n", kUnit, fn, path.c_str());
    *record = VersionFileRecord{path, kVersionDvn, kDvnMarker, ""};
    return true;
  }
  return false;
}

bool MscIdentification::GetConfigFileFromSubFolder(std::string_view drive, std::string* path) {
  std::vector<platform::DirEntry> entries;
  if (p_.fs.listDirectory(drive, &entries) != platform::kOk) return false;
  for (const platform::DirEntry& e : entries) {
    if (!e.isDirectory || e.name == "." || e.name == "..") continue;
    const std::string candidate = std::string(drive) + e.name + "\\" + "version.dvn";
    if (canOpen(candidate)) {
      *path = candidate;
      return true;
    }
  }
  return false;
}

bool MscIdentification::FindKelvaVersionRegion() {
  const char* fn = "FindKelvaVersionRegion";
  DeviceIdentity& id = state_.identity;
  VersionFileRecord record;
  if (!FindConfigFile(&record)) {
    if (id.type == "MIRU") {
      id.version = "1.00.00";
      id.region = "A";
      return true;
    }
    return false;
  }

  std::unique_ptr<platform::File> file;
  std::uint64_t size = 0;
  if (p_.fs.open(record.path, platform::FileAccess::Read, platform::FileDisposition::OpenExisting, {}, &file) !=
          platform::kOk ||
      file->size(&size) != platform::kOk) {
    size = 0;
  }
  if (size < 1 || size > kMaxVersionFileSize) {
    trace_.debugTrace("%s--%s: Failed to read file, File size=%d\n", kUnit, fn,
                      static_cast<int>(std::min<std::uint64_t>(size, INT_MAX)));
    return false;
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  if (file->read(text.data(), text.size(), &got) != platform::kOk) got = 0;
  text.resize(got);
  file->close();

  // 8-bit text up to the first zero byte, upper case, all lines run together.
  const std::size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  text = upperAscii(text);
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }), text.end());

  if (!parseVersionText(text, record)) return false;

  id.controller = !id.version.empty() && isAsciiDigit(id.version[0]) ? id.version[0] - '0' : 0;
  trace_.debugTrace("%s--%s: Region=%s\n", kUnit, fn, id.region.c_str());
  trace_.debugTrace("%s--%s: Version=%s\n", kUnit, fn, id.version.c_str());
  trace_.debugTrace("%s--%s: Serial=%s\n", kUnit, fn, id.serial.c_str());
  trace_.debugTrace("%s--%s: Controller=%i\n", kUnit, fn, id.controller);
  return true;
}

bool MscIdentification::parseVersionText(const std::string& text, const VersionFileRecord& record) {
  const char* fn = "FindKelvaVersionRegion";
  DeviceIdentity& id = state_.identity;
  const std::size_t npos = std::string::npos;
  const std::size_t s = text.find(record.startMarker);
  auto notFound = [&](const char* what) {
    trace_.debugTrace("%s--%s: Failed to read file, could not find =%s\n", kUnit, fn, what);
    return false;
  };

  if (record.kind == kVersionDvn) {
    if (s != 0) return notFound(record.startMarker.c_str());
    const std::size_t product = text.find("PRODUCT: ");
    if (product == npos || product == 0) return notFound("PRODUCT: ");
    const std::size_t f = text.find("FW: ");
    std::size_t r = text.find("REGION: ");
    if (r == npos) r = text.find("SERIAL: ");
    if (f == npos || r == npos) {
      trace_.debugTrace("%s--%s: Failed to read file, could not find: %s, or %s, or %s\n", kUnit, fn, "FW: ",
                        "REGION: ", "SERIAL: ");
      return false;
    }
    std::string version;
    if (state_.rVariant) {
      version = span(text, f + 4, r);
    } else {
      version = span(text, f + 4, r - 1);
      id.region = r >= 1 ? std::string(1, text[r - 1]) : std::string();
    }
    if (!version.empty() && (version[0] == 'V' || version[0] == 'v')) version.erase(0, 1);
    if (!version.empty() && version[0] == '0') version.erase(0, 1);
    id.version = version;
    return true;
  }

  if (record.kind == kVersionConfigTcc) {
    if (s != 0) return notFound(record.startMarker.c_str());
    // Region, one unused character, then five version digits.
    if (text.size() < 15) return notFound(record.startMarker.c_str());
    id.region = text.substr(8, 1);
    id.version = text.substr(10, 1) + "." + text.substr(11, 2) + "." + text.substr(13, 2);
    return true;
  }

  // SYS_CONF.DNC and VERSION.TXT.
  if (s == npos || s == 0) {
    std::string kept;
    for (char c : text.substr(0, 12)) {
      if (isAsciiLetter(c) || isAsciiDigit(c) || c == '.') kept += c;
    }
    if (!kept.empty() && isAsciiLetter(kept.back())) {
      id.region = std::string(1, kept.back());
      kept.pop_back();
    }
    id.version = kept;
    return true;
  }
  const std::size_t v = s + record.startMarker.size();
  const std::size_t e = text.find(record.endMarker, v);
  if (e == npos) return notFound(record.endMarker.c_str());
  if (state_.rVariant) {
    id.version = span(text, v, e);
  } else {
    id.region = std::string(1, text[e - 1]);
    id.version = span(text, v, e - 1);
  }
  return true;
}

}  // namespace kelva
