// The install stage that follows the downloads: ProcessWithUpdates marks the
// downloaded items ready and DoAllUpdates installs them one after the other
// in a fixed order: the application (whose new program must pass the
// signature check; it then saves the other items and hands over to the
// dispatcher, ending this run's installation), else the user
// manual, the media converter and the firmware; then the summary page.
//
// Runs on the thread that calls ProcessWithUpdates (the download starter or
// the after-self-update worker). The manual and the converter are installed
// on that thread too (CompanionInstall); the firmware installation runs on a
// thread of its own, started through the startFirmwareUpgrade hook, and
// reports through the firmware item state and the "UpgradeFirm" event.
//
// Pages are built on the user-interface thread only: the stage reaches it
// through the InstallView hooks, which the program wires to the hidden main
// window's commands. Every wait on another thread ends: the firmware wait
// checks a stop flag (RequestStop, from the exit path) between slices.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "common/util/trace.h"
#include "platform/platform.h"
#include "updater/catalogue/update_selection.h"
#include "updater/install/companion_install.h"
#include "updater/install/install_state.h"
#include "updater/shell/startup.h"
#include "updater/ui/ui_controller.h"

namespace kelva::install {

// The unscrambled new updater in the application folder, which the
// dispatcher puts in place.
inline constexpr char kNewProgramName[] = "KelvaUpdater.tmp";

// Error code of a failed save of the pending items before a self-update.
inline constexpr int kErrorSavePending = 1002;

// What the stage asks of the user interface. Any member may be empty.
struct InstallView {
  // Sets the workflow state (no page is shown).
  std::function<void(int state)> setWorkflowState;
  // Shows the page of the current workflow state (SetState on the
  // user-interface thread: command 40010); with a non-zero error code the
  // error page.
  std::function<void()> showStatePage;
  // Builds the update list of the installation (page 6) into the list frame
  // and shows the main page (command kCommandShowInstallList).
  std::function<void()> showInstallList;
  // UiController::ShowProgress, from any thread.
  std::function<void(int percent, int item)> showProgress;
};

// Calls into the other parts of the installation.
struct InstallHooks {
  // Self-update: writes the items still to install to the settings; 0 on
  // success. On failure it leaves nothing half-saved behind.
  std::function<int()> savePendingUpdates;
  // Self-update: tells the dispatcher that the new updater is ready.
  std::function<void()> announceNewApplication;
  // Starts the firmware installation on its own thread; it sets the firmware
  // item state (9 or 10) and signals "UpgradeFirm".
  std::function<void()> startFirmwareUpgrade;
};

struct SequenceDependencies {
  platform::Platform& platform;
  UpdaterState& state;  // error code, events, the player, the dispatcher link
  CatalogueResults& results;
  InstallState& install;
  ui::UiFlags& flags;  // converter selection, the three cancel flags
  CompanionInstall& companions;
  InstallView view;
  InstallHooks hooks;
};

class InstallSequence {
 public:
  // The firmware wait looks at the stop flag this often.
  static constexpr std::uint32_t kStopCheckMs = 250;
  // The manual and converter events are set before they are waited for; a
  // missing signal is not waited for longer than this.
  static constexpr std::uint32_t kSignalledWaitMs = 5000;

  explicit InstallSequence(SequenceDependencies deps);

  // The whole install stage, on the calling thread.
  void ProcessWithUpdates();
  // Installs what is ready, in order; called by ProcessWithUpdates.
  void DoAllUpdates();

  // The exit path: a stage waiting for the firmware installation stops
  // waiting and ends without showing the summary.
  void RequestStop() { stop_ = true; }

 private:
  bool firmwareOffered() const;
  bool manualOffered() const;
  bool converterOffered() const;
  // Whether the downloaded new updater may be handed over (its signature);
  // a refused one is deleted and the application item fails.
  bool newProgramAccepted();
  // Waits for a workflow event; false when stopped or not signalled in time.
  bool waitFor(WorkflowEvent event, const char* waitLine, std::uint32_t limitMs);
  // False when the stage must end here (no room on the player, or stopped).
  bool installFirmware();
  void deleteDownload(const std::string& path, const std::string& folder);

  platform::Platform& p_;
  UpdaterState& state_;
  CatalogueResults& results_;
  InstallState& install_;
  ui::UiFlags& flags_;
  CompanionInstall& companions_;
  InstallView view_;
  InstallHooks hooks_;
  Trace trace_;
  std::atomic<bool> stop_{false};
};

}  // namespace kelva::install
