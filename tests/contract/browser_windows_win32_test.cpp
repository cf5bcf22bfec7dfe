// The browser windows of the Windows backend, as the system sees them: both
// windows made with their classes, styles, titles and sizes, hidden and
// topmost at the bottom right of the work area, with a browser embedded in
// place; the host object's "app:" translation posting the page command to
// its window; page commands, close requests, sent commands and timers
// reaching BrowserEvents on this (the user-interface) thread; pages and
// fades. Under Wine the WebBrowser control renders nothing (no HTML engine)
// but it is created and activated in place. The main window's class
// carries icon 343 of the common library. When OLE cannot start, or the
// browser's library cannot be loaded, no window is made, the codes say why,
// and the rest (commands, timers) carries on without pages.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "contract/contract_env.h"
#include "platform/browser_windows.h"
#include "platform/testsupport/child_process.h"
#include "platform/win32/browser_facts.h"

namespace kelva::contract {
namespace {

using platform::BrowserWindow;
namespace win32 = platform::win32;

class RecordingEvents : public platform::BrowserEvents {
 public:
  void onPageCommand(BrowserWindow window, int command) override {
    add("page " + std::string(window == BrowserWindow::Main ? "main " : "about ") + std::to_string(command));
  }
  void onCloseRequest(BrowserWindow window) override {
    add(std::string("close ") + (window == BrowserWindow::Main ? "main" : "about"));
  }
  void onTimer(int timerId) override { add("timer " + std::to_string(timerId)); }
  void onCommand(int commandId) override {
    threadOfCommand = std::this_thread::get_id();
    add("command " + std::to_string(commandId));
  }

  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  int count(const std::string& event) {
    int n = 0;
    for (const std::string& e : events()) n += e == event ? 1 : 0;
    return n;
  }
  std::thread::id threadOfCommand;

