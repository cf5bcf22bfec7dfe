// The posix browser host: its lock (host name, token, origin, folder), the
// shell's state by long polling, page commands delivered on the windows'
// delivery thread, and the browser windows it starts and ends.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/browser_windows.h"
#include "platform/fake/fake_platform.h"
#include "platform/posix/browser_host.h"

namespace kelva {
namespace {

namespace fs = std::filesystem;
using platform::BrowserWindow;
using platform::posix::BrowserHost;

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// What the host reported, with a bounded wait.
struct Reports {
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
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::vector<std::thread::id> threads;
};

std::string name(BrowserWindow w) { return w == BrowserWindow::Main ? "main" : "about"; }

// A temp folder like the program's, a secret beside it, and a symbolic link
// from inside to the secret.
class BrowserHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/kelva-host-test-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    base_ = templ;
    folder_ = base_ / "KelvaUpdater";
    fs::create_directories(folder_ / "sub");
    writeFile(folder_ / "tmp.htm", "<html><body>page</body></html>");
    writeFile(folder_ / "sub" / "inner.htm", "inner");
    writeFile(base_ / "secret.txt", "secret");
    fs::create_symlink(base_ / "secret.txt", folder_ / "escape.htm");
    fs::create_directory_symlink(base_, folder_ / "up");
  }
  void TearDown() override {
    host_.reset();
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  void start(bool openWindows = false, std::string chromium = {}) {
    platform::posix::BrowserHostOptions options;
    options.openWindows = openWindows;
    options.chromium = std::move(chromium);
    options.pageCommand = [this](BrowserWindow w, int n) { reports_.add(name(w) + " " + std::to_string(n)); };
    options.closeRequest = [this](BrowserWindow w) { reports_.add("close " + name(w)); };
    std::string error;
    host_ = BrowserHost::start(std::move(options), &error);
    ASSERT_TRUE(host_) << error;
    ASSERT_TRUE(host_->serveFolder(folder_.string() + "/"));
  }

  std::string path(const std::string& name) const { return folder_.string() + "/" + name; }

  // A request as a browser page of the host sends it.
  httplib::Result request(const std::string& method, const std::string& target, httplib::Headers headers,
                          const std::string& body = {}) {
    httplib::Client client("127.0.0.1", host_->port());
    client.set_connection_timeout(10, 0);
    client.set_read_timeout(30, 0);
    if (method == "GET") return client.Get(target.c_str(), headers);
    return client.Post(target.c_str(), headers, body, "text/plain");
  }
  httplib::Headers ours(httplib::Headers more = {}) {
    more.emplace("Host", host_->hostName());
    return more;
  }
  httplib::Headers command(httplib::Headers more = {}) {
    more.emplace("Host", host_->hostName());
    more.emplace("Origin", host_->origin());
    more.emplace("X-Kelva-Token", host_->token());
    return more;
  }

  fs::path base_, folder_;
  Reports reports_;
  std::unique_ptr<BrowserHost> host_;
};

TEST_F(BrowserHostTest, RefusesEverythingThatIsNotOneOfItsOwnRequests) {
  start();
  const std::string origin = host_->origin();
  const std::string other = "evil.localhost:" + std::to_string(host_->port());
  struct Case {
    const char* what;
    std::string method, target;
    httplib::Headers headers;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"a page file", "GET", path("tmp.htm"), ours(), "", 200},
      {"a file in a subfolder", "GET", path("sub/inner.htm"), ours(), "", 200},
      {"the shell page", "GET", "/.kelva/main", ours(), "", 200},
      {"the loopback address without the token", "GET", path("tmp.htm"),
       {{"Host", "127.0.0.1:" + std::to_string(host_->port())}}, "", 403},
      {"another host name", "GET", path("tmp.htm"), {{"Host", other}}, "", 403},
      {"a foreign origin", "GET", path("tmp.htm"), ours({{"Origin", "http://evil.test"}}), "", 403},
      {"a request from another site", "GET", path("tmp.htm"), ours({{"Sec-Fetch-Site", "cross-site"}}), "", 403},
      {"../ out of the folder", "GET", path("../secret.txt"), ours(), "", 403},
      {"../ encoded", "GET", path("%2e%2e/secret.txt"), ours(), "", 403},
      {"a link that leads outside", "GET", path("escape.htm"), ours(), "", 403},
      {"a linked folder that leads outside", "GET", path("up/secret.txt"), ours(), "", 403},
      {"a file outside the folder", "GET", "/etc/passwd", ours(), "", 403},
      {"the folder itself", "GET", folder_.string() + "/", ours(), "", 403},
      {"a directory", "GET", path("sub"), ours(), "", 403},
      {"a directory with a slash", "GET", path("sub/"), ours(), "", 403},
      {"a missing file", "GET", path("missing.htm"), ours(), "", 404},
      {"the state without the token", "GET", "/.kelva/main/state?after=-1", ours(), "", 403},
      {"a command without the token", "POST", "/.kelva/main/command", ours({{"Origin", origin}}), "app:79", 403},
      {"a command with another token", "POST", "/.kelva/main/command",
       ours({{"Origin", origin}, {"X-Kelva-Token", std::string(32, '0')}}), "app:79", 403},
      {"a command without an origin", "POST", "/.kelva/main/command",
       ours({{"X-Kelva-Token", host_->token()}}), "app:79", 403},
      {"a command from a foreign origin", "POST", "/.kelva/main/command",
       ours({{"Origin", "http://evil.test"}, {"X-Kelva-Token", host_->token()}}), "app:79", 403},
      {"a command to another host name", "POST", "/.kelva/main/command",
       {{"Host", other}, {"Origin", origin}, {"X-Kelva-Token", host_->token()}}, "app:79", 403},
      {"an address that is not app:", "POST", "/.kelva/main/command", command(), "http://app:79/", 400},
      {"a window that does not exist", "POST", "/.kelva/third/command", command(), "app:79", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = request(c.method, c.target, c.headers, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    if (c.status != 200) {
      EXPECT_EQ(res->body.find("secret"), std::string::npos);
    }
  }
  EXPECT_EQ(request("GET", path("tmp.htm"), ours())->body, "<html><body>page</body></html>");
  EXPECT_TRUE(reports_.all().empty());
  // Only a command with all of it arrives.
  auto res = request("POST", "/.kelva/about/command", command(), "APP: 71x");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  ASSERT_TRUE(reports_.waitFor(1));
  EXPECT_EQ(reports_.all(), std::vector<std::string>{"about 71"});
}

TEST_F(BrowserHostTest, PagesOutsideTheServedFolderAreNotShown) {
  start();
  EXPECT_FALSE(host_->serveFolder(base_.string() + "/"));
  EXPECT_FALSE(host_->display(BrowserWindow::Main, base_.string() + "/secret.txt"));
  EXPECT_FALSE(host_->display(BrowserWindow::Main, path("../secret.txt")));
  EXPECT_TRUE(host_->display(BrowserWindow::Main, path("tmp.htm")));
}

TEST_F(BrowserHostTest, TheShellLearnsEachDisplayAndFadeByLongPolling) {
  start();
  auto poll = [this](long long after) {
    auto res = request("GET", "/.kelva/main/state?after=" + std::to_string(after), command());
    return res && res->status == 200 ? res->body : std::string("failed");
  };
  const std::string first = poll(-1);  // at once: the shell has no state yet
  ASSERT_NE(first.find("\"version\":0"), std::string::npos) << first;
  // A poll that waits for version 0 to change returns with the page.
  auto waiting = std::async(std::launch::async, [&] { return poll(0); });
  ASSERT_TRUE(host_->display(BrowserWindow::Main, path("sub/inner.htm")));
  const std::string shown = waiting.get();
  EXPECT_NE(shown.find("\"page\":\"" + folder_.string() + "/sub/inner.htm\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"loads\":1"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"shown\":false"), std::string::npos) << shown;
  // The same file again is a new load; a fade in shows it.
  ASSERT_TRUE(host_->display(BrowserWindow::Main, path("sub/inner.htm")));
  host_->show(BrowserWindow::Main, true, 1000);
  const std::string faded = poll(1);
  EXPECT_NE(faded.find("\"loads\":2"), std::string::npos) << faded;
  EXPECT_NE(faded.find("\"shown\":true,\"ms\":1000,\"focus\":1"), std::string::npos) << faded;
  // The other window is untouched.
  EXPECT_NE(request("GET", "/.kelva/about/state?after=-1", command())->body.find("\"loads\":0"), std::string::npos);
}

struct Recorder : platform::BrowserEvents {
  void onPageCommand(BrowserWindow w, int n) override { r.add("page " + name(w) + " " + std::to_string(n)); }
  void onCloseRequest(BrowserWindow w) override { r.add("close " + name(w)); }
  void onTimer(int id) override { r.add("timer " + std::to_string(id)); }
  void onCommand(int id) override { r.add("command " + std::to_string(id)); }
  Reports r;
};

TEST_F(BrowserHostTest, ACommandPostedToTheHostRunsOnTheDeliveryThread) {
  platform::fake::FakeDebugOutput debug;
  Recorder events;
  auto windows = platform::createBrowserWindows(events, debug);
  ASSERT_EQ(windows->create(BrowserWindow::Main), platform::kEmbedOk);
  ASSERT_EQ(windows->displayPage(BrowserWindow::Main, path("tmp.htm")), platform::kDisplayOk);
  // The folder of the first page is the one served.
  EXPECT_EQ(windows->displayPage(BrowserWindow::About, base_.string() + "/secret.txt"), platform::kDisplayBadPath);
  BrowserHost* host = platform::posix::browserHostOf(*windows);
  ASSERT_NE(host, nullptr);
  httplib::Client client("127.0.0.1", host->port());
  client.set_read_timeout(30, 0);
  const httplib::Headers headers = {{"Host", host->hostName()}, {"Origin", host->origin()},
                                    {"X-Kelva-Token", host->token()}};
  EXPECT_EQ(client.Get(path("tmp.htm").c_str(), {{"Host", host->hostName()}})->status, 200);
  ASSERT_EQ(client.Post("/.kelva/main/command", headers, "app:\t79", "text/plain")->status, 204);
  ASSERT_EQ(client.Post("/.kelva/about/command", headers, "app:", "text/plain")->status, 204);
  ASSERT_TRUE(windows->sendCommand(3503));  // after the two, on the same thread
  ASSERT_TRUE(events.r.waitFor(3));
  std::lock_guard<std::mutex> lock(events.r.mu);
  EXPECT_EQ(events.r.lines, (std::vector<std::string>{"page main 79", "page about 0", "command 3503"}));
  for (const auto& id : events.r.threads) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(events.r.threads[0], events.r.threads[2]);
  EXPECT_EQ(events.r.threads[1], events.r.threads[2]);
}

// A stand-in browser that notes its process id and either stays until it is
// ended or leaves at once (a user who closes the window).
std::string fakeBrowser(const fs::path& dir, bool stays) {
  const fs::path script = dir / (stays ? "browser-stays" : "browser-closes");
  writeFile(script, std::string("#!/bin/sh\necho $$ >> \"") + (dir / "pids").string() + "\"\n" +
                        (stays ? "exec sleep 300\n" : "exit 0\n"));
  fs::permissions(script, fs::perms::owner_all);
  return script.string();
}

std::vector<pid_t> pids(const fs::path& file) {
  std::vector<pid_t> out;
  std::ifstream in(file);
  for (long p; in >> p;) out.push_back(static_cast<pid_t>(p));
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

TEST_F(BrowserHostTest, AWindowTheUserClosesIsAClose) {
  start(true, fakeBrowser(base_, false));
  ASSERT_TRUE(host_->display(BrowserWindow::Main, path("tmp.htm")));
  host_->show(BrowserWindow::Main, true, 1000);
  ASSERT_TRUE(reports_.waitFor(1));
  EXPECT_EQ(reports_.all(), std::vector<std::string>{"close main"});
  // The next page opens it again.
  ASSERT_TRUE(host_->display(BrowserWindow::Main, path("tmp.htm")));
  ASSERT_TRUE(reports_.waitFor(2));
  EXPECT_EQ(pids(base_ / "pids").size(), 2u);
}

TEST_F(BrowserHostTest, BrowsersItStartedEndOnFadeOutAndWithTheHost) {
  start(true, fakeBrowser(base_, true));
  const fs::path pidFile = base_ / "pids";
  host_->show(BrowserWindow::About, true, 10);
  ASSERT_TRUE(waitUntil([&] { return pids(pidFile).size() == 1; }));
  const pid_t about = pids(pidFile)[0];
  host_->show(BrowserWindow::About, false, 10);  // ended by us: no close
  ASSERT_TRUE(waitUntil([&] { return ::kill(about, 0) != 0; }));
  host_->show(BrowserWindow::Main, true, 10);
  ASSERT_TRUE(waitUntil([&] { return pids(pidFile).size() == 2; }));
  const pid_t main = pids(pidFile)[1];
  EXPECT_EQ(::kill(main, 0), 0);
  host_.reset();
  EXPECT_NE(::kill(main, 0), 0);  // ended and collected before the host went
  EXPECT_TRUE(reports_.all().empty());
}

}  // namespace
}  // namespace kelva
#endif
