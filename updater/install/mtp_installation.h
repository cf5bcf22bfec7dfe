// The firmware installation on a player in MTP mode: the package's files go
// to the player either as new objects over the raw MTP initiator (the way the
// player was identified by when its access path is raw) or inserted into the
// first storage through the media device layer (access path 2).
//
// Both ways take the file table of the checked package, report progress on
// the firmware row and return the firmware item state (10 installed, 9
// failed); the caller signals "UpgradeFirm". A file that fails is deleted on
// the player by its name and sent once more; what fails twice ends the way.
// Nothing is written under a name the package did not give (the names are
// the checked table's), and a failed send leaves no partly sent object (the
// initiator's send removes it).
#pragma once

#include <functional>
#include <string>

#include "common/util/trace.h"
#include "mtp/trans_usb.h"
#include "platform/media_devices.h"
#include "platform/platform.h"
#include "updater/device/device_identity.h"
#include "updater/install/install_state.h"

namespace kelva::install {

class MtpFirmwareInstallation {
 public:
  MtpFirmwareInstallation(platform::Platform& platform, mtp::MtpPorts ports, platform::MediaDevices& media,
                          const DeviceState& device, InstallState& install,
                          std::function<void(int percent)> progress);

  // The way the player's access path names; 9 for any other path.
  int UpgradeDeviceFirmwareMTP();
  int UpgradeDeviceFirmwareMTP_WMP10();
  int UpgradeDeviceFirmwareMTP_WMP11();

 private:
  void progress(int percent);
  void removeWorkFolder();
  std::string localPath(const FirmwareFile& file) const;

  platform::Platform& p_;
  mtp::MtpPorts ports_;
  platform::MediaDevices& media_;
  const DeviceState& device_;
  InstallState& install_;
  std::function<void(int)> progress_;
  Trace trace_;
};

}  // namespace kelva::install
