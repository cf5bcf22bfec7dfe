// The tray icon and its menu: the animated icon made from the common
// library's frames, the menu of the current language library (resource 143)
// with the check marks of the automatic-checking setting, and what each menu
// command does (check now, automatic checking on and off, the language
// switch, About, Exit).
//
// TrayMenu stands between the browser windows and the user-interface
// controller: the windows' events reach it first, and it passes on to the
// controller every one that is not a tray command. A menu choice goes
// through BrowserWindows::sendCommand, so it runs on the user-interface
// thread whichever thread the tray reported it on; commands that neither the
// tray nor the controller knows show "Option not supported!".
#pragma once

#include <functional>
#include <memory>

#include "common/settings/settings_store.h"
#include "common/util/trace.h"
#include "platform/browser_windows.h"
#include "platform/platform.h"
#include "platform/tray.h"
#include "updater/catalogue/catalogue_worker.h"
#include "updater/lang/language_table.h"
#include "updater/shell/startup.h"
#include "updater/shell/workflow.h"
#include "updater/ui/ui_controller.h"

namespace kelva {

// The menu's command ids.
inline constexpr int kMenuAbout = 3500;
inline constexpr int kMenuExit = 3501;
inline constexpr int kMenuCheckAutomatically = 40005;
inline constexpr int kMenuCheckNow = 40006;
inline constexpr int kMenuNeverCheck = 40007;

// The language submenu: command id and the language it switches to.
struct MenuLanguage {
  int commandId;
  std::uint16_t languageId;
};
inline constexpr MenuLanguage kMenuLanguages[] = {
    {40011, 1033}, {40012, 1036}, {40013, 1041}, {40018, 1034}, {40024, 1040}, {40027, 1031},
};

// The icon's animation: every frame of the common library lasts this long.
inline constexpr std::uint32_t kTrayFrameMs = 150;
// The message box strings.
inline constexpr std::uint16_t kStringNoInternet = 1094;
inline constexpr std::uint16_t kStringNotSupported = 1099;

struct TrayMenuDependencies {
  platform::Platform& platform;
  lang::LanguageLibraries& languages;
  SettingsStore& settings;
  UpdaterState& state;
  ui::UiController& ui;
  Workflow& workflow;
  CatalogueService& catalogue;
  std::function<bool()> internetAvailable;
  std::function<void()> exitPath;  // asks for the exit path
};

class TrayMenu : public platform::BrowserEvents, public platform::TrayEvents {
 public:
  using TrayFactory = std::function<std::unique_ptr<platform::Tray>(platform::TrayEvents&)>;

  explicit TrayMenu(TrayMenuDependencies deps);
  ~TrayMenu() override;
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  // User-interface thread, once the windows exist (`windows` may be null:
  // the commands then run on the reporting thread): makes the icon with
  // `makeTray` (null: no icon, the menu logic still runs), gives it the
  // frames, the tooltip and the menu, and shows it.
  void start(platform::BrowserWindows* windows, const TrayFactory& makeTray);
  // The exit path: takes the icon away.
  void stop();

  // A menu command (or a command sent to the hidden main window), on the
  // user-interface thread.
  void MenuItemClicked(int commandId);

  // BrowserEvents: commands are the tray's; the rest is the controller's.
  void onPageCommand(platform::BrowserWindow window, int command) override { ui_.onPageCommand(window, command); }
  void onCloseRequest(platform::BrowserWindow window) override { ui_.onCloseRequest(window); }
  void onTimer(int timerId) override { ui_.onTimer(timerId); }
  void onCommand(int commandId) override { MenuItemClicked(commandId); }

  // TrayEvents.
  void onTrayCommand(int commandId) override;

  platform::Tray* tray() { return tray_.get(); }

 private:
  void loadMenu();
  void setCheckMarks(bool automatic);
  void checkAutomatically();
  void neverCheck();
  void checkNow();
  void switchLanguage(std::uint16_t languageId);
  void showBox(std::uint16_t stringId);

  platform::Platform& p_;
  lang::LanguageLibraries& languages_;
  SettingsStore& settings_;
  UpdaterState& state_;
  ui::UiController& ui_;
  Workflow& workflow_;
  CatalogueService& catalogue_;
  std::function<bool()> internetAvailable_;
  std::function<void()> exitPath_;
  Trace trace_;
  platform::BrowserWindows* windows_ = nullptr;
  std::unique_ptr<platform::Tray> tray_;
  // The setting as last read ("CheckForUpdatesAuto"; 1 is automatic).
  std::uint32_t autoCheck_ = 0;
};

}  // namespace kelva
