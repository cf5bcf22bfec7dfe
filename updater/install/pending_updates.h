// The items still to install while the updater replaces itself: saved to the
// settings key before the hand-over to the dispatcher, read back (and
// deleted) by the new updater, which then installs them as if it had
// downloaded them itself.
//
// The set is all or nothing. Saving first removes any earlier set and writes
// "Lista_Path" (the path of a temporary copy of the content list) last, so a
// set without it was never finished: the restore drops it. A failed save
// removes what it wrote. The restore reads and checks the whole set first
// (the content list copy, the manual and converter files, the package work
// folder) and only then fills the updater's state; a set that does not match
// what is on disk is dropped with a trace line. Every restore ends by
// deleting the values, so an interruption before that leaves the whole set
// and one after it leaves none; the content list copy goes with them.
//
// Threads: saving runs on the install stage's thread, restoring on the
// start-up decision thread before any worker that reads the restored values.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/settings/settings_store.h"
#include "common/util/temp_file_names.h"
#include "common/util/trace.h"
#include "platform/platform.h"
#include "updater/catalogue/update_selection.h"
#include "updater/install/install_state.h"
#include "updater/shell/startup.h"
#include "updater/ui/ui_controller.h"

namespace kelva::install {

struct PendingUpdatesDependencies {
  platform::Platform& platform;
  SettingsStore& settings;
  TempFileNames& tempNames;
  UpdaterState& state;  // the target region
  CatalogueResults& results;
  InstallState& install;
  ui::UiFlags& flags;  // converter selection, the cancel flags
  // UiController::ShowProgress; may be empty.
  std::function<void(int percent, int item)> showProgress;
  // The manual entry the user chose (UiController::manualChosen); empty or
  // out of range: entry 0.
  std::function<int()> chosenManual;
  // The content list text as received from the catalogue.
  std::function<std::string()> contentList;
  // Makes a restored content list the one of this run (it then counts as
  // already fetched).
  std::function<void(std::string text)> restoreContentList;
};

class PendingUpdates {
 public:
  static constexpr std::uint32_t kStepPauseMs = 200;
  static constexpr std::uint32_t kFinalPauseMs = 2000;

  explicit PendingUpdates(PendingUpdatesDependencies deps);

  // 0 when the whole set is saved; otherwise non-zero, and nothing of the
  // set is left in the settings key.
  int SavePendingUpdates();
  // 1 when a complete set that matches the disk was restored (the content
  // list alone counts), else 0. Deletes the values in every case.
  int RestorePendingUpdates();
  // Deletes the thirteen values; missing ones are skipped.
  void ClearPendingUpdates();

  // What the last restore brought back for the firmware: whether it did, and
  // the entry's size and date for the reload of the package.
  bool firmwareRestored() const { return firmwareRestored_; }
  const std::string& firmwareSize() const { return firmwareSize_; }
  const std::string& firmwareDate() const { return firmwareDate_; }

 private:
  void progress(int percent, std::uint32_t pauseMs = kStepPauseMs);
  int write(const char* name, const std::string& text);
  std::string read(const char* name);
  bool isFile(const std::string& path);
  bool isFolder(const std::string& path);
  // Drops the set read so far: trace line, values deleted, result 0.
  int drop(const char* why, const std::string& detail);

  platform::Platform& p_;
  SettingsStore& settings_;
  TempFileNames& tempNames_;
  UpdaterState& state_;
  CatalogueResults& results_;
  InstallState& install_;
  ui::UiFlags& flags_;
  std::function<void(int, int)> showProgress_;
  std::function<int()> chosenManual_;
  std::function<std::string()> contentList_;
  std::function<void(std::string)> restoreContentList_;
  Trace trace_;

  bool firmwareRestored_ = false;
  std::string firmwareSize_;
  std::string firmwareDate_;
};

// Whether any of the thirteen values is in the settings key.
bool PendingUpdatesLeft(platform::Registry& registry);
// Deletes the thirteen values, in their fixed order; missing ones are skipped.
void ClearPendingUpdates(SettingsStore& settings);
// Removes a set that no hand-over took up (the updater or the dispatcher
// ended between the save and the new updater's start): the content list copy,
// the new program waiting beside the updater ("KelvaUpdater.tmp", which the
// next download makes afresh, with its detached signature where there is
// one) and the values.
void DiscardStalePendingSet(platform::Platform& platform, SettingsStore& settings);

}  // namespace kelva::install