 private:
  void add(std::string e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

class BrowserWindowsWin32 : public ::testing::Test {
 protected:
  bool arrives(const std::string& event, int times = 1) {
    return win32::pumpMessagesUntil([&] { return events.count(event) >= times; }, 20000);
  }
  platform::fake::FakeDebugOutput debug;
  RecordingEvents events;
};

TEST_F(BrowserWindowsWin32, BothWindowsAreMadeHiddenTopmostAtTheBottomRightWithTheirBrowsers) {
  auto windows = platform::createBrowserWindows(events, debug);
  struct Case {
    BrowserWindow window;
    const char* className;
    const char* title;
    std::uint32_t exStyleBits;   // must be set
    std::uint32_t styleBits;     // must be set
    std::uint32_t styleAbsent;   // must not be set
    int width, height, fromRight, fromBottom;
  };
  constexpr std::uint32_t kSysMenu = 0x00080000, kCaption = 0x00C00000, kMinimizeBox = 0x00020000,
                          kMaximizeBox = 0x00010000, kThickFrame = 0x00040000, kToolWindow = 0x00000080,
                          kRedraw = 0x0001 | 0x0002;
  const Case cases[] = {
      {BrowserWindow::About, "About Browser Object", "About KelvaUpdater", kToolWindow, kSysMenu,
       kMinimizeBox | kMaximizeBox | kThickFrame, 390, 300, 400, 310},
      {BrowserWindow::Main, "More Info Browser Object", "Kelva Updater", 0, kCaption | kSysMenu | kMinimizeBox,
       kMaximizeBox | kThickFrame, 705, 435, 715, 445},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.className);
    win32::BrowserWindowFacts none;
    EXPECT_FALSE(win32::browserWindowFacts(c.window, &none));
    ASSERT_EQ(windows->create(c.window), platform::kEmbedOk);
    win32::BrowserWindowFacts f;
    ASSERT_TRUE(win32::browserWindowFacts(c.window, &f));
    EXPECT_EQ(f.className, c.className);
    EXPECT_EQ(f.title, c.title);
    EXPECT_EQ(f.exStyle & c.exStyleBits, c.exStyleBits);
    EXPECT_EQ(f.style & c.styleBits, c.styleBits);
    EXPECT_EQ(f.style & c.styleAbsent, 0u);
    EXPECT_EQ(f.classStyle & kRedraw, kRedraw);
    EXPECT_EQ(f.width, c.width);
    EXPECT_EQ(f.height, c.height);
    EXPECT_EQ(f.left, f.workAreaRight - c.fromRight);
    EXPECT_EQ(f.top, f.workAreaBottom - c.fromBottom);
    EXPECT_FALSE(f.visible);
    EXPECT_TRUE(f.topmost);
    EXPECT_TRUE(f.hasBrowser);
    // The host's document settings.
    EXPECT_TRUE(win32::hostSuppressesContextMenu(c.window));
    EXPECT_TRUE(win32::hostAsksForNoBorder(c.window));
  }
  // Both go with the object.
  windows.reset();
  win32::BrowserWindowFacts gone;
  EXPECT_FALSE(win32::browserWindowFacts(BrowserWindow::Main, &gone));
  EXPECT_FALSE(win32::browserWindowFacts(BrowserWindow::About, &gone));
}

TEST_F(BrowserWindowsWin32, TheHostTurnsAppAddressesIntoPageCommandsOfItsWindow) {
  auto windows = platform::createBrowserWindows(events, debug);
  ASSERT_EQ(windows->create(BrowserWindow::About), platform::kEmbedOk);
  ASSERT_EQ(windows->create(BrowserWindow::Main), platform::kEmbedOk);
  struct Case {
    BrowserWindow window;
    const wchar_t* url;
    bool translated;
    const char* event;
  };
  const Case cases[] = {
      {BrowserWindow::Main, L"APP:5", true, "page main 5"},
      {BrowserWindow::Main, L"app: 12x", true, "page main 12"},
      {BrowserWindow::Main, L"app:\t 81", true, "page main 81"},
      {BrowserWindow::Main, L"app:", true, "page main 0"},
      {BrowserWindow::About, L"App:71", true, "page about 71"},
      {BrowserWindow::Main, L"http://support.test/app:5", false, nullptr},
      {BrowserWindow::Main, L"file:///C:/Temp/tmp.htm", false, nullptr},
      {BrowserWindow::Main, L"app", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url, c.url + wcslen(c.url)));
    std::wstring address;
    EXPECT_EQ(win32::hostTranslateUrl(c.window, c.url, &address), c.translated);
    if (c.translated) {
      EXPECT_EQ(address, L"about:blank");
      EXPECT_TRUE(arrives(c.event));
    } else {
      EXPECT_TRUE(address.empty());
    }
  }
  // Exactly the translated ones arrived, in order.
  EXPECT_EQ(events.events(), (std::vector<std::string>{"page main 5", "page main 12", "page main 81", "page main 0",
                                                       "page about 71"}));
}

TEST_F(BrowserWindowsWin32, PostedCommandsCloseRequestsSentCommandsAndTimersReachTheEvents) {
  auto windows = platform::createBrowserWindows(events, debug);
  ASSERT_EQ(windows->create(BrowserWindow::About), platform::kEmbedOk);
  ASSERT_EQ(windows->create(BrowserWindow::Main), platform::kEmbedOk);
  EXPECT_TRUE(windows->postPageCommand(BrowserWindow::Main, 79));
  EXPECT_TRUE(windows->postPageCommand(BrowserWindow::About, 71));
  EXPECT_TRUE(arrives("page about 71"));
  EXPECT_EQ(events.count("page main 79"), 1);
  // The close box asks; the window stays.
  EXPECT_TRUE(win32::postCloseToBrowserWindow(BrowserWindow::Main));
  EXPECT_TRUE(arrives("close main"));
  win32::BrowserWindowFacts f;
  EXPECT_TRUE(win32::browserWindowFacts(BrowserWindow::Main, &f));
  // A command sent from another thread runs on this one, and the sender
  // waits for it.
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    EXPECT_TRUE(windows->sendCommand(3503));
    returned = true;
  });
  EXPECT_TRUE(win32::pumpMessagesUntil([&] { return returned.load(); }, 20000));
  sender.join();
  EXPECT_EQ(events.count("command 3503"), 1);
  EXPECT_EQ(events.threadOfCommand, std::this_thread::get_id());
  // A timer fires until it is killed.
  ASSERT_TRUE(windows->setTimer(7, 30));
  EXPECT_TRUE(arrives("timer 7", 2));
  windows->killTimer(7);
  EXPECT_TRUE(debug.contains("BrowserWindows: kill timer 7\n"));
}

