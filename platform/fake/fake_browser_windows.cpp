#include "platform/fake/fake_browser_windows.h"

namespace kelva::platform::fake {

namespace {
const char* name(BrowserWindow w) { return w == BrowserWindow::Main ? "main" : "about"; }
}  // namespace

void FakeBrowserWindows::add(std::string call) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(std::move(call));
}

int FakeBrowserWindows::create(BrowserWindow window) {
  add(std::string("create ") + name(window));
  return embedResult;
}

int FakeBrowserWindows::displayPage(BrowserWindow window, std::string_view path) {
  if (path.empty()) return kDisplayBadPath;
  add(std::string("display ") + name(window) + " " + std::string(path));
  return kDisplayOk;
}

void FakeBrowserWindows::fadeIn(BrowserWindow window, std::uint32_t ms) {
  add(std::string("fade in ") + name(window) + " " + std::to_string(ms));
  std::lock_guard<std::mutex> lock(mu_);
  shown_[static_cast<int>(window)] = true;
}

void FakeBrowserWindows::fadeOut(BrowserWindow window, std::uint32_t ms) {
  add(std::string("fade out ") + name(window) + " " + std::to_string(ms));
  std::lock_guard<std::mutex> lock(mu_);
  shown_[static_cast<int>(window)] = false;
}

bool FakeBrowserWindows::setTimer(int timerId, std::uint32_t ms) {
  add("timer " + std::to_string(timerId) + " " + std::to_string(ms));
  std::lock_guard<std::mutex> lock(mu_);
  timers_[timerId] = ms;
  return true;
}

void FakeBrowserWindows::killTimer(int timerId) {
  bool had = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    had = timers_.erase(timerId) != 0;
  }
  if (had) add("kill " + std::to_string(timerId));
}

bool FakeBrowserWindows::sendCommand(int commandId) {
  add("command " + std::to_string(commandId));
  events_.onCommand(commandId);
  return true;
}

bool FakeBrowserWindows::postPageCommand(BrowserWindow window, int command) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.emplace_back(window, command);
  return true;
}

int FakeBrowserWindows::deliver() {
  int n = 0;
  for (;;) {
    std::pair<BrowserWindow, int> next;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.empty()) return n;
      next = queue_.front();
      queue_.erase(queue_.begin());
    }
    events_.onPageCommand(next.first, next.second);
    ++n;
  }
}

bool FakeBrowserWindows::fire(int timerId) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (timers_.count(timerId) == 0) return false;
  }
  events_.onTimer(timerId);
  return true;
}

std::vector<std::string> FakeBrowserWindows::calls() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

void FakeBrowserWindows::clearCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

std::map<int, std::uint32_t> FakeBrowserWindows::timers() {
  std::lock_guard<std::mutex> lock(mu_);
  return timers_;
}

bool FakeBrowserWindows::shown(BrowserWindow window) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = shown_.find(static_cast<int>(window));
  return it != shown_.end() && it->second;
}

}  // namespace kelva::platform::fake
