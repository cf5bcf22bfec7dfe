// The tray on posix. A Linux desktop's panel icon needs a tray host (an
// XEmbed system tray or a StatusNotifierItem watcher on the session bus) that
// the machines this runs on, Xvfb included, do not have (docs/platform.md).
// So the icon and its menu are a page of the browser host instead
// (browser_host.h): every change (frames, tooltip, menu, check marks, shown
// or not) is published to the hosts of the process, which serve it as the
// tray's page, and a menu item chosen there comes back to TrayEvents. The
// browser windows' host hands it over on their user-interface thread; a host
// without windows (a test's) hands it over on its request thread. What the
// tray is asked is also recorded on the debug output ("Tray: ...").
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/debug_output.h"
#include "platform/posix/browser_host.h"
#include "platform/tray.h"

namespace kelva::platform {

namespace {

class PosixTray final : public Tray {
 public:
  PosixTray(TrayEvents& events, DebugOutput& debug) : events_(events), debug_(debug) {
    ticket_ = posix::setTrayCommandSink([this](int commandId) { chosen(commandId); });
    std::lock_guard<std::mutex> lock(mu_);
    publish();
  }
  ~PosixTray() override {
    posix::clearTrayCommandSink(ticket_);
    remove();
    // The page shows no tray any more (not this one's last menu).
    posix::publishTray(posix::TrayPageState{});
  }
  PosixTray(const PosixTray&) = delete;
  PosixTray& operator=(const PosixTray&) = delete;

  void setFrames(std::vector<TrayFrame> frames) override {
    std::lock_guard<std::mutex> lock(mu_);
    record("frames " + std::to_string(frames.size()));
    state_.frames = std::move(frames);
    publish();
  }
  void setTooltip(std::u16string text) override {
    std::lock_guard<std::mutex> lock(mu_);
    state_.tooltip = std::move(text);
    publish();
  }
  bool show() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!state_.shown) record("icon shown");
    state_.shown = true;
    publish();
    return true;
  }
  void remove() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!state_.shown) return;
    record("icon removed");
    state_.shown = false;
    publish();
  }
  bool shown() override {
    std::lock_guard<std::mutex> lock(mu_);
    return state_.shown;
  }
  void setMenu(std::vector<MenuItem> items) override {
    std::lock_guard<std::mutex> lock(mu_);
    record("menu of " + std::to_string(items.size()) + " items");
    state_.menu = std::move(items);
    publish();
  }
  bool setChecked(int commandId, bool checked) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!checkMenuItem(state_.menu, commandId, checked)) return false;
    publish();
    return true;
  }
  std::vector<MenuItem> menu() override {
    std::lock_guard<std::mutex> lock(mu_);
    return state_.menu;
  }
  bool notice(const std::u16string&, const std::u16string&) override { return false; }

 private:
  void record(const std::string& what) { debug_.write("Tray: " + what + "\n"); }
  // Lock held: the page shows the state as it is now.
  void publish() { posix::publishTray(state_); }

  // A menu item chosen on the tray's page (not under the lock: the command
  // may change the menu).
  void chosen(int commandId) {
    record("menu command " + std::to_string(commandId));
    events_.onTrayCommand(commandId);
  }

  TrayEvents& events_;
  DebugOutput& debug_;
  std::uint64_t ticket_ = 0;
  std::mutex mu_;
  posix::TrayPageState state_;
};

}  // namespace

std::unique_ptr<Tray> createTray(TrayEvents& events, DebugOutput& debug) {
  return std::make_unique<PosixTray>(events, debug);
}

}  // namespace kelva::platform
