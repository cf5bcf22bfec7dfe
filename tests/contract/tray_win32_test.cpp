// The tray icon of the Windows backend against the shell (Wine's system tray
// under Xvfb): the icon is added and removed, comes back after the taskbar
// is re-created, and the mouse events that open the menu open it with the
// items and check marks given, the chosen command reaching TrayEvents. The
// animation steps through the frames of the common library on its timer.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "contract/contract_env.h"
#include "platform/fake/fake_platform.h"
#include "platform/tray.h"
#include "platform/win32/browser_facts.h"
#include "platform/win32/tray_facts.h"
#include "updater/lang/string_ids.h"

namespace kelva::contract {
namespace {

using platform::MenuItem;
namespace win32 = platform::win32;

class RecordingTrayEvents : public platform::TrayEvents {
 public:
  void onTrayCommand(int commandId) override { commands.push_back(commandId); }
  std::vector<int> commands;
};

MenuItem item(std::uint16_t id, const char16_t* text, std::uint16_t flags = 0) {
  MenuItem m;
  m.id = id;
  m.text = text;
  m.flags = flags;
  return m;
}

std::vector<MenuItem> menu() {
  MenuItem separator;
  separator.separator = true;
  MenuItem languages;
  languages.text = u"Language";
  languages.flags = MenuItem::kPopup;
  languages.children = {item(40011, u"English"), item(40012, u"Fran\u00e7ais")};
  return {item(40005, u"Check for updates &automatically", MenuItem::kChecked), item(40006, u"Check for updates &now"),
          item(40007, u"&Never check for updates"), separator, languages, item(3500, u"&About"),
          item(3501, u"E&xit")};
}

// An icon file of one 16 x 16 image, 32 bits per pixel.
std::vector<std::uint8_t> iconFile() {
  const std::uint32_t imageBytes = 40 + 16 * 16 * 4 + 16 * 4;
  std::vector<std::uint8_t> f = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0};
  auto put32 = [&f](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put32(imageBytes);
  put32(22);
  put32(40);   // header size
  put32(16);   // width
  put32(32);   // height: image and mask
  f.insert(f.end(), {1, 0, 32, 0});
  for (int i = 0; i < 6; ++i) put32(0);
  for (int i = 0; i < 16 * 16; ++i) put32(0xFF2060A0u);
  for (int i = 0; i < 16; ++i) put32(0);
  return f;
}

class TrayWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    tray = platform::createTray(events, debug);
    tray->setFrames({{iconFile(), 150}, {{}, 150}});
    tray->setTooltip(u"\n Kelva Updater \n");
    tray->setMenu(menu());
    ASSERT_TRUE(tray->show()) << debug.text();
  }

  // Sends the mouse event as the shell does while another thread watches
  // for the menu and chooses `chooseId` in it (or closes it).
  bool menuOpensFor(unsigned mouse, unsigned chooseId, std::vector<win32::OpenMenuItem>* seen) {
    std::atomic<bool> opened{false};
    std::thread watcher([&] { opened = win32::chooseFromOpenMenu(chooseId, 5000, seen); });
    EXPECT_TRUE(win32::sendTrayNotification(mouse));
    watcher.join();
    return opened;
  }

  platform::fake::FakeDebugOutput debug;
  RecordingTrayEvents events;
  std::unique_ptr<platform::Tray> tray;
};

TEST_F(TrayWin32, TheIconIsInTheShellUntilRemovedAndComesBackWithANewTaskbar) {
  EXPECT_TRUE(tray->shown());
  EXPECT_TRUE(win32::trayIconInShell());
  // Explorer restarted: the new taskbar lacks the icon until told.
  ASSERT_TRUE(win32::dropTrayIconFromShell());
  ASSERT_FALSE(win32::trayIconInShell());
  ASSERT_TRUE(win32::sendTaskbarCreated());
  EXPECT_TRUE(win32::trayIconInShell());
  EXPECT_TRUE(tray->shown());
  tray->remove();
  EXPECT_FALSE(tray->shown());
  EXPECT_FALSE(win32::trayIconInShell());
}

