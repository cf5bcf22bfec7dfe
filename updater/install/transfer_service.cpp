#include "updater/install/transfer_service.h"

namespace kelva::install {

TransferService::TransferService(platform::Platform& platform, const BuildSettings& build, HttpClient& http,
                                 NetAccess& net, SettingsStore& settings, TempFileNames& tempNames,
                                 UpdaterState& state)
    : p_(platform),
      build_(build),
      http_(http),
      net_(net),
      settings_(settings),
      tempNames_(tempNames),
      state_(state),
      trace_(platform.debug) {}

TransferService::~TransferService() { stop(); }

void TransferService::attach(Attachment a) {
  ui::UiController& ui = a.ui;
  sendCommand_ = std::move(a.sendCommand);
  // Pages are built on the user-interface thread: the workers set the state
  // and ask that thread to show it.
  auto showState = [this, &ui](int workflowState) {
    ui.setWorkflowState(workflowState);
    if (sendCommand_) sendCommand_(ui::kCommandShowState);
  };

  FirmwarePackageHooks packageHooks;
  lang::LanguageTable& strings = a.strings;
  packageHooks.languageId = [&strings] { return static_cast<int>(strings.currentLanguageId()); };
  package_ = std::make_unique<FirmwarePackage>(p_, net_, settings_, state_.device, a.results, install_,
                                               state_.errorCode, std::move(packageHooks));
  FirmwareInstallationHooks firmwareHooks;
  firmwareHooks.progress = [&ui](int percent, int item) { ui.ShowProgress(percent, item); };
  if (mtpPorts_ && media_ != nullptr) {
    mtpFirmware_ = std::make_unique<MtpFirmwareInstallation>(
        p_, *mtpPorts_, *media_, state_.device, install_,
        [&ui](int percent) { ui.ShowProgress(percent, ui::kProgressFirmware); });
    MtpFirmwareInstallation* mtpWays = mtpFirmware_.get();
    firmwareHooks.upgradeOverMtp = [mtpWays] { return mtpWays->UpgradeDeviceFirmwareMTP(); };
  }
  firmware_ = std::make_unique<FirmwareInstallation>(p_, state_.device, a.results, install_,
                                                     *state_.events[kEventUpgradeFirm], state_.activityCode,
                                                     std::move(firmwareHooks));

  DownloadHooks hooks;
  hooks.showProgress = [&ui](int percent, int code) { ui.ShowProgress(percent, code); };
  hooks.setState = showState;
  hooks.rebuildDownloadPage = [&ui] { ui.BuildIframePage(ui::kPageDownloadList); };
  hooks.redrawPage = [&ui] { ui.ShowMainPage(ui::kPageMain); };
  hooks.chosenManual = [&ui] { return ui.manualChosen(); };
  hooks.processWithUpdates = [this] { ProcessWithUpdates(); };
  FirmwarePackage* package = package_.get();
  hooks.unpackAndCheck = [package] { return package->UnpackAndCheck(); };
  downloads_ = std::make_unique<Downloads>(p_, http_, settings_, tempNames_, state_, a.results, ui.flags(), install_,
                                           build_.unscrambleKey, std::move(hooks));

  companions_ = std::make_unique<CompanionInstall>(CompanionDependencies{
      p_, settings_, install_, a.results, state_, [&ui](int percent, int item) { ui.ShowProgress(percent, item); }});

  InstallView view;
  view.setWorkflowState = [&ui](int workflowState) { ui.setWorkflowState(workflowState); };
  view.showStatePage = [this] {
    if (sendCommand_) sendCommand_(ui::kCommandShowState);
  };
  view.showInstallList = [this] {
    if (sendCommand_) sendCommand_(ui::kCommandShowInstallList);
  };
  view.showProgress = [&ui](int percent, int item) { ui.ShowProgress(percent, item); };
  InstallHooks installHooks;
  FirmwareInstallation* firmware = firmware_.get();
  installHooks.startFirmwareUpgrade = [firmware] { firmware->Start(); };
  sequence_ = std::make_unique<InstallSequence>(
      SequenceDependencies{p_, state_, a.results, install_, ui.flags(), *companions_, view, installHooks});

  UpdaterState& state = state_;
  summary_ = std::make_unique<InstallSummary>(
      SummaryDependencies{p_.codePage, a.strings, state_, a.results, a.deviceConfig, ui.flags(),
                          a.applicationVersion, [&state] { return state.linkValueAtStart == 3; },
                          [&ui] { return ui.manualChosen(); }});
  InstallSummary* summary = summary_.get();
  ui.setSummaryRowBuilder([summary](std::u16string page) { return summary->BuildSummaryRows(std::move(page)); });
}

void TransferService::stop() {
  if (sequence_) sequence_->RequestStop();
  if (downloads_) downloads_->stop();
  if (firmware_) firmware_->Stop();
}

bool TransferService::attached(const char* step) {
  if (downloads_) return true;
  trace_.debugTrace("TransferService: %s before the user interface exists\n", step);
  return false;
}

int TransferService::BuildDestinationPath() {
  if (!attached("BuildDestinationPath")) return Downloads::kSettingsKeyMissing;
  return downloads_->BuildDestinationPath();
}

bool TransferService::StartAllDownloads() {
  if (!attached("StartAllDownloads")) return false;
  return downloads_->startAllDownloadsThread();
}

void TransferService::CancelFirmwareDownload() {
  if (attached("CancelFirmwareDownload")) downloads_->CancelFirmwareDownload();
}

void TransferService::CancelUserManualDownload() {
  if (attached("CancelUserManualDownload")) downloads_->CancelUserManualDownload();
}

void TransferService::CancelSMCDownload() {
  if (attached("CancelSMCDownload")) downloads_->CancelSMCDownload();
}

int TransferService::RestorePendingUpdates() { return 0; }

bool TransferService::FirmwareRestored() { return false; }

void TransferService::ReloadFirmwarePackage() {
  if (attached("ReloadFirmwarePackage")) package_->IsFirmwarePackageCompatible(1);
}

void TransferService::ProcessWithUpdates() {
  if (attached("ProcessWithUpdates")) sequence_->ProcessWithUpdates();
}

}  // namespace kelva::install
