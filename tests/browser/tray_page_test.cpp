// The tray on posix as a page of the browser host, driven over HTTP as the
// tray's page drives it: the state it serves (frames, tooltip, the menu with
// its check marks and disabled items) is what the program gave the tray; a
// chosen item reaches the tray menu's handler (tray_menu.*, unchanged) and
// the menu it rebuilds is served; the lock refuses what is not the page's
// own; with the browser windows the command arrives on their
// user-interface thread; with a display the page opens as a browser window.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/browser_windows.h"
#include "platform/posix/browser_host.h"
#include "platform/tray.h"
#include "tests/unit/updater/ui/ui_test_support.h"
#include "updater/shell/tray_menu.h"
#include "updater/shell/updater_session.h"

namespace kelva {
namespace {

namespace fs = std::filesystem;
using namespace testing_ui;
using namespace testing_catalogue;
using platform::BrowserWindow;
using platform::MenuItem;
using platform::fake::FakeBrowserWindows;
using platform::posix::BrowserHost;

MenuItem item(std::uint16_t id, std::u16string text, std::uint16_t flags = 0) {
  MenuItem m;
  m.id = id;
  m.text = std::move(text);
  m.flags = flags;
  return m;
}

// Menu 143 as the libraries have it, its texts marked with the language;
// one language is not offered (disabled), one name is not ASCII.
std::vector<MenuItem> trayMenu(const std::string& language) {
  const std::u16string l = u16(language + ":");
  MenuItem separator;
  separator.separator = true;
  MenuItem languages;
  languages.text = l + u"&Language";
  languages.flags = MenuItem::kPopup;
  languages.children = {item(40011, l + u"English"), item(40018, l + u"Espa\u00f1ol"), item(40012, l + u"Fran\u00e7ais"),
                        item(40024, l + u"Italiano"), item(40027, l + u"Deutsch"),
                        item(40013, l + u"\u65e5\u672c\u8a9e", MenuItem::kGrayed)};
  MenuItem popup;
  popup.text = u"Tray";
  popup.flags = MenuItem::kPopup;
  popup.children = {item(40005, l + u"auto"), item(40006, l + u"now"), item(40007, l + u"\"never\""),
                    separator, languages, item(3500, l + u"&About"), item(3501, l + u"E&xit")};
  return {popup};
}

std::vector<std::uint8_t> icon(std::uint16_t id) { return {0, 0, 1, 0, static_cast<std::uint8_t>(id & 0xFF), 0x80}; }

// The menu as the page must get it, written out by hand.
std::string servedMenu(const std::string& l, bool autoMark, bool neverMark) {
  const char* on = autoMark ? "true" : "false";
  const char* off = neverMark ? "true" : "false";
  return "[{\"id\":40005,\"text\":\"" + l + ":auto\",\"checked\":" + on + ",\"grayed\":false}," +
         "{\"id\":40006,\"text\":\"" + l + ":now\",\"checked\":false,\"grayed\":false}," +
         "{\"id\":40007,\"text\":\"" + l + ":\\\"never\\\"\",\"checked\":" + off + ",\"grayed\":false}," +
         "{\"separator\":true}," +
         "{\"text\":\"" + l + ":&Language\",\"grayed\":false,\"items\":[" +
         "{\"id\":40011,\"text\":\"" + l + ":English\",\"checked\":false,\"grayed\":false}," +
         "{\"id\":40018,\"text\":\"" + l + ":Espa\\u00f1ol\",\"checked\":false,\"grayed\":false}," +
         "{\"id\":40012,\"text\":\"" + l + ":Fran\\u00e7ais\",\"checked\":false,\"grayed\":false}," +
         "{\"id\":40024,\"text\":\"" + l + ":Italiano\",\"checked\":false,\"grayed\":false}," +
         "{\"id\":40027,\"text\":\"" + l + ":Deutsch\",\"checked\":false,\"grayed\":false}," +
         "{\"id\":40013,\"text\":\"" + l + ":\\u65e5\\u672c\\u8a9e\",\"checked\":false,\"grayed\":true}]}," +
         "{\"id\":3500,\"text\":\"" + l + ":&About\",\"checked\":false,\"grayed\":false}," +
         "{\"id\":3501,\"text\":\"" + l + ":E&xit\",\"checked\":false,\"grayed\":false}]";
}
// With the marks of the automatic-checking setting.
std::string servedMenu(const std::string& l, bool automatic) { return servedMenu(l, automatic, !automatic); }

// A host of the browser windows' kind, headless, with requests as the
// tray's page sends them.
class HostClient {
 public:
  explicit HostClient(BrowserHost& host) : host_(host) {}

