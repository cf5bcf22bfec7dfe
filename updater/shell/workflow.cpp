/*
 * Carries out the updater's first decision and the catalogue check on the thread that
 * startDecideThread starts. DecideWhatToDoFirst reads the settings, then either resumes an
 * installation after an application upgrade or, when there is no error and there is a connection,
 * runs the check. Both workers run inline on that thread and reach the user interface only through
 * commands sent through the windows given to setWindows. running_ lets busy() tell whether the
 * procedure is still running, and abandonThreads detaches the thread at exit.
 */
#include "updater/shell/workflow.h"

#include <exception>

#include "updater/install/pending_updates.h"

namespace kelva {

namespace {
constexpr char kUnit[] = "TrayIcon";
// With a link present, this link value at start marks a start after an application upgrade.
constexpr int kLinkValueHandover = 3;
// How long the retrieving page stays shown before the restored updates are processed.
constexpr std::uint32_t kRetrievingPauseMs = 2000;
}  // namespace

Workflow::Workflow(platform::Platform& platform, UpdaterState& state, SettingsStore& settings,
                   CatalogueService& catalogue, ui::UiController& ui, ui::TransferSteps& transfers,
                   std::function<bool()> internetAvailable)
    : p_(platform),
      state_(state),
      settings_(settings),
      catalogue_(catalogue),
      ui_(ui),
      transfers_(transfers),
      internetAvailable_(std::move(internetAvailable)),
      trace_(platform.debug) {}

Workflow::~Workflow() {
  // Joins only a thread still owned; after abandonThreads there is none, so destruction then does
  // not wait.
  if (decideThread_) decideThread_->join();
}

void Workflow::sendCommand(int commandId) {
  // The atomic pointer is read once, so a concurrent setWindows cannot change it between the check
  // and the call; without windows the command is dropped.
  platform::BrowserWindows* windows = windows_;
  if (windows != nullptr) windows->sendCommand(commandId);
}

void Workflow::DecideWhatToDoFirst() {
  static constexpr char kFn[] = "DecideWhatToDoFirst";
  // Failing to create the key only records error 1001: the setting is still read and the upgrade
  // branch still runs, but the automatic check below is skipped.
  if (settings_.RegCreateUpdaterKey() != 0) state_.errorCode = 1001;
  // The tray menu shows this setting (its items 40005 and 40007).
  autoCheck_ = settings_.RegGetDWORDValueFromKey(settings::kSettingsKey, settings::kCheckForUpdatesAuto) == 1;

  const DeviceIdentity& id = state_.device.identity;
  // For this series and version the decision stops here, after autoCheck_ has been read: no
  // upgrade handling and no check.
  if (id.series == "P300" && id.version == "1.00.03") return;

  afterUpdate_ = false;
  if (state_.linkAvailable && state_.linkValueAtStart == kLinkValueHandover) {
    trace_.debugTrace("%s--%s: Start After Application Upgrade\n", kUnit, kFn);
    afterUpdate_ = true;
    // When RestorePendingUpdates returns 1 the installation continues; any other value runs a
    // normal check instead, with afterUpdate_ still true.
    if (transfers_.RestorePendingUpdates() == 1) {
      AfterApplicationUpdateWorker();
    } else {
      CheckUpdatesWorker();
    }
    return;
  }
  // Pending items are only ever restored by the updater that a hand-over
  // started; a set found on any other start was left by a hand-over that
  // never happened (the updater ended between saving and announcing) and is
  // stale: the offer brings the items back.
  if (install::PendingUpdatesLeft(p_.registry)) {
    trace_.debugTrace("%s--%s: Stale pending updates removed\n", kUnit, kFn);
    install::DiscardStalePendingSet(p_, settings_);
  }
  if (state_.errorCode != kErrorNone) return;
  trace_.debugTrace("%s--%s: Start Auto Check\n", kUnit, kFn);
  // An empty internet check counts as no connection.
  if (internetAvailable_ && internetAvailable_()) {
    CheckUpdatesWorker();
  } else {
    trace_.debugTrace("%s--%s: No Internet connection\n", kUnit, kFn);
  }
}

void Workflow::CheckUpdatesWorker() {
  // The worker sets this event; the wait below has no timeout, so until it is set the decide
  // thread stays there and busy() reports true.
  platform::Event& done = *state_.events[kEventCheckAllUpdates];
  ui::UiFlags& flags = ui_.flags();
  // A new check starts with none of the three kinds marked cancelled.
  flags.firmwareCancelled = false;
  flags.manualCancelled = false;
  flags.converterCancelled = false;
  transfers_.BuildDestinationPath();
  trace_.debugTrace("After URLDownload\n");
  ui_.setWorkflowState(ui::kStateChecking);

  std::unique_ptr<platform::Thread> worker = catalogue_.startWorker(done);
  // Without a worker thread the state goes straight to no updates and no command is sent.
  if (!worker) {
    trace_.debugTrace("%s--%s: the catalogue worker cannot start\n", kUnit, "CheckUpdatesWorker");
    ui_.setWorkflowState(ui::kStateNoUpdates);
    return;
  }
  trace_.debugTrace("WAIT ----- CheckForAllUpdates %d\n", eventTraceValue(done));
  done.wait(platform::kInfinite);
  // The worker signals as its last act; joining costs nothing and keeps no
  // thread behind that still touches the results.
  worker->join();

  // With the window shown the state page is redrawn; when it is hidden and automatic checking is
  // on, the update list is shown; when it is hidden and the setting is off, only the state
  // changes.
  ui_.setWorkflowState(catalogue_.results().anythingAvailable() ? ui::kStateList : ui::kStateNoUpdates);
  if (state_.windowShown) {
    sendCommand(ui::kCommandShowState);
  } else if (autoCheck_) {
    sendCommand(ui::kCommandShowUpdateList);
  }
}

void Workflow::AfterApplicationUpdateWorker() {
  ui::UiFlags& flags = ui_.flags();
  flags.firmwareCancelled = false;
  flags.manualCancelled = false;
  flags.converterCancelled = false;
  transfers_.BuildDestinationPath();
  // A restored firmware turns the offer into exactly one entry: the first existing record, or a
  // default entry when there is none, marked newer and chosen as index 0. Its package is reloaded
  // after that.
  if (transfers_.FirmwareRestored()) {
    CatalogueResults& results = catalogue_.results();
    FirmwareEntry entry = results.records.firmware.empty() ? FirmwareEntry() : results.records.firmware.front();
    entry.offerRelation = kOfferNewer;
    results.records.firmware.assign(1, entry);
    results.records.firmwareCount = 1;
    results.chosenFirmware = 0;
    transfers_.ReloadFirmwarePackage();
  }
  ui_.setWorkflowState(ui::kStateRetrieving);
  sendCommand(ui::kCommandShowState);
  // The retrieving page stays for 2000 ms, then the restored updates are processed on this thread.
  p_.clock.sleepMs(kRetrievingPauseMs);
  transfers_.ProcessWithUpdates();
}

void Workflow::OfferCleanUp() {
  CatalogueResults& results = catalogue_.results();
  // Each item marked installed leaves the offer; an installed firmware also clears the
  // cross-region option.
  auto& states = results.itemStates;
  if (states[kItemApplication] == ui::kStatusInstalled) results.applicationAvailable = 0;
  if (states[kItemFirmware] == ui::kStatusInstalled) {
    results.firmwareAvailable = 0;
    catalogue_.deviceConfig().crossRegionAvailable = 0;
  }
  if (states[kItemUserManual] == ui::kStatusInstalled) results.manualFound = 0;
  if (states[kItemMediaConverter] == ui::kStatusInstalled) results.records.converter.available = 0;
  // The state moves to no updates only when nothing remains and no check is running, so a check's
  // state is not overwritten.
  if (!results.anythingAvailable() && ui_.workflowState() != ui::kStateChecking) {
    ui_.setWorkflowState(ui::kStateNoUpdates);
  }
}

bool Workflow::startDecideThread() {
  // A second start is refused while the previous thread still runs; a thread that has finished is
  // joined and replaced.
  if (decideThread_) {
    if (running_) return false;
    decideThread_->join();
    decideThread_.reset();
  }
  // Set before the thread starts, so busy() cannot report false between the start and the
  // procedure's first line.
  running_ = true;
  decideThread_ = platform::startThread([this] {
    // An exception ends only the procedure, with a trace; running_ is cleared in every case.
    try {
      DecideWhatToDoFirst();
    } catch (const std::exception& e) {
      trace_.debugTrace("ERROR: %s--%s: %s\n", kUnit, "DecideWhatToDoFirst", e.what());
    } catch (...) {
      trace_.debugTrace("ERROR: %s--%s: unknown exception\n", kUnit, "DecideWhatToDoFirst");
    }
    running_ = false;
  });
  // When no thread could start, running_ is reset so that busy() does not report a thread that
  // never ran.
  if (!decideThread_) running_ = false;
  return decideThread_ != nullptr;
}

void Workflow::abandonThreads() {
  if (decideThread_) {
    // After detach the destructor no longer joins, and busy() still follows running_ until the
    // thread ends.
    decideThread_->detach();
    decideThread_.reset();
  }
}

}  // namespace kelva
