// The tray icon and its menu on the fakes: what the icon is made of at
// start, and what each menu command does to the setting, the check marks,
// the pages and the check, through the session's own wiring (the fake
// tray's choice goes through the windows' sendCommand to the menu).
#include "updater/shell/tray_menu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/fake/fake_tray.h"
#include "tests/unit/updater/ui/ui_test_support.h"
#include "updater/shell/updater_session.h"

namespace kelva {
namespace {

using namespace testing_ui;
using namespace testing_catalogue;
using platform::BrowserWindow;
using platform::MenuItem;
using platform::fake::FakeBrowserWindows;
using platform::fake::FakeTray;

MenuItem item(std::uint16_t id, std::u16string text) {
  MenuItem m;
  m.id = id;
  m.text = std::move(text);
  return m;
}

// Menu 143 as every library has it, its texts marked with the language.
std::vector<MenuItem> trayMenu(const std::string& language) {
  const std::u16string l = u16(language + ":");
  MenuItem separator;
  separator.separator = true;
  MenuItem languages;
  languages.text = l + u"Language";
  languages.flags = MenuItem::kPopup;
  for (std::uint16_t id : {40011, 40018, 40012, 40024, 40027, 40013}) {
    languages.children.push_back(item(id, l + u16(std::to_string(id))));
  }
  MenuItem popup;
  popup.text = u"Tray";
  popup.flags = MenuItem::kPopup;
  popup.children = {item(40005, l + u"auto"), item(40006, l + u"now"), item(40007, l + u"never"), separator,
                    languages, item(3500, l + u"About"), item(3501, l + u"Exit")};
  return {popup};
}

// The icon group `id` as the common library gives it.
std::vector<std::uint8_t> icon(std::uint16_t id) { return {0, 0, 1, 0, static_cast<std::uint8_t>(id & 0xFF)}; }

class TrayMenuTest : public ::testing::Test, public UiPlatform {
 protected:
  TrayMenuTest() : net(fake.fs) {
    state.listMode = true;
    for (int i = 0; i < kWorkflowEventCount; ++i) {
      state.events[i] = fake.sync.createNamedEvent(kWorkflowEventNames[i], false, false, nullptr);
    }
    net.available = {{"http://dl/fw", true}, {"http://dl/7z", true}};
    for (auto& [bytes, data] : fake.resources.libraries) {
      const std::string name = bytes.substr(bytes.find(':') + 1);
      if (name == "common") {
        for (std::uint16_t id : lang::kIconGroups) {
          if (id != kMissingFrame) data.iconGroups[id] = icon(id);
        }
      } else {
        data.menus[lang::kTrayMenu] = trayMenu(name);
      }
    }
    // Loaded again with the menus and the icons.
    EXPECT_TRUE(languages.ExtractLibraries());
  }

  void setAutoCheck(std::uint32_t value) {
    EXPECT_EQ(store.RegSetDWORDKeyWithValue(settings::kCheckForUpdatesAuto, value), 0u);
  }
  std::uint32_t autoCheck() { return store.RegGetDWORDValueFromKey(settings::kSettingsKey, settings::kCheckForUpdatesAuto); }

  // Start-up steps 11-16 with the fake windows and the fake tray, and the
  // first decision, to its end.
  void start(const std::vector<Entry>& entries) {
    fake.fs.addFile(std::string(kTemp) + "Lista.txt", contentList(entries));
    session = std::make_unique<UpdaterSession>(
        fake.platform(), build, languages, store, state, "1.602", &net,
        [this](platform::BrowserEvents& events) {
          auto w = std::make_unique<FakeBrowserWindows>(events);
          windows = w.get();
          return w;
        },
        [this] { return internet; });
    session->prepare();
    session->useTray([this](platform::TrayEvents& events) {
      auto t = std::make_unique<FakeTray>(events);
      tray = t.get();
      return t;
    });
    session->startWork();
    ASSERT_NE(tray, nullptr);
    ASSERT_TRUE(decisionEnds());
  }

  bool decisionEnds() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (session->workflow().busy() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return !session->workflow().busy();
  }

  int traced(const std::string& line) {
    int n = 0;
    for (const std::string& l : fake.debug.lines()) n += l == line ? 1 : 0;
    return n;
  }

  bool checked(int id) {
    std::vector<MenuItem> menu = tray->menu();
    const MenuItem* it = platform::findMenuItem(menu, id);
    EXPECT_NE(it, nullptr) << id;
    return it != nullptr && it->checked();
  }