  httplib::Result get(const std::string& target, httplib::Headers headers) {
    return client().Get(target.c_str(), headers);
  }
  httplib::Result post(const std::string& target, httplib::Headers headers, const std::string& body) {
    return client().Post(target.c_str(), headers, body, "text/plain");
  }
  httplib::Headers page() { return {{"Host", host_.hostName()}, {"X-Kelva-Token", host_.token()}}; }
  httplib::Headers command() {
    return {{"Host", host_.hostName()}, {"Origin", host_.origin()}, {"X-Kelva-Token", host_.token()}};
  }
  // The tray's state once its version differs from `after` (-1: at once).
  std::string state(long long after = -1) {
    auto res = get("/.kelva/tray/state?after=" + std::to_string(after), page());
    return res && res->status == 200 ? res->body : "failed " + std::to_string(res ? res->status : 0);
  }
  int choose(int id) {
    auto res = post("/.kelva/tray/command", command(), std::to_string(id));
    return res ? res->status : 0;
  }

 private:
  httplib::Client client() {
    httplib::Client c("127.0.0.1", host_.port());
    c.set_connection_timeout(10, 0);
    c.set_read_timeout(30, 0);
    return c;
  }
  BrowserHost& host_;
};

long long versionOf(const std::string& state) {
  std::smatch m;
  return std::regex_search(state, m, std::regex("^\\{\"version\":([0-9]+),")) ? std::stoll(m[1]) : -2;
}
std::string menuOf(const std::string& state) {
  const std::size_t at = state.find("\"menu\":");
  return at == std::string::npos ? std::string() : state.substr(at + 7, state.size() - at - 8);
}

// The updater's session on the fakes with the real posix tray, and a
// headless browser host serving the tray's page.
class TrayPageTest : public ::testing::Test, public UiPlatform {
 public:  // the cases' checks read it
  TrayPageTest() : net(fake.fs) {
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
    EXPECT_TRUE(languages.ExtractLibraries());
  }
  ~TrayPageTest() override {
    session.reset();
    host.reset();
  }

  void setAutoCheck(std::uint32_t value) {
    EXPECT_EQ(store.RegSetDWORDKeyWithValue(settings::kCheckForUpdatesAuto, value), 0u);
  }
  std::uint32_t autoCheck() { return store.RegGetDWORDValueFromKey(settings::kSettingsKey, settings::kCheckForUpdatesAuto); }

  void start() {
    fake.fs.addFile(std::string(kTemp) + "Lista.txt",
                    contentList({firmware("E", "1.00.03", "http://dl/fw"), sevenZip("http://dl/7z")}));
    session = std::make_unique<UpdaterSession>(
        fake.platform(), build, languages, store, state, "1.602", &net,
        [this](platform::BrowserEvents& events) {
          auto w = std::make_unique<FakeBrowserWindows>(events);
          windows = w.get();
          return w;
        },
        [this] { return internet; });
    session->prepare();
    session->useTray([this](platform::TrayEvents& events) { return platform::createTray(events, fake.debug); });
    session->startWork();
    ASSERT_TRUE(decisionEnds());
    std::string error;
    host = BrowserHost::start(platform::posix::BrowserHostOptions{}, &error);
    ASSERT_TRUE(host) << error;
    client = std::make_unique<HostClient>(*host);
  }

  bool decisionEnds() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (session->workflow().busy() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return !session->workflow().busy();
  }

