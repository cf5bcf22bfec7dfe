// Device configuration from the vendor support server: whether a player found
// in MTP mode may be updated in that mode ("MTPConfig.xml"), and which other
// regions' firmware it may be switched to (the region configuration file of
// its series and controller, "RegionConfig<series><controller>.xml").
//
// Both files are fetched from <support server>/kelva/Config/ into the temp
// folder. The MTP configuration is deleted once read; the region
// configuration stays as a cache for the process (the exit path removes it,
// RemoveRegionConfigFile), so that re-reading it after a language switch is
// local.
//
// The cross-region list made here is read by the update selection (which
// fills in the firmware indexes) and by the region page. Start-up and the
// user-interface thread call into this object, never at the same time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/util/trace.h"
#include "common/util/xml_reader.h"
#include "platform/platform.h"
#include "updater/catalogue/net_access.h"
#include "updater/device/device_identity.h"

namespace kelva {

namespace deviceconfig {
inline constexpr char kConfigPath[] = "/kelva/Config/";
inline constexpr char kMtpConfigFile[] = "MTPConfig.xml";
inline constexpr char kRegionConfigName[] = "RegionConfig";
inline constexpr char kMtpVersionElement[] = "version";
inline constexpr std::uint32_t kMtpRetryWaitMs = 5000;
// Firmware index of a cross-region entry without firmware.
inline constexpr int kNoFirmware = 999;
}  // namespace deviceconfig

// The regions the player's firmware may be switched to. Entry 0 is the
// player's own region. Empty until the region configuration was read once.
struct CrossRegionList {
  std::vector<RegionRecord> entries;
  int chosen = 0;  // index of the entry the user picked; always < entries.size() when not empty
};

// What the device configuration keeps for the rest of the updater.
struct DeviceConfigState {
  CrossRegionList crossRegion;
  // The player's region as the region configuration names it, in the
  // user-interface language (shown by the main page).
  std::u16string regionDisplayName;
  // 1 when a firmware region other than the player's own can be chosen: the
  // caller stores GetRegionConfig's result here, the update selection
  // overwrites it from the firmware it found.
  int crossRegionAvailable = 0;
};

class DeviceConfiguration {
 public:
  // `supportServer`: BuildSettings::supportServer; `tempFolder`:
  // UpdaterState::tempFolder (ends with "/").
  DeviceConfiguration(platform::Platform& platform, NetAccess& net, const DeviceState& device,
                      DeviceConfigState& state, std::string supportServer, std::string tempFolder);

  // True when the MTP configuration allows updating this player in MTP mode
  // (its version is at least the minimum listed for its series and region).
  bool IsMTPModeAllowed();

  // Reads the region configuration (cached in the temp folder) for the
  // user-interface language `languageId` and rebuilds the cross-region
  // list. True when the player's region may switch to at least one other.
  bool GetRegionConfig(int languageId);

  // The region configuration file of this player in the temp folder.
  std::string RegionConfigPath() const;
  // For the exit path: deletes the cached region configuration, if any.
  void RemoveRegionConfigFile();

 private:
  bool downloadMtpConfig(const std::string& url, const std::string& path);
  bool readRegionFile(const std::string& path, std::u16string* text);

  platform::Platform& p_;
  NetAccess& net_;
  const DeviceState& device_;
  DeviceConfigState& state_;
  std::string supportServer_;
  std::string tempFolder_;
  Trace trace_;
};

}  // namespace kelva
