/*
 * Owns the download and install parts and wires them together. The constructor only stores
 * references. attach builds each part in an order where later parts are handed pointers to earlier
 * ones: firmware hooks reach the MTP installer, download hooks the package check, and the install
 * sequence the companions, firmware and pending updates. Callbacks to the pages go through the
 * controller reference given to attach and, for page building, through the stored sendCommand_.
 * The public steps refuse to run until attach has created downloads_, and stop, also run by the
 * destructor, ends whatever parts exist.
 */
#include "updater/install/transfer_service.h"

#include "updater/catalogue/catalogue_text.h"
#include "updater/shell/link_listener.h"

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

// stop null-checks each part, so a service that was never attached can still be destroyed.
TransferService::~TransferService() { stop(); }

void TransferService::attach(Attachment a) {
  ui::UiController& ui = a.ui;
  results_ = &a.results;
  sendCommand_ = std::move(a.sendCommand);
  // Pages are built on the user-interface thread: the workers set the state
  // and ask that thread to show it.
  auto showState = [this, &ui](int workflowState) {
    ui.setWorkflowState(workflowState);
    if (sendCommand_) sendCommand_(ui::kCommandShowState);
  };

  FirmwarePackageHooks packageHooks;
  lang::LanguageTable& strings = a.strings;
  // Holds a reference to the attachment's language table, which must outlive the package object.
  packageHooks.languageId = [&strings] { return static_cast<int>(strings.currentLanguageId()); };
  package_ = std::make_unique<FirmwarePackage>(p_, net_, settings_, state_.device, a.results, install_,
                                               state_.errorCode, std::move(packageHooks));
  FirmwareInstallationHooks firmwareHooks;
  firmwareHooks.progress = [&ui](int percent, int item) { ui.ShowProgress(percent, item); };
  // Built only when useMtpDevices ran before attach; otherwise the firmware hooks keep an empty
  // upgradeOverMtp.
  if (mtpPorts_ && media_ != nullptr) {
    mtpFirmware_ = std::make_unique<MtpFirmwareInstallation>(
        p_, *mtpPorts_, *media_, state_.device, install_,
        [&ui](int percent) { ui.ShowProgress(percent, ui::kProgressFirmware); });
    MtpFirmwareInstallation* mtpWays = mtpFirmware_.get();
    // The raw pointer points into mtpFirmware_, which this service owns.
    firmwareHooks.upgradeOverMtp = [mtpWays] { return mtpWays->UpgradeDeviceFirmwareMTP(); };
  }
  // Built after the MTP installer so that its hooks carry the MTP path.
  firmware_ = std::make_unique<FirmwareInstallation>(p_, state_.device, a.results, install_,
                                                     *state_.events[kEventUpgradeFirm], state_.activityCode,
                                                     std::move(firmwareHooks));

  DownloadHooks hooks;
  hooks.showProgress = [&ui](int percent, int code) { ui.ShowProgress(percent, code); };
  hooks.setState = showState;
  hooks.rebuildDownloadPage = [&ui] { ui.BuildIframePage(ui::kPageDownloadList); };
  hooks.redrawPage = [&ui] { ui.ShowMainPage(ui::kPageMain); };
  hooks.chosenManual = [&ui] { return ui.manualChosen(); };
  // Captures this, so the download job starts the install sequence through the same entry the
  // pages use, attach check included.
  hooks.processWithUpdates = [this] { ProcessWithUpdates(); };
  FirmwarePackage* package = package_.get();
  // package_ must exist before Downloads is built, since this hook holds its raw pointer.
  hooks.unpackAndCheck = [package] { return package->UnpackAndCheck(); };
  downloads_ = std::make_unique<Downloads>(p_, http_, settings_, tempNames_, state_, a.results, ui.flags(), install_,
                                           build_.unscrambleKey, std::move(hooks));

  // Built before the sequence, which receives a reference to it.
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
  // Takes the attachment's content-list callbacks by move; the attachment no longer holds them.
  pending_ = std::make_unique<PendingUpdates>(PendingUpdatesDependencies{
      p_, settings_, tempNames_, state_, a.results, install_, ui.flags(),
      [&ui](int percent, int item) { ui.ShowProgress(percent, item); }, [&ui] { return ui.manualChosen(); },
      std::move(a.contentList), std::move(a.restoreContentList)});

  InstallHooks installHooks;
  FirmwareInstallation* firmware = firmware_.get();
  // firmware_ and pending_ are already built here; these hooks keep their raw pointers.
  installHooks.startFirmwareUpgrade = [firmware] { firmware->Start(); };
  PendingUpdates* pending = pending_.get();
  installHooks.savePendingUpdates = [pending] { return pending->SavePendingUpdates(); };
  installHooks.announceNewApplication = [this] {
    // A failed announcement is only traced; the install goes on.
    if (!announceNewProgram(state_.linkAvailable, state_.activityCode, state_.linkEvents.exec.get(), p_.debug)) {
      trace_.debugTrace("%s: The dispatcher cannot be told of the new updater\n", kUnitUpdate);
    }
  };
  sequence_ = std::make_unique<InstallSequence>(
      SequenceDependencies{p_, state_, a.results, install_, ui.flags(), *companions_, view, installHooks});

  UpdaterState& state = state_;
  summary_ = std::make_unique<InstallSummary>(
      SummaryDependencies{p_.codePage, a.strings, state_, a.results, a.deviceConfig, ui.flags(),
                          a.applicationVersion, [&state] { return state.linkValueAtStart == 3; },
                          [&ui] { return ui.manualChosen(); }});
  InstallSummary* summary = summary_.get();
  // The controller reaches the summary through this raw pointer, so summary_ must stay alive while
  // the controller can build summary rows.
  ui.setSummaryRowBuilder([summary](std::u16string page) { return summary->BuildSummaryRows(std::move(page)); });
}

