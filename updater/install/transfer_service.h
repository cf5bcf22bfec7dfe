// The download and installation subsystem as the pages and the workflow see
// it (ui::TransferSteps): the download jobs, the firmware package check, the
// firmware installation and the install sequence, wired to each other and to
// the user-interface controller.
//
// Made before the controller (which takes it by reference) and attached to it
// once the controller exists; every step before attach() is refused with a
// trace line. stop() is the exit path's share: it ends the transfers and the
// installation thread, each within a bound.
#pragma once

#include <memory>
#include <string>

#include "common/config/build_settings.h"
#include "common/net/http_client.h"
#include "common/settings/settings_store.h"
#include "common/util/temp_file_names.h"
#include "common/util/trace.h"
#include "platform/platform.h"
#include "updater/catalogue/net_access.h"
#include "updater/catalogue/update_selection.h"
#include "updater/device/device_config.h"
#include "updater/install/companion_install.h"
#include "updater/install/downloads.h"
#include "updater/install/firmware_installation.h"
#include "updater/install/firmware_package.h"
#include "updater/install/install_sequence.h"
#include "updater/install/install_summary.h"
#include "updater/install/mtp_installation.h"
#include "updater/install/pending_updates.h"
#include "updater/install/install_state.h"
#include "updater/lang/language_table.h"
#include "updater/shell/startup.h"
#include "updater/ui/transfer_steps.h"
#include "updater/ui/ui_controller.h"

namespace kelva::install {

class TransferService : public ui::TransferSteps {
 public:
  TransferService(platform::Platform& platform, const BuildSettings& build, HttpClient& http, NetAccess& net,
                  SettingsStore& settings, TempFileNames& tempNames, UpdaterState& state);
  ~TransferService() override;

  // What the steps need of the rest of the updater.
  struct Attachment {
    ui::UiController& ui;
    CatalogueResults& results;
    DeviceConfigState& deviceConfig;
    lang::LanguageTable& strings;
    std::string applicationVersion;
    // Posts a command to the hidden main window (the user-interface thread
    // builds the pages); empty while there is no window.
    std::function<void(int command)> sendCommand;
    // The catalogue's content list text, and the restore of a saved one
    // (it then counts as already fetched); for the self-update's pending set.
    std::function<std::string()> contentList;
    std::function<void(std::string text)> restoreContentList;
  };
  // Wires the steps to the controller and the catalogue's results.
  void attach(Attachment a);
  // The player's MTP ways (the raw initiator's ports and the media device
  // layer), for installing firmware on a player in MTP mode; before attach.
  // Without them an MTP player's firmware installation fails cleanly.
  void useMtpDevices(mtp::MtpPorts ports, platform::MediaDevices& media) {
    mtpPorts_ = std::make_unique<mtp::MtpPorts>(ports);
    media_ = &media;
  }
  // The exit path: ends the transfers and the installation (bounded).
  void stop();
  // True when stop() left a thread of the subsystem running.
  bool busy() const { return downloads_ && downloads_->abandoned(); }

  int BuildDestinationPath() override;
  bool StartAllDownloads() override;
  void CancelFirmwareDownload() override;
  void CancelUserManualDownload() override;
  void CancelSMCDownload() override;
  int RestorePendingUpdates() override;
  bool FirmwareRestored() override;
  void ReloadFirmwarePackage() override;
  void ProcessWithUpdates() override;

  InstallState& installState() { return install_; }
  Downloads* downloads() { return downloads_.get(); }

 private:
  bool attached(const char* step);

  platform::Platform& p_;
  const BuildSettings& build_;
  HttpClient& http_;
  NetAccess& net_;
  SettingsStore& settings_;
  TempFileNames& tempNames_;
  UpdaterState& state_;
  Trace trace_;
  InstallState install_;
  std::function<void(int)> sendCommand_;
  CatalogueResults* results_ = nullptr;
  std::unique_ptr<Downloads> downloads_;
  std::unique_ptr<FirmwarePackage> package_;
  std::unique_ptr<FirmwareInstallation> firmware_;
  std::unique_ptr<mtp::MtpPorts> mtpPorts_;
  platform::MediaDevices* media_ = nullptr;
  std::unique_ptr<MtpFirmwareInstallation> mtpFirmware_;
  std::unique_ptr<CompanionInstall> companions_;
  std::unique_ptr<PendingUpdates> pending_;
  std::unique_ptr<InstallSequence> sequence_;
  std::unique_ptr<InstallSummary> summary_;
};

}  // namespace kelva::install