TEST_F(TrayWin32, PressesOpenTheMenuWithItsCheckMarksAndTheChoiceArrives) {
  constexpr unsigned kLeftDown = 0x0201, kLeftUp = 0x0202, kLeftDouble = 0x0203, kRightDown = 0x0204,
                     kMouseMove = 0x0200;
  struct Case {
    const char* what;
    unsigned mouse;
    bool opens;
    unsigned choose;
  };
  const Case cases[] = {
      {"left press", kLeftDown, true, 40006},
      {"right press", kRightDown, true, 3501},
      {"left double click", kLeftDouble, true, 40007},
      {"left release", kLeftUp, false, 40006},
      {"move", kMouseMove, false, 40006},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events.commands.clear();
    std::vector<win32::OpenMenuItem> seen;
    EXPECT_EQ(menuOpensFor(c.mouse, c.choose, &seen), c.opens);
    if (!c.opens) {
      EXPECT_TRUE(events.commands.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[0].id, 40005u);
    EXPECT_TRUE(seen[0].checked);
    EXPECT_FALSE(seen[2].checked);
    EXPECT_TRUE(seen[3].separator);
    EXPECT_TRUE(seen[4].submenu);
    EXPECT_EQ(seen[6].id, 3501u);
    // The choice comes back as the window's WM_COMMAND, posted when the menu
    // closed: the loop delivers it.
    EXPECT_TRUE(win32::pumpMessagesUntil([&] { return !events.commands.empty(); }, 20000));
    EXPECT_EQ(events.commands, std::vector<int>{static_cast<int>(c.choose)});
  }
  // Check marks as set now.
  ASSERT_TRUE(tray->setChecked(40005, false));
  ASSERT_TRUE(tray->setChecked(40007, true));
  EXPECT_FALSE(tray->setChecked(40099, true));
  std::vector<win32::OpenMenuItem> seen;
  ASSERT_TRUE(menuOpensFor(kRightDown, 0, &seen));
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_FALSE(seen[0].checked);
  EXPECT_TRUE(seen[2].checked);
}

TEST(TrayAnimationWin32, EachTickShowsTheNextFrameOfTheCommonLibraryAndAStillIconStopsIt) {
  auto env = ContractEnv::make(Backend::System);
  ASSERT_NE(env, nullptr);
  auto common = extractProgramLibrary(env->p(), 150, env->path("common.dll"));
  ASSERT_NE(common, nullptr);
  std::vector<platform::TrayFrame> frames;
  for (std::uint16_t id : lang::kTrayFrames) {
    platform::TrayFrame frame;
    ASSERT_TRUE(common->loadIconGroup(id, &frame.icoFile)) << id;
    frame.durationMs = 30;
    frames.push_back(std::move(frame));
  }
  const std::size_t n = frames.size();
  platform::fake::FakeDebugOutput debug;
  RecordingTrayEvents events;
  auto tray = platform::createTray(events, debug);
  tray->setFrames(std::move(frames));
  ASSERT_TRUE(tray->show()) << debug.text();

  // Every tick the timer gives shows the next frame, back to the first after
  // the last; each frame has an icon of its own.
  std::vector<win32::TrayIconFacts> seen;
  ASSERT_TRUE(win32::pumpMessagesUntil(
      [&] {
        win32::TrayIconFacts f;
        if (!win32::trayIconFacts(&f)) return false;
        if (seen.empty() || seen.back().ticks != f.ticks) seen.push_back(f);
        return f.ticks >= n + 3;
      },
      60000));
  std::vector<std::uintptr_t> iconOf(n, 0);
  std::size_t wrapped = 0;
  for (const win32::TrayIconFacts& f : seen) {
    SCOPED_TRACE(f.ticks);
    EXPECT_TRUE(f.shown);
    EXPECT_EQ(f.frame, f.ticks % n);
    ASSERT_NE(f.icon, 0u);
    if (iconOf[f.frame] == 0) iconOf[f.frame] = f.icon;
    EXPECT_EQ(f.icon, iconOf[f.frame]);  // the same frame, the same icon
    if (f.ticks >= n) ++wrapped;
  }
  EXPECT_GT(wrapped, 0u);
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (iconOf[i] == 0) continue;
    ++distinct;
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(iconOf[i], iconOf[j]) << i << " " << j;
  }
  EXPECT_GE(distinct, n - 2);  // a frame or two may have passed between two looks

  // A still icon: shown at once, and the ticks stop (a pending one too).
  std::vector<std::uint8_t> still;
  ASSERT_TRUE(common->loadIconGroup(lang::kTrayFrames[0], &still));
  tray->setFrames({{still, 30}});
  win32::TrayIconFacts before;
  ASSERT_TRUE(win32::trayIconFacts(&before));
  EXPECT_EQ(before.frame, 0u);
  EXPECT_TRUE(before.shown);
  EXPECT_NE(before.icon, 0u);
  // Ten periods of the animation, against the ticks that came every period.
  EXPECT_FALSE(win32::pumpMessagesUntil(
      [&] {
        win32::TrayIconFacts f;
        return win32::trayIconFacts(&f) && (f.ticks != before.ticks || f.icon != before.icon);
      },
      300));
  // Animating again, then taken away: no tick after the removal.
  std::vector<platform::TrayFrame> two = {{still, 30}, {{}, 30}};
  tray->setFrames(std::move(two));
  ASSERT_TRUE(win32::pumpMessagesUntil(
      [&] {
        win32::TrayIconFacts f;
        return win32::trayIconFacts(&f) && f.ticks >= before.ticks + 2;
      },
      20000));
  tray->remove();
  win32::TrayIconFacts removed;
  ASSERT_TRUE(win32::trayIconFacts(&removed));
  EXPECT_FALSE(removed.shown);
  EXPECT_FALSE(win32::pumpMessagesUntil(
      [&] {
        win32::TrayIconFacts f;
        return win32::trayIconFacts(&f) && f.ticks != removed.ticks;
      },
      300));
}

}  // namespace
}  // namespace kelva::contract

#endif  // _WIN32
