// Mass-storage identification: from a device instance path to the player's
// drive, and from the version file on that drive to its firmware version,
// region and controller generation.
//
// Runs on the start-up thread only (called by DeviceDetection). Writes the
// drive, version, region and controller of the DeviceState it was given, and
// its simulator path; keeps the removable-drive table of the last
// volume-based lookup. Failures are results and trace lines, never messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings/settings_store.h"
#include "common/util/trace.h"
#include "platform/platform.h"
#include "updater/device/device_identity.h"

namespace kelva {

// Version file kinds.
enum VersionFileKind : int {
  kVersionSysConf = 0,      // "SYS_CONF.DNC"
  kVersionTxtR700 = 1,      // "VERSION.TXT" of an R700 player
  kVersionConfigTcc = 2,    // "CONFIG\CONFIG.TCC"
  kVersionTxt = 3,          // "VERSION.TXT" of any other series
  kVersionDvn = 4,          // "version.dvn", in the root or a first-level folder
};

struct VersionFileRecord {
  std::string path;
  int kind = 0;
  std::string startMarker;
  std::string endMarker;  // empty when the format has none
};

struct RemovableDrive {
  char letter = 0;
  std::string volumeName;  // "\\?\Volume{...}\"
};

class MscIdentification {
 public:
  static constexpr std::uint32_t kNoSimulator = 110;  // CheckSimulatorPath without a setting
  // Version files larger than this are not version files; they are refused
  // instead of being read whole.
  static constexpr std::uint64_t kMaxVersionFileSize = 1u << 20;

  MscIdentification(platform::Platform& platform, SettingsStore& settings, DeviceState& state);

  // The drive root for a device instance path (the simulator path for a
  // simulated player). Waits 5 s before the second volume-based attempt and
  // 2 s before the fallback search.
  bool ServGetDriveLetter(std::string_view instancePath, std::string* drive);
  // 0 and the drive ("E:\") on success; 87 when the player's volume has no
  // removable drive letter, 3 when its disk has no volume, else the error
  // of the enumeration.
  std::uint32_t MDRMGetDriveLetter(std::string_view instancePath, std::string* drive);
  // The first removable drive B: ... Z: whose root holds "version.dvn".
  bool KelvaGetDriveLetter(std::string* drive);
  // 0 when "SIMULATORPATH" is set and not empty (and stores it), else 110.
  std::uint32_t CheckSimulatorPath();

  bool FindConfigFile(VersionFileRecord* record);
  bool GetConfigFileFromSubFolder(std::string_view drive, std::string* path);
  // Fills version, region and controller from the drive's version file.
  bool FindKelvaVersionRegion();

  const std::vector<RemovableDrive>& removableDrives() const { return removable_; }

 private:
  bool canOpen(const std::string& path);
  bool parseVersionText(const std::string& text, const VersionFileRecord& record);

  platform::Platform& p_;
  SettingsStore& settings_;
  DeviceState& state_;
  Trace trace_;
  std::vector<RemovableDrive> removable_;
};

}  // namespace kelva
