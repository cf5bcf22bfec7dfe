// A dumb stand-in for the browser windows: records every call, keeps the
// timers and the queued page commands, and lets the test act as the
// user-interface thread (deliver queued commands, fire a timer). sendCommand
// runs the event at once on the calling thread: in the unit tests the
// test's own thread is the user-interface thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/browser_windows.h"

namespace kelva::platform::fake {

class FakeBrowserWindows : public BrowserWindows {
 public:
  explicit FakeBrowserWindows(BrowserEvents& events) : events_(events) {}

  int create(BrowserWindow window) override;
  int displayPage(BrowserWindow window, std::string_view path) override;
  void fadeIn(BrowserWindow window, std::uint32_t ms) override;
  void fadeOut(BrowserWindow window, std::uint32_t ms) override;
  bool setTimer(int timerId, std::uint32_t ms) override;
  void killTimer(int timerId) override;
  bool sendCommand(int commandId) override;
  bool postPageCommand(BrowserWindow window, int command) override;

  // Runs the queued page commands, oldest first; how many ran.
  int deliver();
  // Fires timer `timerId` when it is running; false otherwise.
  bool fire(int timerId);

  // Recorded calls: "create main", "display main <path>", "fade in main 1000",
  // "fade out main 1000", "timer 1 20000", "kill 1", "command 3503".
  std::vector<std::string> calls();
  void clearCalls();
  std::map<int, std::uint32_t> timers();  // running timers and their intervals
  // Whether the window was last faded in (not out).
  bool shown(BrowserWindow window);

  // Results the next calls give.
  int embedResult = kEmbedOk;

 private:
  void add(std::string call);

  BrowserEvents& events_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<int, std::uint32_t> timers_;
  std::vector<std::pair<BrowserWindow, int>> queue_;
  std::map<int, bool> shown_;
};

}  // namespace kelva::platform::fake