  static constexpr std::uint16_t kMissingFrame = 354;  // the tenth frame
  std::size_t boxesBefore = 0;
  FakeNet net;
  bool internet = true;
  std::unique_ptr<UpdaterSession> session;
  FakeBrowserWindows* windows = nullptr;
  std::unique_ptr<BrowserHost> host;
  std::unique_ptr<HostClient> client;
};

TEST_F(TrayPageTest, TheServedStateIsTheIconTheTooltipAndTheMenuGiven) {
  setAutoCheck(1);
  start();
  const std::string served = client->state();
  std::string frames;
  for (std::uint16_t id : lang::kTrayFrames) {
    frames += std::string(frames.empty() ? "" : ",") + "{\"ms\":150,\"icon\":" +
              (id == kMissingFrame ? "false" : "true") + "}";
  }
  EXPECT_EQ(served, "{\"version\":" + std::to_string(versionOf(served)) +
                        ",\"shown\":true,\"tooltip\":\"english:1101\",\"frames\":[" + frames +
                        "],\"menu\":" + servedMenu("english", true) + "}");
  // Each frame's icon as the common library gives it; the missing one and
  // one past the end are not there.
  for (std::size_t i = 0; i < std::size(lang::kTrayFrames); ++i) {
    SCOPED_TRACE(i);
    auto res = client->get("/.kelva/tray/frame/" + std::to_string(i), {{"Host", host->hostName()}});
    ASSERT_TRUE(res);
    if (lang::kTrayFrames[i] == kMissingFrame) {
      EXPECT_EQ(res->status, 404);
    } else {
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->get_header_value("Content-Type"), "image/x-icon");
      const std::vector<std::uint8_t> want = icon(lang::kTrayFrames[i]);
      EXPECT_EQ(res->body, std::string(want.begin(), want.end()));
    }
  }
  EXPECT_EQ(client->get("/.kelva/tray/frame/14", {{"Host", host->hostName()}})->status, 404);
  // The page itself, with the token it needs for its requests.
  auto shell = client->get("/.kelva/tray", {{"Host", host->hostName()}});
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->status, 200);
  EXPECT_NE(shell->body.find("\"" + host->token() + "\""), std::string::npos);
  EXPECT_EQ(host->trayUrl(), host->origin() + "/.kelva/tray");
  // The exit path takes the icon away: the page learns it.
  session->finishWork();
  const std::string removed = client->state(versionOf(served));
  EXPECT_NE(removed.find("\"shown\":false"), std::string::npos) << removed;
}

