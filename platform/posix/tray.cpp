// The tray on posix. A Linux desktop's panel icon needs a tray host (an
// XEmbed system tray or a StatusNotifierItem watcher on the session bus) that
// the machines this runs on, Xvfb included, do not have (docs/platform.md):
// the backend keeps the icon's frames, tooltip and menu, answers for them,
// and records what it is asked on the debug output ("Tray: ...").
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/debug_output.h"
#include "platform/tray.h"

namespace kelva::platform {

namespace {

class PosixTray final : public Tray {
 public:
  explicit PosixTray(DebugOutput& debug) : debug_(debug) {}
  ~PosixTray() override { remove(); }
  PosixTray(const PosixTray&) = delete;
  PosixTray& operator=(const PosixTray&) = delete;

  void setFrames(std::vector<TrayFrame> frames) override {
    std::lock_guard<std::mutex> lock(mu_);
    record("frames " + std::to_string(frames.size()));
    frames_ = std::move(frames);
  }
  void setTooltip(std::u16string text) override {
    std::lock_guard<std::mutex> lock(mu_);
    tooltip_ = std::move(text);
  }
  bool show() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!shown_) record("icon shown");
    shown_ = true;
    return true;
  }
  void remove() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (shown_) record("icon removed");
    shown_ = false;
  }
  bool shown() override {
    std::lock_guard<std::mutex> lock(mu_);
    return shown_;
  }
  void setMenu(std::vector<MenuItem> items) override {
    std::lock_guard<std::mutex> lock(mu_);
    record("menu of " + std::to_string(items.size()) + " items");
    menu_ = std::move(items);
  }
  bool setChecked(int commandId, bool checked) override {
    std::lock_guard<std::mutex> lock(mu_);
    return checkMenuItem(menu_, commandId, checked);
  }
  std::vector<MenuItem> menu() override {
    std::lock_guard<std::mutex> lock(mu_);
    return menu_;
  }
  bool notice(const std::u16string&, const std::u16string&) override { return false; }

 private:
  void record(const std::string& what) { debug_.write("Tray: " + what + "\n"); }

  DebugOutput& debug_;
  std::mutex mu_;
  std::vector<TrayFrame> frames_;
  std::u16string tooltip_;
  std::vector<MenuItem> menu_;
  bool shown_ = false;
};

}  // namespace

std::unique_ptr<Tray> createTray(TrayEvents&, DebugOutput& debug) { return std::make_unique<PosixTray>(debug); }

}  // namespace kelva::platform
