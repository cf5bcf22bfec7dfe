/*
 * Drives the install stage that follows the downloads. ProcessWithUpdates turns the catalogue
 * results and the user's selection and cancel flags into item states, shows the install list and
 * the state page, then calls DoAllUpdates. DoAllUpdates either hands a verified new updater over
 * to the dispatcher, which ends this run's installation, or walks the manual, the converter and
 * the firmware in that order. For each of these it deletes what a cancelled item's download left,
 * or starts a ready item and waits on its workflow event. The firmware step checks the player's
 * free space first and can end the stage on the error page; a stop request ends the firmware wait
 * and skips the summary.
 */
#include "updater/install/install_sequence.h"

#include <limits>

#include "updater/device/disk_helpers.h"
#include "updater/install/program_check.h"

namespace kelva::install {

namespace {

// Pause after the list and state pages before DoAllUpdates runs; DoAllUpdates adds kStartPauseMs
// before its first item, and the summary is followed by another kShowPauseMs.
constexpr std::uint32_t kShowPauseMs = 500;
constexpr std::uint32_t kStartPauseMs = 1000;
constexpr int kReady = ui::kStatusReady;

// A catalogue size: its leading decimal digits; a value too large for 64
// bits counts as the largest one, so that it never fits.
std::uint64_t parseSize(const std::string& text) {
  std::uint64_t v = 0;
  for (char c : text) {
    // Reading stops at the first non-digit, so "12MB" gives 12, while "" or "abc" gives 0.
    if (c < '0' || c > '9') break;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Overflow test before multiplying: v * 10 + digit exceeds the maximum exactly when v > (max -
    // digit) / 10, so a 21-digit size returns the maximum instead of wrapping to a small value
    // that would seem to fit.
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::numeric_limits<std::uint64_t>::max();
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

InstallSequence::InstallSequence(SequenceDependencies deps)
    : p_(deps.platform),
      state_(deps.state),
      results_(deps.results),
      install_(deps.install),
      flags_(deps.flags),
      companions_(deps.companions),
      view_(std::move(deps.view)),
      hooks_(std::move(deps.hooks)),
      trace_(deps.platform.debug) {}

// Besides the availability flag, chosenFirmware must index an existing record; callers rely on
// this before they read records.firmware[chosenFirmware] directly.
bool InstallSequence::firmwareOffered() const {
  const auto& fw = results_.records.firmware;
  return results_.firmwareAvailable != 0 && results_.chosenFirmware >= 0 &&
         static_cast<std::size_t>(results_.chosenFirmware) < fw.size();
}

bool InstallSequence::manualOffered() const {
  return results_.manualFound != 0 && !results_.records.manuals.empty();
}

bool InstallSequence::converterOffered() const { return results_.records.converter.available != 0; }

void InstallSequence::ProcessWithUpdates() {
  if (view_.setWorkflowState) view_.setWorkflowState(ui::kStateUpdating);
  trace_.debugTrace("%s: In ProcessWithUpdates\n", kUnitUpdate);

  auto& st = results_.itemStates;
  // Each item ends up not offered, offered (present but cancelled or unselected) or ready;
  // DoAllUpdates installs only the ready ones.
  if (results_.applicationAvailable != 0) st[kItemApplication] = kReady;
  // A record that is not newer than the player's firmware is shown as not offered; the
  // short-circuit keeps the index read behind firmwareOffered's range check.
  if (!firmwareOffered() || results_.records.firmware[results_.chosenFirmware].offerRelation == kOfferNotNewer) {
    st[kItemFirmware] = ui::kStatusNotOffered;
  } else {
    st[kItemFirmware] = flags_.firmwareCancelled || results_.firmwareSelected == 0 ? ui::kStatusOffered : kReady;
  }
  if (!manualOffered()) {
    st[kItemUserManual] = ui::kStatusNotOffered;
  } else {
    st[kItemUserManual] = flags_.manualCancelled || results_.manualSelected == 0 ? ui::kStatusOffered : kReady;
  }
  if (!converterOffered()) {
    st[kItemMediaConverter] = ui::kStatusNotOffered;
  } else {
    st[kItemMediaConverter] = flags_.converterCancelled || !flags_.converterSelected ? ui::kStatusOffered : kReady;
  }

  // The list is built only when something is to be installed; the pause and the state page follow
  // in every case.
  if (results_.applicationAvailable != 0 || results_.firmwareSelected != 0 || results_.manualSelected != 0 ||
      flags_.converterSelected) {
    trace_.debugTrace("%s: In ProcessWithUpdates show\n", kUnitUpdate);
    if (view_.showInstallList) view_.showInstallList();
  }
  p_.clock.sleepMs(kShowPauseMs);
  if (view_.showStatePage) view_.showStatePage();
  DoAllUpdates();
}

bool InstallSequence::waitFor(WorkflowEvent event, const char* waitLine, std::uint32_t limitMs) {
  // A missing event returns false at once, with no trace line.
  platform::Event* e = state_.events[event].get();
  if (e == nullptr) return false;
  trace_.debugTrace(waitLine, eventTraceValue(*e));
  // A finite limit is a single wait. The infinite case waits in kStopCheckMs slices, so
  // RequestStop is seen within about 250 ms; a slice that times out just loops, and a failed wait
  // ends the wait.
  if (limitMs != platform::kInfinite) {
    if (e->wait(limitMs) == platform::WaitStatus::Signaled) return true;
    trace_.debugTrace("%s: %s was not signalled\n", kUnitUpdate, kWorkflowEventNames[event]);
    return false;
  }
  while (!stop_) {
    const platform::WaitStatus r = e->wait(kStopCheckMs);
    if (r == platform::WaitStatus::Signaled) return true;
    if (r == platform::WaitStatus::Failed) return false;
  }
  trace_.debugTrace("%s: stopped waiting for %s\n", kUnitUpdate, kWorkflowEventNames[event]);
  return false;
}

void InstallSequence::deleteDownload(const std::string& path, const std::string& folder) {
  if (path.empty()) return;
  // The names behind these paths come partly from the catalogue: only a file
  // directly inside the application folder is ours to delete.
  if (!IsPlainChildOf(folder, path)) {
    trace_.debugTrace("%s: Not deleting a file outside the application folder\n", kUnitUpdate);
    return;
  }
  p_.fs.deleteFile(path);
}

bool InstallSequence::installFirmware() {
  // The free space is kept in install_ and compared with the catalogue size; an equal size counts
  // as too large, so 1000 bytes with 1000 free stops here.
  const std::uint64_t free = AvailableBytes(state_.device, p_.fs);
  install_.playerFreeBytes = free;
  const std::uint64_t size = parseSize(results_.records.firmware[results_.chosenFirmware].size);
  if (size >= free) {
    trace_.debugTrace("%s: Not enough space on device: %llu Bytes \n", kUnitUpdate,
                      static_cast<unsigned long long>(free));
    state_.errorCode = ui::kErrorNoSpace;
    install_.runningDownloads = 0;
    if (view_.setWorkflowState) view_.setWorkflowState(ui::kStateError);
    if (view_.showStatePage) view_.showStatePage();
    return false;  // the stage ends here, without its summary
  }
  trace_.debugTrace("%s: In UpgradeStart\n", kUnitUpdate);
  if (!hooks_.startFirmwareUpgrade) {
    trace_.debugTrace("%s: No firmware installation in this program\n", kUnitUpdate);
    // Without an installer hook the item gets state 9 directly and the stage goes on to its
    // summary.
    results_.itemStates[kItemFirmware] = 9;
    return true;
  }
  hooks_.startFirmwareUpgrade();
  // Only a stop (the exit path) ends this wait early; the summary is then
  // not shown.
  return waitFor(kEventUpgradeFirm, "WAIT ----- UpgradeFirm %d\n", platform::kInfinite) || !stop_;
}

bool InstallSequence::newProgramAccepted() {
  // applicationFolder ends with a separator, so plain concatenation gives the file inside it.
  const std::string path = install_.applicationFolder + kNewProgramName;
  const platform::SignatureVerdict verdict = p_.signatures.verifyProgram(path);
  // A signed program built for another system would be put in place and
  // then fail to start: it is refused here, before anything is handed over.
  std::string why;
  // The signature verdict is checked first and RunsLikeThisProgram second; why takes the reason of
  // whichever check failed.
  if (!platform::signatureAccepted(verdict)) {
    why = platform::signatureVerdictText(verdict);
  } else if (RunsLikeThisProgram(p_, path, &why)) {
    return true;
  }
  trace_.debugTrace("%s: The new updater is refused (%s): %s\n", kUnitUpdate, why.c_str(), path.c_str());
  // A refused program is never left where the dispatcher would take it.
  p_.fs.deleteFile(path);
  results_.itemStates[kItemApplication] = ui::kStatusFailed;
  return false;
}

void InstallSequence::DoAllUpdates() {
  trace_.debugTrace("%s: In DoAllUpdates\n", kUnitUpdate);
  p_.clock.sleepMs(kStartPauseMs);

  // Both the new application and the dispatcher link are needed for this path; it returns in every
  // branch, so the manual, converter and firmware are not installed in this run.
  if (results_.applicationAvailable != 0 && state_.linkAvailable) {
    trace_.debugTrace("%s: In App\n", kUnitUpdate);
    if (!newProgramAccepted()) {
      state_.errorCode = ui::kErrorDownloadFailed;
      install_.runningDownloads = 0;
      if (view_.setWorkflowState) view_.setWorkflowState(ui::kStateError);
      if (view_.showStatePage) view_.showStatePage();
      return;
    }
    // A missing save hook counts as a failed save, so the new updater is announced only after the
    // pending items were written.
    if (!hooks_.savePendingUpdates || hooks_.savePendingUpdates() != 0) {
      state_.errorCode = kErrorSavePending;
      if (view_.setWorkflowState) view_.setWorkflowState(ui::kStateError);
      if (view_.showStatePage) view_.showStatePage();
      return;
    }
    if (hooks_.announceNewApplication) hooks_.announceNewApplication();
    return;
  }

  const auto& st = results_.itemStates;
  // A cancelled item counts here although its cancel cleared its selection:
  // the stage deletes what its download left.
  if (manualOffered() && (results_.manualSelected != 0 || flags_.manualCancelled)) {
    trace_.debugTrace("%s: In UM\n", kUnitUpdate);
    if (flags_.manualCancelled) {
      deleteDownload(install_.userManualPath, install_.applicationFolder);
    } else if (st[kItemUserManual] == kReady) {
      companions_.URLUpdateUserManual();
      waitFor(kEventUpgradeUM, "WAIT ----- UpgradeUM %d\n", kSignalledWaitMs);
    }
  }
  if (converterOffered() && (flags_.converterSelected || flags_.converterCancelled)) {
    trace_.debugTrace("%s: In SMC\n", kUnitUpdate);
    if (flags_.converterCancelled) {
      deleteDownload(install_.converterPath, install_.applicationFolder);
    } else if (st[kItemMediaConverter] == kReady) {
      companions_.URLUpdateSMC();
      waitFor(kEventUpgradeSMC, "WAIT ----- UpgradeSMC %d\n", kSignalledWaitMs);
    }
  }
  // A cancelled firmware only has its packed package removed, and only when a path was recorded.
  if (firmwareOffered() && (results_.firmwareSelected != 0 || flags_.firmwareCancelled)) {
    trace_.debugTrace("%s: In Firm\n", kUnitUpdate);
    if (flags_.firmwareCancelled) {
      if (!install_.packageFile.empty()) p_.fs.deleteFile(install_.packageFile);
    } else if (st[kItemFirmware] == kReady && !installFirmware()) {
      return;
    }
  }
  // A stop requested at any point before here also skips the summary.
  if (stop_) return;

  if (view_.setWorkflowState) view_.setWorkflowState(ui::kStateSummary);
  install_.runningDownloads = 0;
  if (view_.showStatePage) view_.showStatePage();
  p_.clock.sleepMs(kShowPauseMs);
}

}  // namespace kelva::install
