// What the pages and the workflow start in the download and installation
// parts: the download thread of Download Now, the per-item cancels, the
// restore after a self-update and the install stage.
//
// RecordingTransferSteps stands in until those parts join the program: it
// traces and records each call and starts nothing, so Download Now leaves the
// download list on screen and the after-self-update path restores nothing
// (the workflow then makes a normal check).
#pragma once

#include <string>
#include <vector>

#include "common/util/trace.h"
#include "platform/thread.h"

namespace kelva::ui {

class TransferSteps {
 public:
  virtual ~TransferSteps() = default;
  // The application folder for this check's downloads (0, or 110 when the
  // settings key is missing); called before each check.
  virtual int BuildDestinationPath() = 0;
  // StartAllDownloads on a thread of its own; false when none could start.
  virtual bool StartAllDownloads() = 0;
  virtual void CancelFirmwareDownload() = 0;
  virtual void CancelUserManualDownload() = 0;
  virtual void CancelSMCDownload() = 0;
  // RestorePendingUpdates: 1 when saved items were read back.
  virtual int RestorePendingUpdates() = 0;
  // Whether the restored items include the firmware.
  virtual bool FirmwareRestored() = 0;
  // Reloads the unpacked firmware package of the restored firmware entry.
  virtual void ReloadFirmwarePackage() = 0;
  // The install stage, on the calling thread.
  virtual void ProcessWithUpdates() = 0;
};

class RecordingTransferSteps : public TransferSteps {
 public:
  explicit RecordingTransferSteps(platform::DebugOutput& debug) : trace_(debug) {}

  int BuildDestinationPath() override { return note("BuildDestinationPath"), 0; }
  bool StartAllDownloads() override { return note("StartAllDownloads"), true; }
  void CancelFirmwareDownload() override { note("CancelFirmwareDownload"); }
  void CancelUserManualDownload() override { note("CancelUserManualDownload"); }
  void CancelSMCDownload() override { note("CancelSMCDownload"); }
  int RestorePendingUpdates() override { return note("RestorePendingUpdates"), 0; }
  bool FirmwareRestored() override { return false; }
  void ReloadFirmwarePackage() override { note("ReloadFirmwarePackage"); }
  void ProcessWithUpdates() override { note("ProcessWithUpdates"); }

  std::vector<std::string> calls() {
    platform::MutexGuard lock(mu_);
    return calls_;
  }

 private:
  void note(const char* what) {
    trace_.debugTrace("TransferSteps: %s (downloads and installation are not part of this build)\n", what);
    platform::MutexGuard lock(mu_);
    calls_.emplace_back(what);
  }
  Trace trace_;
  platform::Mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace kelva::ui
