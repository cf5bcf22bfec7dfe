// The update workflow: what the updater does first after start-up (a
// catalogue check, or the continuation of an installation that a self-update
// interrupted), the catalogue check with the presentation of its outcome,
// and the offer clean-up before a new check.
//
// DecideWhatToDoFirst runs on a thread of its own (startDecideThread) and the
// workers run inline on it, so at most one check runs at a time. They reach
// the user interface only through the hidden main window's commands
// (BrowserWindows::sendCommand: 3503 shows the update list, 40010 the page of
// the workflow state), which run on the user-interface thread while the
// worker waits. The exit path abandons the thread (abandonThreads); whoever
// owns this object must then keep it, and what it uses, alive.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "common/util/trace.h"
#include "platform/browser_windows.h"
#include "platform/platform.h"
#include "platform/thread.h"
#include "updater/catalogue/catalogue_worker.h"
#include "common/settings/settings_store.h"
#include "updater/shell/startup.h"
#include "updater/ui/transfer_steps.h"
#include "updater/ui/ui_controller.h"

namespace kelva {

class Workflow {
 public:
  Workflow(platform::Platform& platform, UpdaterState& state, SettingsStore& settings, CatalogueService& catalogue,
           ui::UiController& ui, ui::TransferSteps& transfers, std::function<bool()> internetAvailable);
  ~Workflow();

  // The windows that carry the commands to the user-interface thread; set
  // once they exist, before the first decision.
  void setWindows(platform::BrowserWindows* windows) { windows_ = windows; }

  // Thread procedure; also callable inline (tests).
  void DecideWhatToDoFirst();
  void CheckUpdatesWorker();
  void AfterApplicationUpdateWorker();
  // Before a check now: drops what was installed from the offer.
  void OfferCleanUp();

  // Starts DecideWhatToDoFirst on its own thread; false when it cannot.
  bool startDecideThread();
  // The exit path: the threads still running are left to run on, unwaited.
  void abandonThreads();
  // Whether a DecideWhatToDoFirst thread is still running.
  bool busy() const { return running_; }

  bool autoCheck() const { return autoCheck_; }

 private:
  void sendCommand(int commandId);

  platform::Platform& p_;
  UpdaterState& state_;
  SettingsStore& settings_;
  CatalogueService& catalogue_;
  ui::UiController& ui_;
  ui::TransferSteps& transfers_;
  std::function<bool()> internetAvailable_;
  Trace trace_;
  std::atomic<platform::BrowserWindows*> windows_{nullptr};
  std::atomic<bool> autoCheck_{false};
  std::atomic<bool> afterUpdate_{false};
  std::atomic<bool> running_{false};
  std::unique_ptr<platform::Thread> decideThread_;
};

}  // namespace kelva
