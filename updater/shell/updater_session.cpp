/*
 * Builds and runs the part of the updater that follows player identification. prepare makes each
 * part once, each from the ones before it: the network access (its own HTTP client and transfer
 * service unless a NetAccess was given), the internet check, the window and tray factories, then
 * the catalogue, the controller, the workflow and the tray menu. run sets the exit path and hands
 * startWork and finishWork to the start-up's main window. startWork makes the windows, with the
 * tray menu as their event receiver, and starts the first decision; finishWork stops the tray and
 * the transfers and abandons the workflow thread.
 */
#include "updater/shell/updater_session.h"

namespace kelva {

UpdaterSession::UpdaterSession(platform::Platform& platform, const BuildSettings& build,
                               lang::LanguageLibraries& languages, SettingsStore& settings, UpdaterState& state,
                               std::string applicationVersion, NetAccess* net, WindowsFactory windows,
                               std::function<bool()> internetAvailable)
    : p_(platform),
      build_(build),
      languages_(languages),
      settings_(settings),
      state_(state),
      makeWindows_(std::move(windows)),
      trace_(platform.debug),
      net_(net),
      recordingTransfers_(platform.debug),
      applicationVersion_(std::move(applicationVersion)),
      givenInternetCheck_(std::move(internetAvailable)) {}

void UpdaterSession::prepare() {
  // A second call, such as the one run makes after an explicit prepare, keeps the objects already
  // made; a non-null catalogue marks that preparation happened.
  if (catalogue_) return;
  platform::Platform& platform = p_;
  const BuildSettings& build = build_;
  UpdaterState& state = state_;
  // Without a given NetAccess the session builds its own chain: the temp names feed the HTTP
  // client, which backs both the net access and the transfer service, and transfers_ moves from
  // the recording steps to that service.
  if (net_ == nullptr) {
    tempNames_ = std::make_unique<TempFileNames>(platform.env, platform.clock, platform.debug);
    http_ = std::make_unique<HttpClient>(platform.http, platform.clock, platform.fs, platform.debug, *tempNames_,
                                         build.connectionCheckUrl);
    ownNet_ = std::make_unique<HttpNetAccess>(*http_, platform.fs, platform.debug);
    net_ = ownNet_.get();
    transferService_ = std::make_unique<install::TransferService>(platform, build, *http_, *net_, settings_,
                                                                  *tempNames_, state);
    transfers_ = transferService_.get();
    // The MTP ways reach the service only when useMtpDevices ran before prepare.
    if (mtpPorts_ && media_ != nullptr) transferService_->useMtpDevices(*mtpPorts_, *media_);
  }
  // Order of preference: the constructor's check, then the own HTTP client's probe, otherwise a
  // check that always answers true.
  if (givenInternetCheck_) {
    internetAvailable_ = givenInternetCheck_;
  } else if (http_) {
    HttpClient* client = http_.get();
    internetAvailable_ = [client] { return client->isInternetAvailable(); };
  } else {
    internetAvailable_ = [] { return true; };
  }
  // The default tray is set only together with the default windows, so a session given its own
  // windows factory gets a tray only through useTray.
  if (!makeWindows_) {
    makeWindows_ = [&platform](platform::BrowserEvents& events) {
      return platform::createBrowserWindows(events, platform.debug);
    };
    if (!makeTray_) makeTray_ = [&platform](platform::TrayEvents& events) { return platform::createTray(events, platform.debug); };
  }
  CatalogueOptions options;
  options.tempFolder = state.tempFolder;
  options.listMode = state.listMode;
  options.languageId = languages_.table().currentLanguageId();
  options.applicationVersion = applicationVersion_;
  // The player's picture arrives during the check: an open window shows it.
  SelectionHooks hooks;
  // Nothing is sent unless the window is shown and the windows exist; in that case the state page
  // is asked to redraw.
  hooks.deviceImageReady = [this] {
    if (state_.windowShown && windows_) windows_->sendCommand(ui::kCommandShowState);
  };
  catalogue_ = std::make_unique<CatalogueService>(platform, build, state.device, state.targetRegion, options, net_,
                                                  nullptr, std::move(hooks));
  // The controller and the workflow each hold a copy of internetAvailable_ and share the
  // transfers_ chosen above, which are the recording steps when a NetAccess was given.
  ui_ = std::make_unique<ui::UiController>(ui::UiDependencies{platform, build, languages_.table(), state,
                                                              catalogue_->results(), catalogue_->deviceConfig(),
                                                              *transfers_, *net_, internetAvailable_,
                                                              applicationVersion_});
  workflow_ = std::make_unique<Workflow>(platform, state, settings_, *catalogue_, *ui_, *transfers_, internetAvailable_);
  // The exit request goes through exitPath_, which stays empty until run sets it, so an Exit
  // command before run does nothing.
  trayMenu_ = std::make_unique<TrayMenu>(TrayMenuDependencies{platform, languages_, settings_, state, *ui_, *workflow_,
                                                              *catalogue_, internetAvailable_,
                                                              [this] { if (exitPath_) exitPath_(); }});
  if (transferService_) {
    // Only the session's own transfer service is attached; its commands go through the windows and
    // are dropped while no windows exist.
    transferService_->attach({*ui_, catalogue_->results(), catalogue_->deviceConfig(), languages_.table(),
                              applicationVersion_,
                              [this](int command) {
                                if (windows_) windows_->sendCommand(command);
                              },
                              [this] { return catalogue_->session().listaText(); },
                              [this](std::string text) { catalogue_->session().restoreLista(std::move(text)); }});
  }
}

UpdaterSession::~UpdaterSession() {
  // The downloads' and the installation's threads post to the windows and
  // call into the controller: they end first (bounded); then the windows, so
  // that their delivery stops before the controller goes.
  if (transferService_) transferService_->stop();
  windows_.reset();
}

int UpdaterSession::run(UpdaterStartup& startup) {
  prepare();
  // Captures startup by reference; the tray's Exit reaches requestExit through it.
  exitPath_ = [&startup] { startup.requestExit(); };
  return startup.runMainWindow([this] { startWork(); }, [this] { finishWork(); });
}

void UpdaterSession::startWork() {
  // The web addresses of the pages are build settings (BuildSettings), read
  // when the program started.
  windows_ = makeWindows_(*trayMenu_);
  if (windows_) {
    ui_->CreateBrowserWindows(*windows_);
    workflow_->setWindows(windows_.get());
  } else {
    ui_->LoadTemplates();
  }
  trayMenu_->start(windows_.get(), makeTray_);
  ui_->setWorkflowState(ui::kStateChecking);

  // Waits kRegionConfigWaitMs (200 ms), then asks for the region configuration of the current
  // language: one found sets crossRegionAvailable to 1, none sets it to 0.
  p_.clock.sleepMs(kRegionConfigWaitMs);
  catalogue_->deviceConfig().crossRegionAvailable =
      catalogue_->deviceConfiguration().GetRegionConfig(languages_.table().currentLanguageId()) ? 1 : 0;
  // The target region starts as the player's own region.
  state_.targetRegion = state_.device.identity.region;

  // A failed start only leaves a trace; the loop still runs with the state left at checking.
  if (!workflow_->startDecideThread()) {
    trace_.debugTrace("%s--%s: DecideWhatToDoFirst cannot start\n", "TrayIcon", "WinMain");
  }
}

void UpdaterSession::finishWork() {
  // The decide thread is detached, not joined, so finishWork never waits for a running check;
  // keepAliveAtExit then reports it as still busy.
  trayMenu_->stop();
  catalogue_->deviceConfiguration().RemoveRegionConfigFile();
  if (transferService_) transferService_->stop();
  workflow_->abandonThreads();
}

}  // namespace kelva