TEST_F(BrowserWindowsWin32, PagesAndFades) {
  auto windows = platform::createBrowserWindows(events, debug);
  // No window yet: no browser to show a page in.
  EXPECT_EQ(windows->displayPage(BrowserWindow::Main, "C:\\windows\\win.ini"), platform::kDisplayNoBrowser);
  ASSERT_EQ(windows->create(BrowserWindow::Main), platform::kEmbedOk);
  EXPECT_EQ(windows->displayPage(BrowserWindow::Main, ""), platform::kDisplayBadPath);
  EXPECT_EQ(windows->displayPage(BrowserWindow::Main, "C:\\windows\\win.ini"), platform::kDisplayOk);
  EXPECT_EQ(windows->displayPage(BrowserWindow::About, "C:\\windows\\win.ini"), platform::kDisplayNoBrowser);

  win32::BrowserWindowFacts f;
  ASSERT_TRUE(win32::browserWindowFacts(BrowserWindow::Main, &f));
  ASSERT_FALSE(f.visible);
  windows->fadeIn(BrowserWindow::Main, 50);
  ASSERT_TRUE(win32::browserWindowFacts(BrowserWindow::Main, &f));
  EXPECT_TRUE(f.visible);
  EXPECT_TRUE(f.topmost);
  windows->fadeOut(BrowserWindow::Main, 50);
  ASSERT_TRUE(win32::browserWindowFacts(BrowserWindow::Main, &f));
  EXPECT_FALSE(f.visible);
}

TEST_F(BrowserWindowsWin32, TheMainClassCarriesIcon343OfTheCommonLibrary) {
  // The program writes the common library beside itself before the
  // windows are made: so does this test.
  const std::string program = platform::testsupport::ownProgramPath();
  const std::string common = program.substr(0, program.find_last_of("\\/") + 1) + "common.dll";
  {
    auto env = ContractEnv::make(Backend::System);
    ASSERT_NE(env, nullptr);
    ASSERT_NE(extractProgramLibrary(env->p(), 150, common), nullptr);
  }
  // A class made by an earlier test of this process would keep its icons.
  win32::forgetBrowserClass(BrowserWindow::Main);
  auto windows = platform::createBrowserWindows(events, debug);
  ASSERT_EQ(windows->create(BrowserWindow::Main), platform::kEmbedOk);
  ASSERT_EQ(windows->create(BrowserWindow::About), platform::kEmbedOk);
  for (bool small : {false, true}) {
    SCOPED_TRACE(small ? "small" : "large");
    win32::IconImage shown, wanted, neighbour;
    ASSERT_TRUE(win32::browserClassIcon(BrowserWindow::Main, small, &shown));
    ASSERT_TRUE(win32::libraryIcon(common, 343, small, &wanted));
    ASSERT_TRUE(win32::libraryIcon(common, 344, small, &neighbour));
    EXPECT_EQ(shown.width, wanted.width);
    EXPECT_FALSE(shown.pixels.empty());
    // Icon 343, not its neighbour.
    EXPECT_EQ(shown.pixels, wanted.pixels);
    EXPECT_NE(shown.pixels, neighbour.pixels);
    // The About window's class has none.
    win32::IconImage none;
    EXPECT_FALSE(win32::browserClassIcon(BrowserWindow::About, small, &none));
  }
  windows.reset();
  std::remove(common.c_str());
}

