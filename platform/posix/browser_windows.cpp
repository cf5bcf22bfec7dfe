// The browser windows on posix: no windows and no browser. What the program
// asks of them (create, show a page, fade, timers) is recorded as a line on
// the debug output ("BrowserWindows: ..."), so that a run shows which page
// file would be on screen; the browser host replaces these records later.
//
// The user-interface thread is a delivery thread of this object: page
// commands, close requests, timers and sent commands are queued and handed to
// BrowserEvents one at a time on that thread. A sendCommand from another
// thread waits until its command has run; one made on the delivery thread
// runs at once. Destruction stops the thread after the event that is running
// and releases every waiting sender with false.
#include <chrono>
#include <cstdarg>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/browser_windows.h"
#include "platform/debug_output.h"

namespace kelva::platform {

namespace {

const char* windowName(BrowserWindow w) { return w == BrowserWindow::Main ? "main" : "about"; }

class PosixBrowserWindows final : public BrowserWindows {
 public:
  PosixBrowserWindows(BrowserEvents& events, DebugOutput& debug) : events_(events), debug_(debug) {
    thread_ = std::thread([this] { deliver(); });
  }

  ~PosixBrowserWindows() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      for (Item& item : queue_) {
        if (item.done != nullptr) *item.done = Result::Dropped;
      }
      queue_.clear();
    }
    wake_.notify_all();
    done_.notify_all();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

  int create(BrowserWindow window) override {
    record("create %s window", windowName(window));
    return kEmbedOk;
  }

  int displayPage(BrowserWindow window, std::string_view path) override {
    if (path.empty()) return kDisplayBadPath;
    record("display %s window %.*s", windowName(window), static_cast<int>(path.size()), path.data());
    return kDisplayOk;
  }

  void fadeIn(BrowserWindow window, std::uint32_t ms) override {
    record("fade in %s window %u ms", windowName(window), static_cast<unsigned>(ms));
  }
  void fadeOut(BrowserWindow window, std::uint32_t ms) override {
    record("fade out %s window %u ms", windowName(window), static_cast<unsigned>(ms));
  }

  bool setTimer(int timerId, std::uint32_t ms) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return false;
      timers_[timerId] = Timer{ms, Clock::now() + std::chrono::milliseconds(ms)};
    }
    wake_.notify_all();
    record("set timer %d %u ms", timerId, static_cast<unsigned>(ms));
    return true;
  }

  void killTimer(int timerId) override {
    bool had = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      had = timers_.erase(timerId) != 0;
    }
    if (had) record("kill timer %d", timerId);
  }

  bool sendCommand(int commandId) override {
    if (std::this_thread::get_id() == thread_.get_id()) {
      events_.onCommand(commandId);
      return true;
    }
    Result result = Result::Pending;
    std::unique_lock<std::mutex> lock(mu_);
    if (stopping_) return false;
    queue_.push_back(Item{Kind::Command, BrowserWindow::Main, commandId, &result});
    wake_.notify_all();
    done_.wait(lock, [&] { return result != Result::Pending; });
    return result == Result::Ran;
  }

  bool postPageCommand(BrowserWindow window, int command) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
    queue_.push_back(Item{Kind::PageCommand, window, command, nullptr});
    wake_.notify_all();
    return true;
  }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Kind { PageCommand, Command, Timer };
  enum class Result { Pending, Ran, Dropped };
  struct Item {
    Kind kind;
    BrowserWindow window;
    int number;
    Result* done;  // a waiting sender's result, or nullptr
  };
  struct Timer {
    std::uint32_t ms;
    Clock::time_point due;
  };

  void record(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    debug_.write(std::string("BrowserWindows: ") + line + "\n");
  }

  void deliver() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
      if (!queue_.empty()) {
        Item item = queue_.front();
        queue_.pop_front();
        lock.unlock();
        dispatch(item);
        lock.lock();
        if (item.done != nullptr) {
          *item.done = Result::Ran;
          done_.notify_all();
        }
        continue;
      }
      // The earliest due timer, if any, bounds the wait.
      auto next = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (next == timers_.end() || it->second.due < next->second.due) next = it;
      }
      if (next == timers_.end()) {
        wake_.wait(lock);
        continue;
      }
      if (Clock::now() < next->second.due) {
        wake_.wait_until(lock, next->second.due);
        continue;
      }
      next->second.due = Clock::now() + std::chrono::milliseconds(next->second.ms);
      queue_.push_back(Item{Kind::Timer, BrowserWindow::Main, next->first, nullptr});
    }
    done_.notify_all();
  }

  void dispatch(const Item& item) {
    switch (item.kind) {
      case Kind::PageCommand: events_.onPageCommand(item.window, item.number); break;
      case Kind::Command: events_.onCommand(item.number); break;
      case Kind::Timer: events_.onTimer(item.number); break;
    }
  }

  BrowserEvents& events_;
  DebugOutput& debug_;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::deque<Item> queue_;
  std::map<int, Timer> timers_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<BrowserWindows> createBrowserWindows(BrowserEvents& events, DebugOutput& debug) {
  return std::make_unique<PosixBrowserWindows>(events, debug);
}

const char* pageTemplateResourceType() { return "HTML"; }

}  // namespace kelva::platform
