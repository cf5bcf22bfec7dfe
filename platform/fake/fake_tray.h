// A stand-in for the tray icon: keeps what it is given, records the calls,
// and lets the test click the icon and choose menu items (on the test's
// thread, which acts as the user-interface thread).
#pragma once

#include <string>
#include <vector>

#include "platform/tray.h"

namespace kelva::platform::fake {

class FakeTray : public Tray {
 public:
  explicit FakeTray(TrayEvents& events) : events_(events) {}

  void setFrames(std::vector<TrayFrame> frames) override;
  void setTooltip(std::u16string text) override;
  bool show() override;
  void remove() override;
  bool shown() override { return shown_; }
  void setMenu(std::vector<MenuItem> items) override;
  bool setChecked(int commandId, bool checked) override;
  std::vector<MenuItem> menu() override { return menu_; }
  bool notice(const std::u16string& title, const std::u16string& text) override;

  // The user chooses the item `commandId` of the menu: false (nothing
  // happens) when the menu has no such enabled item, as a user could not.
  bool choose(int commandId);

  // Recorded calls: "frames 14", "tooltip", "show", "remove", "menu 13",
  // "check 40005 on", "notice".
  std::vector<std::string> calls;
  std::vector<TrayFrame> frames;
  std::u16string tooltip;
  std::vector<std::u16string> notices;
  bool showResult = true;

 private:
  TrayEvents& events_;
  bool shown_ = false;
  std::vector<MenuItem> menu_;
};

}  // namespace kelva::platform::fake