// What the windows do when they cannot have a browser: the code of each
// create, whether a window exists, what a page gives, and whether a page
// command and a sent command still arrive. One line each.
std::string withoutBrowser(platform::BrowserWindows& windows, RecordingEvents& events) {
  std::ostringstream out;
  for (BrowserWindow w : {BrowserWindow::About, BrowserWindow::Main}) {
    const char* name = w == BrowserWindow::Main ? "main" : "about";
    out << "create " << name << " " << windows.create(w) << "\n";
    win32::BrowserWindowFacts f;
    out << "window " << name << " " << (win32::browserWindowFacts(w, &f) ? "yes" : "no") << "\n";
  }
  out << "display " << windows.displayPage(BrowserWindow::Main, "C:\\windows\\win.ini") << "\n";
  windows.fadeIn(BrowserWindow::Main, 50);
  windows.fadeOut(BrowserWindow::Main, 50);
  windows.postPageCommand(BrowserWindow::Main, 79);
  const bool posted = win32::pumpMessagesUntil([&] { return events.count("page main 79") == 1; }, 20000);
  out << "page command " << (posted ? "arrives" : "lost") << "\n";
  out << "sent command " << (windows.sendCommand(3503) && events.count("command 3503") == 1 ? "runs" : "lost")
      << "\n";
  return out.str();
}

// Run by the test "contract.browser_windows_without_their_library"
// (tests/CMakeLists.txt), which starts this program with Wine's load order
// disabling the WebBrowser's library and says so in
// KELVA_TEST_NO_BROWSER_LIBRARY; skipped in the ordinary run.
TEST_F(BrowserWindowsWin32, WithoutTheBrowsersLibraryNoWindowIsMadeAndTheRestCarriesOn) {
  const char* disabled = std::getenv("KELVA_TEST_NO_BROWSER_LIBRARY");
  if (disabled == nullptr || std::string(disabled) != "1") {
    GTEST_SKIP() << "needs the browser's library disabled (contract.browser_windows_without_their_library)";
  }
  auto windows = platform::createBrowserWindows(events, debug);
  EXPECT_EQ(withoutBrowser(*windows, events),
            "create about -2\nwindow about no\ncreate main -2\nwindow main no\ndisplay -5\n"
            "page command arrives\nsent command runs\n");
  EXPECT_TRUE(debug.contains("BrowserWindows: create main window: failed (-2)\n")) << debug.text();
}

TEST_F(BrowserWindowsWin32, WhenOleCannotStartTheBoxSaysSoAndNoWindowIsMade) {
  // A thread already in the multi-threaded apartment cannot initialise OLE
  // (which wants a single-threaded one): the windows made there meet the
  // failure.
  std::string result;
  std::atomic<bool> done{false};
  std::thread ui([&] {
    const bool inApartment = win32::enterMultiThreadedApartment();
    {
      platform::fake::FakeDebugOutput threadDebug;
      RecordingEvents threadEvents;
      auto windows = platform::createBrowserWindows(threadEvents, threadDebug);
      result = withoutBrowser(*windows, threadEvents);
    }
    if (inApartment) win32::leaveApartment();
    done = true;
  });
  // The box, as the user sees it; the user presses OK.
  std::string text;
  const bool appeared = win32::answerMessageBox("ERROR", 30000, &text);
  const bool ended = waitFor([&] { return done.load(); }, 60000);
  if (!ended) {
    // Still held by a box nobody could close: the process ends with it.
    ui.detach();
    FAIL() << "the window thread did not end";
  }
  ui.join();
  ASSERT_TRUE(appeared);
  EXPECT_EQ(text, "Can't open OLE!");
  ASSERT_TRUE(ended);
  EXPECT_EQ(result,
            "create about -2\nwindow about no\ncreate main -2\nwindow main no\ndisplay -5\n"
            "page command arrives\nsent command runs\n");
}

}  // namespace
}  // namespace kelva::contract

#endif  // _WIN32
