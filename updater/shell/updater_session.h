// What the updater does after identifying the player: the rest of start-up
// (the hidden main window, the web addresses, the browser windows and the
// user-interface controller, the region configuration, the target region,
// the first decision, the message loop) and its share of the exit path (the
// region file, the windows, the abandoned threads).
//
// UpdaterSession owns the parts that live from identification to exit: the
// catalogue, the user-interface controller and the workflow. When the exit
// path leaves a workflow thread running, the session must outlive it: the
// program then keeps it until the process ends (keepAliveAtExit).
#pragma once

#include <functional>
#include <memory>

#include "common/config/build_settings.h"
#include "common/net/http_client.h"
#include "common/util/temp_file_names.h"
#include "platform/browser_windows.h"
#include "updater/catalogue/catalogue_worker.h"
#include "common/settings/settings_store.h"
#include "updater/install/transfer_service.h"
#include "updater/lang/language_table.h"
#include "updater/shell/startup.h"
#include "updater/shell/tray_menu.h"
#include "updater/shell/workflow.h"
#include "updater/ui/transfer_steps.h"
#include "updater/ui/ui_controller.h"

namespace kelva {

class UpdaterSession : public StartupContinuation {
 public:
  static constexpr std::uint32_t kRegionConfigWaitMs = 200;

  using WindowsFactory = std::function<std::unique_ptr<platform::BrowserWindows>(platform::BrowserEvents&)>;

  // `net`: a test's answers (nullptr: HTTP on the platform); `windows`: makes
  // the browser windows on the user-interface thread (nullptr: the backend's).
  UpdaterSession(platform::Platform& platform, const BuildSettings& build, lang::LanguageLibraries& languages,
                 SettingsStore& settings, UpdaterState& state, std::string applicationVersion,
                 NetAccess* net = nullptr, WindowsFactory windows = nullptr,
                 std::function<bool()> internetAvailable = nullptr);
  ~UpdaterSession() override;

  int run(UpdaterStartup& startup) override;

  // The player's MTP ways for the firmware installation (before run).
  void useMtpDevices(mtp::MtpPorts ports, platform::MediaDevices& media) {
    mtpPorts_ = std::make_unique<mtp::MtpPorts>(ports);
    media_ = &media;
  }

  // Makes the catalogue, the controller and the workflow from the state
  // start-up has filled (the temp folder, the player); run does it first.
  void prepare();

  // Start-up steps 11 to 16, on the user-interface thread (the main
  // window's), before its loop.
  void startWork();
  // The session's part of the exit path, after the loop.
  void finishWork();

  // True when a workflow thread was abandoned at exit and still runs.
  bool keepAliveAtExit() const {
    return (workflow_ && workflow_->busy()) || (transferService_ && transferService_->busy());
  }

  CatalogueService& catalogue() { return *catalogue_; }
  ui::UiController& ui() { return *ui_; }
  Workflow& workflow() { return *workflow_; }
  // The stand-in for downloads and installation used when a test gives its
  // own answers (no HTTP client of the program's).
  ui::RecordingTransferSteps& transfers() { return recordingTransfers_; }
  platform::BrowserWindows* windows() { return windows_.get(); }
  // The tray (before startWork; the program's own windows come with the
  // backend's tray, a test's windows with none unless given here).
  void useTray(TrayMenu::TrayFactory makeTray) { makeTray_ = std::move(makeTray); }
  TrayMenu& trayMenu() { return *trayMenu_; }

 private:
  platform::Platform& p_;
  const BuildSettings& build_;
  lang::LanguageLibraries& languages_;
  SettingsStore& settings_;
  UpdaterState& state_;
  WindowsFactory makeWindows_;
  Trace trace_;
  std::unique_ptr<TempFileNames> tempNames_;
  std::unique_ptr<HttpClient> http_;
  std::unique_ptr<NetAccess> ownNet_;
  NetAccess* net_;
  std::function<bool()> internetAvailable_;
  ui::RecordingTransferSteps recordingTransfers_;
  std::unique_ptr<mtp::MtpPorts> mtpPorts_;
  platform::MediaDevices* media_ = nullptr;
  std::unique_ptr<install::TransferService> transferService_;
  ui::TransferSteps* transfers_ = &recordingTransfers_;
  std::string applicationVersion_;
  std::function<bool()> givenInternetCheck_;
  std::unique_ptr<CatalogueService> catalogue_;
  std::unique_ptr<ui::UiController> ui_;
  std::unique_ptr<Workflow> workflow_;
  TrayMenu::TrayFactory makeTray_;
  std::function<void()> exitPath_;
  std::unique_ptr<TrayMenu> trayMenu_;  // receives the windows' events: goes after them
  std::unique_ptr<platform::BrowserWindows> windows_;
};

}  // namespace kelva