  static constexpr std::uint16_t kMissingFrame = 354;
  FakeNet net;
  bool internet = true;
  std::unique_ptr<UpdaterSession> session;
  FakeBrowserWindows* windows = nullptr;
  FakeTray* tray = nullptr;
};

TEST_F(TrayMenuTest, TheIconAnimatesTheCommonLibrarysFramesWithTheTooltipAndTheMenu) {
  setAutoCheck(1);
  start({firmware("E", "1.00.03", "http://dl/fw"), sevenZip("http://dl/7z")});
  EXPECT_TRUE(tray->shown());
  ASSERT_EQ(tray->frames.size(), std::size(lang::kTrayFrames));
  for (std::size_t i = 0; i < tray->frames.size(); ++i) {
    const std::uint16_t id = lang::kTrayFrames[i];
    SCOPED_TRACE(id);
    EXPECT_EQ(tray->frames[i].durationMs, 150u);
    // The frame the library lacks stays without an icon.
    EXPECT_EQ(tray->frames[i].icoFile, id == kMissingFrame ? std::vector<std::uint8_t>() : icon(id));
  }
  EXPECT_TRUE(fake.debug.contains("TrayIcon--SS_TrayIcon: icon 354 missing\n"));
  EXPECT_EQ(tray->tooltip, u"english:1101");
  // The first popup's items, the check marks from the setting.
  std::vector<MenuItem> menu = tray->menu();
  ASSERT_EQ(menu.size(), 7u);
  EXPECT_EQ(menu[0].text, u"english:auto");
  EXPECT_EQ(menu[4].children.size(), 6u);
  EXPECT_TRUE(checked(kMenuCheckAutomatically));
  EXPECT_FALSE(checked(kMenuNeverCheck));
  // The exit path takes the icon away.
  session->finishWork();
  EXPECT_FALSE(tray->shown());
}

TEST_F(TrayMenuTest, AutomaticCheckingOnAndOff) {
  struct Case {
    const char* what;
    std::uint32_t setting;
    int command;
    std::uint32_t settingAfter;
    bool autoMarkAfter;
    bool marksChanged;
  };
  const Case cases[] = {
      {"on when off", 0, kMenuCheckAutomatically, 1, true, true},
      {"on when on", 1, kMenuCheckAutomatically, 1, true, false},
      {"never when on", 1, kMenuNeverCheck, 0, false, true},
      {"never when off", 0, kMenuNeverCheck, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setAutoCheck(c.setting);
    tray = nullptr;
    start({firmware("E", "1.00.03", "http://dl/fw"), sevenZip("http://dl/7z")});
    EXPECT_EQ(checked(kMenuCheckAutomatically), c.setting == 1);
    session->ui().flags().cancelLayer = true;
    tray->calls.clear();
    ASSERT_TRUE(tray->choose(c.command));
    EXPECT_EQ(autoCheck(), c.settingAfter);
    EXPECT_EQ(checked(kMenuCheckAutomatically), c.autoMarkAfter);
    EXPECT_EQ(checked(kMenuNeverCheck), !c.autoMarkAfter);
    EXPECT_EQ(!tray->calls.empty(), c.marksChanged);
    // Automatic checking withdraws the cancel question; never checking does not.
    EXPECT_EQ(session->ui().flags().cancelLayer.load(), c.command != kMenuCheckAutomatically);
    EXPECT_TRUE(fake.shell.boxes().empty());
    session.reset();
  }
}

TEST_F(TrayMenuTest, CheckNowWithoutInternetShowsTheMessageAndNothingElse) {
  start({firmware("E", "1.00.03", "http://dl/fw"), sevenZip("http://dl/7z")});
  ASSERT_EQ(session->ui().workflowState(), ui::kStateNoUpdates);
  internet = false;
  windows->clearCalls();
  session->ui().flags().cancelLayer = true;
  ASSERT_TRUE(tray->choose(kMenuCheckNow));
  ASSERT_EQ(fake.shell.boxes().size(), 1u);
  EXPECT_EQ(fake.shell.boxes()[0].text, "english:1094");
  EXPECT_EQ(fake.shell.boxes()[0].caption, "english:1075");
  EXPECT_EQ(fake.shell.boxes()[0].style, platform::kMbIconError);
  EXPECT_FALSE(session->ui().flags().cancelLayer.load());
  EXPECT_EQ(session->ui().workflowState(), ui::kStateNoUpdates);
  // The choice went to the user-interface thread as the window's command,
  // and nothing else reached the windows.
  EXPECT_EQ(windows->calls(), std::vector<std::string>{"command 40006"});
  EXPECT_FALSE(session->workflow().busy());
}

TEST_F(TrayMenuTest, CheckNowAfterACheckThatFoundNothingChecksAgain) {
  start({firmware("E", "1.00.03", "http://dl/fw"), sevenZip("http://dl/7z")});
  ASSERT_EQ(session->ui().workflowState(), ui::kStateNoUpdates);
  ASSERT_EQ(traced("TrayIcon--DecideWhatToDoFirst: Start Auto Check\n"), 1);
  ASSERT_TRUE(tray->choose(kMenuCheckNow));
  ASSERT_TRUE(decisionEnds());
  EXPECT_EQ(traced("TrayIcon--DecideWhatToDoFirst: Start Auto Check\n"), 2);
  // The checking page came up in the window.
  EXPECT_TRUE(windows->shown(BrowserWindow::Main));
  EXPECT_TRUE(fake.shell.boxes().empty());
}

TEST_F(TrayMenuTest, CheckNowWithAnOfferShowsItsPageWithoutCheckingAgain) {
  setAutoCheck(0);
  start({firmware("E", "1.03.00", "http://dl/fw"), sevenZip("http://dl/7z")});
  ASSERT_EQ(session->ui().workflowState(), ui::kStateList);
  ASSERT_FALSE(windows->shown(BrowserWindow::Main));
  ASSERT_TRUE(tray->choose(kMenuCheckNow));
  EXPECT_FALSE(session->workflow().busy());
  EXPECT_EQ(traced("TrayIcon--DecideWhatToDoFirst: Start Auto Check\n"), 1);
  EXPECT_EQ(session->ui().workflowState(), ui::kStateList);
  EXPECT_TRUE(windows->shown(BrowserWindow::Main));
  EXPECT_NE(page("iframe.htm").find("english:4004"), std::string::npos);
}

TEST_F(TrayMenuTest, ALanguageSwitchReloadsTheMenuAndThePageAndKeepsTheTooltip) {
  struct Case {
    int command;
    std::uint16_t language;
    const char* library;
  };
  for (const Case& c : {Case{40012, 1036, "french"}, Case{40027, 1031, "german"}, Case{40011, 1033, "english"}}) {
    SCOPED_TRACE(c.library);
    setAutoCheck(0);
    tray = nullptr;
    start({firmware("E", "1.03.00", "http://dl/fw"), sevenZip("http://dl/7z")});
    // Open the window so that its page follows the language.
    session->ui().SetState(session->ui().workflowState());
    ASSERT_TRUE(state.windowShown);
    setAutoCheck(1);
    ASSERT_TRUE(tray->choose(c.command));
    EXPECT_EQ(store.RegGetDWORDValueFromKey(settings::kSettingsKey, settings::kCurrentLanguage), c.language);
    std::vector<MenuItem> menu = tray->menu();
    ASSERT_FALSE(menu.empty());
    EXPECT_EQ(menu[0].text, u16(std::string(c.library) + ":auto"));
    // The marks come from the setting as it is now.
    EXPECT_TRUE(checked(kMenuCheckAutomatically));
    EXPECT_FALSE(checked(kMenuNeverCheck));
    EXPECT_NE(page("tmp.htm").find(std::string(c.library) + ":4007"), std::string::npos);
    EXPECT_EQ(tray->tooltip, u"english:1101");
    // Back to English for the next case.
    languages.SwitchLanguage(1033);
    session.reset();
  }
}

TEST_F(TrayMenuTest, AboutExitAndUnknownCommands) {
  start({firmware("E", "1.00.03", "http://dl/fw"), sevenZip("http://dl/7z")});
  // The session's own menu: About opens the About window.
  windows->clearCalls();
  ASSERT_TRUE(tray->choose(kMenuAbout));
  EXPECT_TRUE(windows->shown(BrowserWindow::About));
  EXPECT_NE(page("tmp.htm").find("english:"), std::string::npos);
  // A menu item the program does not know shows "Option not supported!".
  session->trayMenu().MenuItemClicked(40099);
  ASSERT_EQ(fake.shell.boxes().size(), 1u);
  EXPECT_EQ(fake.shell.boxes()[0].text, "english:1099");

  // Exit runs the exit path given to the menu, once.
  int exits = 0;
  TrayMenu menu(TrayMenuDependencies{fake.platform(), languages, store, state, session->ui(), session->workflow(),
                                     session->catalogue(), [] { return true; }, [&exits] { ++exits; }});
  FakeTray* own = nullptr;
  menu.start(nullptr, [&own](platform::TrayEvents& events) {
    auto t = std::make_unique<FakeTray>(events);
    own = t.get();
    return t;
  });
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(exits, 0);
  ASSERT_TRUE(own->choose(kMenuExit));
  EXPECT_EQ(exits, 1);
  // An item that the menu does not have cannot be chosen.
  EXPECT_FALSE(own->choose(40099));
  EXPECT_EQ(fake.shell.boxes().size(), 1u);
}

TEST_F(TrayMenuTest, ALibraryWithoutTheMenuLeavesTheIconWithoutAMenu) {
  for (auto& [bytes, data] : fake.resources.libraries) data.menus.clear();
  ASSERT_TRUE(languages.ExtractLibraries());
  start({firmware("E", "1.00.03", "http://dl/fw"), sevenZip("http://dl/7z")});
  EXPECT_TRUE(tray->shown());
  EXPECT_TRUE(tray->menu().empty());
  EXPECT_EQ(tray->frames.size(), std::size(lang::kTrayFrames));
  EXPECT_TRUE(fake.debug.contains("TrayIcon--WindowFunc: no tray menu\n"));
}

}  // namespace
}  // namespace kelva
