/*
 * Runs the updater's tray icon. start() gets the tray from a factory, fills its animation from the
 * common library's icon groups, loads the menu from the current language library and sets the
 * check marks from the stored automatic-check setting. Clicks arrive through onTrayCommand, which
 * hands them to the user-interface thread when browser windows are known. They land in
 * MenuItemClicked, which dispatches to the about box, the exit path, the two check settings, an
 * update check, user-interface commands or a language switch. autoCheck_ mirrors the stored
 * setting and is reread before each change. The destructor calls stop(), which removes the icon.
 */
#include "updater/shell/tray_menu.h"

#include "platform/utf8.h"
#include "updater/lang/string_ids.h"

namespace kelva {

namespace {
constexpr char kUnit[] = "TrayIcon";
}  // namespace

TrayMenu::TrayMenu(TrayMenuDependencies d)
    : p_(d.platform),
      languages_(d.languages),
      settings_(d.settings),
      state_(d.state),
      ui_(d.ui),
      workflow_(d.workflow),
      catalogue_(d.catalogue),
      internetAvailable_(std::move(d.internetAvailable)),
      exitPath_(std::move(d.exitPath)),
      trace_(d.platform.debug) {}

TrayMenu::~TrayMenu() { stop(); }

void TrayMenu::start(platform::BrowserWindows* windows, const TrayFactory& makeTray) {
  windows_ = windows;
  if (makeTray) tray_ = makeTray(*this);
  // Without a factory, or when it returns no tray, start ends here and every later tray call is
  // skipped.
  if (!tray_) return;
  std::vector<platform::TrayFrame> frames;
  platform::ResourceLibrary* common = languages_.commonLibrary();
  // The 14 frames play in the order of kTrayFrames, each lasting kTrayFrameMs. A missing icon
  // keeps its slot, so the timing does not change.
  for (std::uint16_t id : lang::kTrayFrames) {
    platform::TrayFrame frame;
    frame.durationMs = kTrayFrameMs;
    // A frame the common library lacks stays without an icon.
    if (common == nullptr || !common->loadIconGroup(id, &frame.icoFile)) {
      trace_.debugTrace("%s--%s: icon %u missing\n", kUnit, "SS_TrayIcon", static_cast<unsigned>(id));
      frame.icoFile.clear();
    }
    frames.push_back(std::move(frame));
  }
  tray_->setFrames(std::move(frames));
  tray_->setTooltip(languages_.table().String(lang::kTooltip));
  loadMenu();
  autoCheck_ = settings_.RegGetDWORDValueFromKey(settings::kSettingsKey, settings::kCheckForUpdatesAuto);
  // Only a stored 1 marks "check automatically"; any other value, such as 0 or 2, marks "never
  // check".
  setCheckMarks(autoCheck_ == 1);
  if (!tray_->show()) trace_.debugTrace("%s--%s: the icon was not added\n", kUnit, "SS_TrayIcon");
}

void TrayMenu::stop() {
  if (tray_) tray_->remove();
}

void TrayMenu::loadMenu() {
  if (!tray_) return;
  std::vector<platform::MenuItem> items;
  platform::ResourceLibrary* library = languages_.table().library();
  std::vector<platform::MenuItem> resource;
  // The first popup of menu 143; a library without it leaves the tray
  // without a menu (the icon still animates).
  if (library != nullptr && library->loadMenu(lang::kTrayMenu, &resource)) {
    for (platform::MenuItem& item : resource) {
      // Only the children of the first popup become the tray menu; items outside a popup are
      // ignored.
      if (item.popup()) {
        items = std::move(item.children);
        break;
      }
    }
  }
  if (items.empty()) trace_.debugTrace("%s--%s: no tray menu\n", kUnit, "WindowFunc");
  tray_->setMenu(std::move(items));
}

void TrayMenu::setCheckMarks(bool automatic) {
  if (!tray_) return;
  tray_->setChecked(kMenuCheckAutomatically, automatic);
  tray_->setChecked(kMenuNeverCheck, !automatic);
}

void TrayMenu::onTrayCommand(int commandId) {
  // Onto the user-interface thread (at once when this is that thread).
  if (windows_ != nullptr && windows_->sendCommand(commandId)) return;
  if (windows_ == nullptr) MenuItemClicked(commandId);
}

void TrayMenu::MenuItemClicked(int commandId) {
  switch (commandId) {
    case kMenuAbout:
      ui_.ShowAbout();
      return;
    case kMenuExit:
      if (exitPath_) exitPath_();
      return;
    case kMenuCheckAutomatically:
      checkAutomatically();
      return;
    case kMenuNeverCheck:
      neverCheck();
      return;
    case kMenuCheckNow:
      checkNow();
      return;
    case ui::kCommandShowUpdateList:
    case ui::kCommandShowState:
    case ui::kCommandShowInstallList:
      ui_.onCommand(commandId);
      return;
    default:
      break;
  }
  // Ids outside the fixed commands are looked up as language commands; any other id shows the
  // not-supported box.
  for (const MenuLanguage& language : kMenuLanguages) {
    if (language.commandId == commandId) {
      switchLanguage(language.languageId);
      return;
    }
  }
  showBox(kStringNotSupported);
}

void TrayMenu::checkAutomatically() {
  ui_.flags().cancelLayer = false;
  autoCheck_ = settings_.RegGetDWORDValueFromKey(settings::kSettingsKey, settings::kCheckForUpdatesAuto);
  // Only a stored 0 is changed. A stored 1 needs nothing, and any other value leaves both the
  // setting and the marks as they are.
  if (autoCheck_ == 0) {
    setCheckMarks(true);
    settings_.RegSetDWORDKeyWithValue(settings::kCheckForUpdatesAuto, 1);
    autoCheck_ = 1;
  }
}

void TrayMenu::neverCheck() {
  autoCheck_ = settings_.RegGetDWORDValueFromKey(settings::kSettingsKey, settings::kCheckForUpdatesAuto);
  // Mirror of checkAutomatically: only a stored 1 is turned into 0.
  if (autoCheck_ == 1) {
    setCheckMarks(false);
    settings_.RegSetDWORDKeyWithValue(settings::kCheckForUpdatesAuto, 0);
    autoCheck_ = 0;
  }
}

void TrayMenu::checkNow() {
  ui_.flags().cancelLayer = false;
  // An empty internetAvailable function counts as no connection.
  if (!internetAvailable_ || !internetAvailable_()) {
    showBox(kStringNoInternet);
    return;
  }
  // A pending error is shown first, before the clean-up offer.
  if (state_.errorCode != kErrorNone) {
    ui_.setWorkflowState(ui::kStateError);
    ui_.SetState(ui::kStateError);
  }
  workflow_.OfferCleanUp();
  // Only a check that found nothing starts again: the loaded catalogue is cleared so that the
  // decide thread asks the servers anew. Any other state is simply shown again.
  if (ui_.workflowState() == ui::kStateNoUpdates) {
    // The last check found nothing: ask the servers again.
    catalogue_.session().clearLoaded();
    ui_.setWorkflowState(ui::kStateChecking);
    if (!workflow_.startDecideThread()) {
      trace_.debugTrace("%s--%s: DecideWhatToDoFirst cannot start\n", kUnit, "MenuItemClicked");
    }
    ui_.SetState(ui::kStateChecking);
  } else {
    ui_.SetState(ui_.workflowState());
  }
}

void TrayMenu::switchLanguage(std::uint16_t languageId) {
  languages_.SwitchLanguage(languageId);
  // The menu is reloaded because its texts come from the language library, and the marks are then
  // set again on the new items.
  loadMenu();
  autoCheck_ = settings_.RegGetDWORDValueFromKey(settings::kSettingsKey, settings::kCheckForUpdatesAuto);
  setCheckMarks(autoCheck_ == 1);
  // 1 when the new language has a region configuration, otherwise 0.
  catalogue_.deviceConfig().crossRegionAvailable =
      catalogue_.deviceConfiguration().GetRegionConfig(languages_.table().currentLanguageId()) ? 1 : 0;
  // The pages are redrawn only once the window has been shown.
  if (state_.windowShown) ui_.SetState(ui_.workflowState());
}

void TrayMenu::showBox(std::uint16_t stringId) {
  const lang::LanguageTable& table = languages_.table();
  p_.shell.messageBox(platform::utf8::fromUtf16(table.String(stringId), nullptr),
                      platform::utf8::fromUtf16(table.String(lang::kCaption), nullptr),
                      platform::kMbOk | platform::kMbIconError);
}

}  // namespace kelva
