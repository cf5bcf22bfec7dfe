// The posix browser windows: the delivery thread is the user-interface
// thread. Page commands and timers arrive there one at a time, and a
// command sent from another thread returns after it ran there.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/browser_windows.h"
#include "platform/fake/fake_platform.h"

namespace kelva {
namespace {

using platform::BrowserWindow;

struct Recorder : platform::BrowserEvents {
  void onPageCommand(BrowserWindow w, int command) override {
    add("page " + std::to_string(static_cast<int>(w)) + " " + std::to_string(command));
  }
  void onCloseRequest(BrowserWindow) override { add("close"); }
  void onTimer(int id) override { add("timer " + std::to_string(id)); }
  void onCommand(int id) override { add("command " + std::to_string(id)); }
  void add(std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(s));
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  }
  // Waits (bounded) until `n` events arrived.
  bool waitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<std::thread::id> threads;
};

TEST(PosixBrowserWindows, EventsArriveOnTheDeliveryThreadInOrder) {
  platform::fake::FakeDebugOutput debug;
  Recorder r;
  auto windows = platform::createBrowserWindows(r, debug);
  EXPECT_EQ(windows->create(BrowserWindow::Main), platform::kEmbedOk);
  EXPECT_EQ(windows->displayPage(BrowserWindow::Main, ""), platform::kDisplayBadPath);
  EXPECT_EQ(windows->displayPage(BrowserWindow::Main, "/tmp/x/tmp.htm"), platform::kDisplayOk);
  EXPECT_TRUE(debug.contains("BrowserWindows: display main window /tmp/x/tmp.htm\n"));
  ASSERT_TRUE(windows->postPageCommand(BrowserWindow::Main, 79));
  ASSERT_TRUE(windows->postPageCommand(BrowserWindow::About, 71));
  ASSERT_TRUE(windows->sendCommand(3503));  // returns after it ran
  {
    std::lock_guard<std::mutex> lock(r.mu);
    ASSERT_EQ(r.events, (std::vector<std::string>{"page 0 79", "page 1 71", "command 3503"}));
    for (const auto& id : r.threads) EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(r.threads[0], r.threads[2]);
  }
  ASSERT_TRUE(windows->setTimer(1, 5));
  ASSERT_TRUE(r.waitFor(5));  // fires again and again until killed
  windows->killTimer(1);
  EXPECT_TRUE(debug.contains("BrowserWindows: kill timer 1\n"));
}

}  // namespace
}  // namespace kelva
#endif
