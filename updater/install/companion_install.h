// Installation of the two items that stay on the PC: the user manual and the
// media converter. Their files are already in the application folder when
// this runs (the downloads put them there); installing them means a shortcut
// in the Start menu's "Dorvane\Kelva Updater" folder (shell links on
// Windows, desktop entries on Linux) and, for the converter, recording its
// version number in the settings ("Version").
//
// A shortcut is made in the user's Recent folder first and then copied into
// the Start-menu folder, so that a half-written link never appears there.
// Each operation reports through its item state (9 failed, 10 installed)
// and signals its completion event ("UpgradeUM", "UpgradeSMC") once, on the
// calling thread.
//
// The names of the shortcuts come from the catalogue (the manual's
// publisher, the converter's version): a name that is not one plain file
// name is refused (state 9), so that it cannot place a link outside the
// Start-menu folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/settings/settings_store.h"
#include "common/util/shell_folders.h"
#include "common/util/trace.h"
#include "platform/platform.h"
#include "updater/catalogue/update_selection.h"
#include "updater/install/install_state.h"
#include "updater/shell/startup.h"

namespace kelva::install {

// Source unit of the install stage's trace lines.
inline constexpr char kUnitUpdate[] = "URLUpdate";

// The folder below the Start menu's Programs folder, and the fixed names.
inline constexpr char kMakerFolder[] = "Dorvane";
inline constexpr char kProductFolder[] = "Kelva Updater";
inline constexpr char kManualDescription[] = "User Manual";
inline constexpr char kConverterLinkName[] = "Media Converter";
inline constexpr char kConverterDescription[] = "Media Converter";

// Whether `name` can be used as one file name inside a folder on every
// system: not empty, no separators, no drive or stream colon, none of the
// characters Windows refuses, no control characters, not "." or "..", no
// trailing point or blank, and not a device name (CON, NUL, COM1, ...).
bool IsPlainFileName(std::string_view name);

// Whether `path` names an entry directly inside `folder` (which ends with a
// separator) by a plain file name.
bool IsPlainChildOf(std::string_view folder, std::string_view path);
// <folder> with one path separator at its end ("\\" added where it has none).
std::string WithTrailingSeparator(std::string folder);

struct CompanionDependencies {
  platform::Platform& platform;
  SettingsStore& settings;
  InstallState& install;
  CatalogueResults& results;
  UpdaterState& state;  // the completion events
  // The progress display (UiController::ShowProgress); may be empty.
  std::function<void(int percent, int item)> showProgress;
};

class CompanionInstall {
 public:
  explicit CompanionInstall(CompanionDependencies deps);

  // The user manual's Start-menu shortcut (progress code 9, a 200 ms pause
  // after each step). An existing manual that the download replaced keeps
  // the shortcut it has.
  void URLUpdateUserManual();
  // The media converter's Start-menu shortcut, named after its version, and
  // the "Version" setting (progress code 10). A shortcut already there (the
  // same version installed before) is left as it is.
  void URLUpdateSMC();

  // The Start-menu folder "...\Dorvane\Kelva Updater" with a trailing "\",
  // as the shortcuts use it; empty when the Programs folder is unknown.
  std::string StartMenuFolder();

 private:
  struct Item;
  void install(const Item& item);
  void progress(const Item& item, int percent);
  void finish(const Item& item, int state);
  bool makeFolder(const std::string& path);

  platform::Platform& p_;
  SettingsStore& settings_;
  InstallState& install_;
  CatalogueResults& results_;
  UpdaterState& state_;
  std::function<void(int, int)> showProgress_;
  ShellFolders folders_;
  Trace trace_;
};

}  // namespace kelva::install
