#include "updater/install/transfer_service.h"

namespace kelva::install {

TransferService::TransferService(platform::Platform& platform, const BuildSettings& build, HttpClient& http,
                                 SettingsStore& settings, TempFileNames& tempNames, UpdaterState& state)
    : p_(platform),
      build_(build),
      http_(http),
      settings_(settings),
      tempNames_(tempNames),
      state_(state),
      trace_(platform.debug) {}

TransferService::~TransferService() { stop(); }

void TransferService::attach(ui::UiController& ui, CatalogueResults& results) {
  ui_ = &ui;
  results_ = &results;
  DownloadHooks hooks;
  hooks.showProgress = [&ui](int percent, int code) { ui.ShowProgress(percent, code); };
  hooks.setState = [&ui](int workflowState) { ui.SetState(workflowState); };
  hooks.rebuildDownloadPage = [&ui] { ui.BuildIframePage(ui::kPageDownloadList); };
  hooks.redrawPage = [&ui] { ui.ShowMainPage(ui::kPageMain); };
  hooks.chosenManual = [&ui] { return ui.manualChosen(); };
  hooks.processWithUpdates = [this] { ProcessWithUpdates(); };
  downloads_ = std::make_unique<Downloads>(p_, http_, settings_, tempNames_, state_, results, ui.flags(), install_,
                                           build_.unscrambleKey, std::move(hooks));
}

void TransferService::stop() {
  if (downloads_) downloads_->stop();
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

void TransferService::ReloadFirmwarePackage() {}

void TransferService::ProcessWithUpdates() {
  trace_.debugTrace("TransferService: ProcessWithUpdates\n");
}

}  // namespace kelva::install