TEST_F(TrayPageTest, EachKindOfItemReachesTheMenuHandler) {
  struct Case {
    const char* what;
    int id;
    std::uint32_t settingBefore;
    bool internet;
    std::function<void(TrayPageTest&)> expect;
  };
  const Case cases[] = {
      {"never check", kMenuNeverCheck, 1, true,
       [](TrayPageTest& t) {
         EXPECT_EQ(t.autoCheck(), 0u);
         EXPECT_EQ(menuOf(t.client->state()), servedMenu("english", false));
       }},
      {"automatic checking", kMenuCheckAutomatically, 0, true,
       [](TrayPageTest& t) {
         EXPECT_EQ(t.autoCheck(), 1u);
         EXPECT_EQ(menuOf(t.client->state()), servedMenu("english", true));
       }},
      {"check now without internet", kMenuCheckNow, 1, false,
       [](TrayPageTest& t) {
         ASSERT_EQ(t.fake.shell.boxes().size(), t.boxesBefore + 1);
         EXPECT_EQ(t.fake.shell.boxes().back().text, "english:1094");
       }},
      {"check now", kMenuCheckNow, 1, true,
       [](TrayPageTest& t) {
         // The check found nothing before: it runs again.
         ASSERT_TRUE(t.decisionEnds());
         int checks = 0;
         for (const std::string& line : t.fake.debug.lines()) {
           checks += line == "TrayIcon--DecideWhatToDoFirst: Start Auto Check\n" ? 1 : 0;
         }
         EXPECT_EQ(checks, 2);
         EXPECT_EQ(t.fake.shell.boxes().size(), t.boxesBefore);
         EXPECT_TRUE(t.windows->shown(BrowserWindow::Main));
       }},
      {"about", kMenuAbout, 1, true,
       [](TrayPageTest& t) {
         EXPECT_TRUE(t.windows->shown(BrowserWindow::About));
         EXPECT_FALSE(t.windows->shown(BrowserWindow::Main));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case counts from here.
    boxesBefore = fake.shell.boxes().size();
    fake.debug.clear();
    setAutoCheck(c.settingBefore);
    internet = true;  // for the check at start
    start();
    internet = c.internet;
    windows->clearCalls();
    ASSERT_EQ(client->choose(c.id), 204);
    // The choice went through the windows' user-interface command.
    ASSERT_FALSE(windows->calls().empty());
    EXPECT_EQ(windows->calls().front(), "command " + std::to_string(c.id));
    EXPECT_TRUE(fake.debug.contains("Tray: menu command " + std::to_string(c.id) + "\n"));
    c.expect(*this);
    session.reset();
  }
}

TEST_F(TrayPageTest, ExitChosenOnThePageRunsTheExitPath) {
  start();
  int exits = 0;
  // A menu of its own with an exit path to count (its tray is the page's
  // tray from now on).
  TrayMenu menu(TrayMenuDependencies{fake.platform(), languages, store, state, session->ui(), session->workflow(),
                                     session->catalogue(), [] { return true; }, [&exits] { ++exits; }});
  menu.start(nullptr, [this](platform::TrayEvents& events) { return platform::createTray(events, fake.debug); });
  EXPECT_EQ(exits, 0);
  ASSERT_EQ(client->choose(kMenuExit), 204);
  EXPECT_EQ(exits, 1);
}

TEST_F(TrayPageTest, ALanguageSwitchServesTheRebuiltMenu) {
  setAutoCheck(0);
  start();
  const long long before = versionOf(client->state());
  ASSERT_GE(before, 0);
  // A page waiting for a change learns the new menu.
  auto waiting = std::async(std::launch::async, [&] { return client->state(before); });
  setAutoCheck(1);
  ASSERT_EQ(client->choose(40027), 204);
  const std::string after = waiting.get();
  EXPECT_GT(versionOf(after), before);
  EXPECT_EQ(store.RegGetDWORDValueFromKey(settings::kSettingsKey, settings::kCurrentLanguage), 1031u);
  // Once the switch has run, the page serves the German menu with the check
  // marks read from the setting again.
  EXPECT_EQ(menuOf(client->state()), servedMenu("german", true));
  EXPECT_NE(client->state().find("\"tooltip\":\"english:1101\""), std::string::npos);
  // Back, through the page again.
  ASSERT_EQ(client->choose(40011), 204);
  EXPECT_EQ(menuOf(client->state()), servedMenu("english", true));
}

TEST_F(TrayPageTest, RefusesCommandsThatAreNotThePagesOwn) {
  setAutoCheck(1);
  start();
  const std::string origin = host->origin();
  const std::string token = host->token();
  const std::string other = "evil.localhost:" + std::to_string(host->port());
  const std::string never = std::to_string(kMenuNeverCheck);
  struct Case {
    const char* what;
    std::string method, target;
    httplib::Headers headers;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", "POST", "/.kelva/tray/command", {{"Host", host->hostName()}, {"Origin", origin}}, never, 403},
      {"another token", "POST", "/.kelva/tray/command",
       {{"Host", host->hostName()}, {"Origin", origin}, {"X-Kelva-Token", std::string(32, '0')}}, never, 403},
      {"no origin", "POST", "/.kelva/tray/command", {{"Host", host->hostName()}, {"X-Kelva-Token", token}}, never,
       403},
      {"a foreign origin", "POST", "/.kelva/tray/command",
       {{"Host", host->hostName()}, {"Origin", "http://evil.test"}, {"X-Kelva-Token", token}}, never, 403},
      {"another host name", "POST", "/.kelva/tray/command",
       {{"Host", other}, {"Origin", origin}, {"X-Kelva-Token", token}}, never, 403},
      {"the loopback address", "POST", "/.kelva/tray/command",
       {{"Host", "127.0.0.1:" + std::to_string(host->port())}, {"Origin", origin}, {"X-Kelva-Token", token}},
       never, 403},
      {"from another site", "POST", "/.kelva/tray/command",
       {{"Host", host->hostName()}, {"Origin", origin}, {"X-Kelva-Token", token}, {"Sec-Fetch-Site", "cross-site"}},
       never, 403},
      {"the state without the token", "GET", "/.kelva/tray/state?after=-1", {{"Host", host->hostName()}}, "", 403},
      {"the page under another host name", "GET", "/.kelva/tray", {{"Host", other}}, "", 403},
      {"a disabled item", "POST", "/.kelva/tray/command", client->command(), "40013", 400},
      {"an id the menu has not", "POST", "/.kelva/tray/command", client->command(), "40099", 400},
      {"a separator or a popup", "POST", "/.kelva/tray/command", client->command(), "0", 400},
      {"not a number", "POST", "/.kelva/tray/command", client->command(), "40007x", 400},
      {"an app: address", "POST", "/.kelva/tray/command", client->command(), "app:40007", 400},
      {"another path", "POST", "/.kelva/trays/command", client->command(), never, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = c.method == "GET" ? client->get(c.target, c.headers) : client->post(c.target, c.headers, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
  // Nothing reached the menu: the setting and the marks are as they were,
  // and no box asked about an unknown option.
  EXPECT_EQ(autoCheck(), 1u);
  EXPECT_EQ(menuOf(client->state()), servedMenu("english", true));
  EXPECT_FALSE(fake.debug.contains("Tray: menu command"));
  EXPECT_TRUE(fake.shell.boxes().empty());
  // The same command with all of it does.
  ASSERT_EQ(client->choose(kMenuNeverCheck), 204);
  EXPECT_EQ(autoCheck(), 0u);
}

// What the browser windows and the tray deliver, with the thread.
struct Recorder : platform::BrowserEvents, platform::TrayEvents {
  void onPageCommand(BrowserWindow, int n) override { add("page " + std::to_string(n)); }
  void onCloseRequest(BrowserWindow) override { add("close"); }
  void onTimer(int id) override { add("timer " + std::to_string(id)); }
  void onCommand(int id) override { add("command " + std::to_string(id)); }
  void onTrayCommand(int id) override { add("tray " + std::to_string(id)); }
  void add(std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(std::move(s));
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  }
  bool waitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return lines.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::vector<std::thread::id> threads;
};

TEST(TrayPageWithTheBrowserWindows, AChosenItemArrivesOnTheUserInterfaceThread) {
  platform::fake::FakeDebugOutput debug;
  Recorder events;
  // The tray first: the host that starts later serves what it was given.
  auto tray = platform::createTray(events, debug);
  tray->setMenu(trayMenu("english")[0].children);
  ASSERT_TRUE(tray->show());
  auto windows = platform::createBrowserWindows(events, debug);
  ASSERT_EQ(windows->create(BrowserWindow::Main), platform::kEmbedOk);
  BrowserHost* host = platform::posix::browserHostOf(*windows);
  ASSERT_NE(host, nullptr);
  HostClient client(*host);
  EXPECT_EQ(menuOf(client.state()), servedMenu("english", false, false));
  ASSERT_TRUE(windows->postPageCommand(BrowserWindow::Main, 79));
  ASSERT_EQ(client.choose(3500), 204);
  ASSERT_TRUE(events.waitFor(2));
  std::lock_guard<std::mutex> lock(events.mu);
  EXPECT_EQ(events.lines, (std::vector<std::string>{"page 79", "tray 3500"}));
  // The page command's thread is the windows' user-interface thread.
  EXPECT_EQ(events.threads[0], events.threads[1]);
  EXPECT_NE(events.threads[1], std::this_thread::get_id());
}

// A stand-in browser that notes its arguments and stays until it is ended.
std::string fakeBrowser(const fs::path& dir) {
  const fs::path script = dir / "browser";
  std::ofstream(script) << "#!/bin/sh\necho \"$$ $*\" >> \"" << (dir / "started").string() << "\"\nexec sleep 300\n";
  fs::permissions(script, fs::perms::owner_all);
  return script.string();
}

std::vector<std::string> startedLines(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool waitUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(TrayPageWithTheBrowserWindows, WithADisplayTheShownTrayOpensAsABrowserWindow) {
  char templ[] = "/tmp/kelva-tray-test-XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const fs::path dir = templ;
  platform::posix::BrowserHostOptions options;
  options.openWindows = true;
  options.chromium = fakeBrowser(dir);
  std::string error;
  auto host = BrowserHost::start(std::move(options), &error);
  ASSERT_TRUE(host) << error;
  platform::fake::FakeDebugOutput debug;
  Recorder events;
  auto tray = platform::createTray(events, debug);
  tray->setMenu(trayMenu("english")[0].children);
  // Not shown: no window.
  const std::string hidden = HostClient(*host).state();
  EXPECT_NE(hidden.find("\"shown\":false"), std::string::npos) << hidden;
  EXPECT_TRUE(startedLines(dir / "started").empty());
  ASSERT_TRUE(tray->show());
  ASSERT_TRUE(waitUntil([&] { return startedLines(dir / "started").size() == 1; }));
  const std::string line = startedLines(dir / "started")[0];
  EXPECT_NE(line.find(" --app=" + host->trayUrl() + " "), std::string::npos) << line;
  EXPECT_NE(line.find(" --window-size=240,340 "), std::string::npos) << line;
  const pid_t pid = static_cast<pid_t>(std::stol(line));
  EXPECT_EQ(::kill(pid, 0), 0);
  // Taken away: the window closes.
  tray->remove();
  EXPECT_TRUE(waitUntil([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_EQ(startedLines(dir / "started").size(), 1u);
  tray.reset();
  host.reset();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace kelva
#endif
