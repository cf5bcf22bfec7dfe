// The browser windows on posix. What the program asks of them (create, show
// a page, fade, timers) is recorded as a line on the debug output
// ("BrowserWindows: ..."), and the pages go to the browser host
// (browser_host.h): an HTTP server on loopback with one shell page per
// window, started by the first create or displayPage. It serves the folder of
// the first page displayed (the program's temp folder). With
// KELVA_BROWSER_WINDOWS=chromium and a display, the windows open as Chromium
// application windows; otherwise the host runs headless and a browser may
// connect to it (tests do).
//
// The user-interface thread is a delivery thread of this object: page
// commands (the host's "app:" navigations and postPageCommand), close
// requests, timers, sent commands and the menu commands of the tray's page
// (browser_host.h) are queued and handed to
// BrowserEvents one at a time on that thread. A sendCommand from another
// thread waits until its command has run; one made on the delivery thread
// runs at once. Destruction stops the thread after the event that is running
// and releases every waiting sender with false.
#include <fcntl.h>
#include <unistd.h>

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
#include "platform/posix/browser_host.h"

namespace kelva::platform {

using posix::BrowserHost;
using posix::BrowserHostOptions;
using posix::browserWindowsWanted;

namespace {

const char* windowName(BrowserWindow w) { return w == BrowserWindow::Main ? "main" : "about"; }

class PosixBrowserWindows final : public BrowserWindows {
 public:
  PosixBrowserWindows(BrowserEvents& events, DebugOutput& debug) : events_(events), debug_(debug) {
    thread_ = std::thread([this] { deliver(); });
  }

  ~PosixBrowserWindows() override {
    // The host first: after it, no request thread queues anything.
    host_.reset();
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
    return startHost() ? kEmbedOk : kEmbedNoBrowserClass;
  }

  int displayPage(BrowserWindow window, std::string_view path) override {
    if (path.empty() || path.front() != '/') return kDisplayBadPath;
    record("display %s window %.*s", windowName(window), static_cast<int>(path.size()), path.data());
    if (!startHost()) return kDisplayNoBrowser;
    // The host serves the folder of the first page; the program writes all
    // its pages there.
    const std::string_view folder = path.substr(0, path.rfind('/') + 1);
    if (!host_->serveFolder(std::string(folder)) || !host_->display(window, path)) {
      record("the %s window cannot show %.*s: outside the served folder", windowName(window),
             static_cast<int>(path.size()), path.data());
      return kDisplayBadPath;
    }
    return kDisplayOk;
  }

  void fadeIn(BrowserWindow window, std::uint32_t ms) override {
    record("fade in %s window %u ms", windowName(window), static_cast<unsigned>(ms));
    if (startHost()) host_->show(window, true, ms);
  }
  void fadeOut(BrowserWindow window, std::uint32_t ms) override {
    record("fade out %s window %u ms", windowName(window), static_cast<unsigned>(ms));
    if (startHost()) host_->show(window, false, ms);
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
    return post(Item{Kind::PageCommand, window, command, nullptr});
  }

  BrowserHost* host() {
    std::lock_guard<std::mutex> lock(hostMu_);
    return host_.get();
  }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Kind { PageCommand, Command, Timer, Close, TrayCommand };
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

  bool post(Item item) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
    queue_.push_back(item);
    wake_.notify_all();
    return true;
  }

  // Starts the browser host once; false when it could not start.
  bool startHost() {
    std::lock_guard<std::mutex> lock(hostMu_);
    if (host_) return true;
    if (hostFailed_) return false;
    BrowserHostOptions options;
    options.openWindows = browserWindowsWanted(&options.chromium);
    options.log = [this](const std::string& line) { record("%s", line.c_str()); };
    options.pageCommand = [this](BrowserWindow window, int command) {
      post(Item{Kind::PageCommand, window, command, nullptr});
    };
    options.closeRequest = [this](BrowserWindow window) { post(Item{Kind::Close, window, 0, nullptr}); };
    // The tray's page is served by this host too: its menu commands reach
    // the tray on this object's user-interface thread.
    options.trayCommand = [this](int commandId) { post(Item{Kind::TrayCommand, BrowserWindow::Main, commandId, nullptr}); };
    const bool windows = options.openWindows;
    std::string error;
    host_ = BrowserHost::start(std::move(options), &error);
    if (!host_) {
      hostFailed_ = true;
      record("the browser host cannot start: %s", error.c_str());
      return false;
    }
    record("browser host on 127.0.0.1:%d, %s", host_->port(), windows ? "Chromium windows" : "headless");
    writeAddresses();
    return true;
  }

  // KELVA_BROWSER_HOST_URLS names a file (made readable by the user only)
  // that receives the two shells' addresses, for a person or a test that
  // opens them in a browser of its own.
  void writeAddresses() {
    const char* file = ::getenv("KELVA_BROWSER_HOST_URLS");
    if (file == nullptr || *file == '\0') return;
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = "main " + host_->shellUrl(BrowserWindow::Main) + "\nabout " +
                             host_->shellUrl(BrowserWindow::About) + "\n";
    const ssize_t written = ::write(fd, text.data(), text.size());
    (void)written;
    ::close(fd);
  }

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
      case Kind::Close: events_.onCloseRequest(item.window); break;
      case Kind::TrayCommand: posix::deliverTrayCommand(item.number); break;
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
  std::mutex hostMu_;
  std::unique_ptr<BrowserHost> host_;
  bool hostFailed_ = false;
};

}  // namespace

std::unique_ptr<BrowserWindows> createBrowserWindows(BrowserEvents& events, DebugOutput& debug) {
  return std::make_unique<PosixBrowserWindows>(events, debug);
}

const char* pageTemplateResourceType() { return "HTML"; }

namespace posix {

BrowserHost* browserHostOf(BrowserWindows& windows) {
  auto* own = dynamic_cast<PosixBrowserWindows*>(&windows);
  return own != nullptr ? own->host() : nullptr;
}

}  // namespace posix

}  // namespace kelva::platform