void TransferService::stop() {
  // The sequence is asked to stop first, then the downloads and the firmware; each is null-checked
  // because stop may run before attach.
  if (sequence_) sequence_->RequestStop();
  if (downloads_) downloads_->stop();
  if (firmware_) firmware_->Stop();
}

bool TransferService::attached(const char* step) {
  // downloads_ serves as the mark of attach, since only attach creates it.
  if (downloads_) return true;
  trace_.debugTrace("TransferService: %s before the user interface exists\n", step);
  return false;
}

int TransferService::BuildDestinationPath() {
  // Before attach the caller gets the same code as for a missing settings key.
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

int TransferService::RestorePendingUpdates() {
  if (!attached("RestorePendingUpdates")) return 0;
  // The saved files are checked against the application folder.
  downloads_->BuildDestinationPath();
  return pending_->RestorePendingUpdates();
}

// No attach trace here: before attach pending_ is null and the answer is false.
bool TransferService::FirmwareRestored() { return pending_ && pending_->firmwareRestored(); }

void TransferService::ReloadFirmwarePackage() {
  if (!attached("ReloadFirmwarePackage")) return;
  // A restored firmware is dropped when the package check does not return 1. If no firmware was
  // restored, neither branch changes anything.
  if (package_->IsFirmwarePackageCompatible(1) != 1 && pending_->firmwareRestored()) {
    // Without a usable package there is nothing to install: the firmware
    // leaves this run's items.
    trace_.debugTrace("%s: The pending firmware package cannot be used; dropped\n", kUnitUpdate);
    results_->firmwareSelected = 0;
    results_->firmwareAvailable = 0;
    return;
  }
  // The restore has already deleted the saved values the reload reads; the
  // entry takes the size and date the restore kept.
  CatalogueResults& results = *results_;
  // A chosenFirmware below 0 or past the list leaves every entry untouched, so the index never
  // goes out of range.
  if (pending_->firmwareRestored() && results.chosenFirmware >= 0 &&
      static_cast<std::size_t>(results.chosenFirmware) < results.records.firmware.size()) {
    FirmwareEntry& entry = results.records.firmware[static_cast<std::size_t>(results.chosenFirmware)];
    entry.size = pending_->firmwareSize();
    // sizeText is recomputed so that the shown size matches the restored number.
    entry.sizeText = displaySize(entry.size);
    entry.date = pending_->firmwareDate();
  }
}

void TransferService::ProcessWithUpdates() {
  if (attached("ProcessWithUpdates")) sequence_->ProcessWithUpdates();
}

}  // namespace kelva::install
