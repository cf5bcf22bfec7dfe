#include "platform/fake/fake_tray.h"

namespace kelva::platform::fake {

namespace {
std::size_t countItems(const std::vector<MenuItem>& items) {
  std::size_t n = 0;
  for (const MenuItem& item : items) n += 1 + countItems(item.children);
  return n;
}
}  // namespace

void FakeTray::setFrames(std::vector<TrayFrame> given) {
  calls.push_back("frames " + std::to_string(given.size()));
  frames = std::move(given);
}

void FakeTray::setTooltip(std::u16string text) {
  calls.push_back("tooltip");
  tooltip = std::move(text);
}

bool FakeTray::show() {
  calls.push_back("show");
  if (showResult) shown_ = true;
  return showResult;
}

void FakeTray::remove() {
  calls.push_back("remove");
  shown_ = false;
}

void FakeTray::setMenu(std::vector<MenuItem> items) {
  calls.push_back("menu " + std::to_string(countItems(items)));
  menu_ = std::move(items);
}

bool FakeTray::setChecked(int commandId, bool checked) {
  calls.push_back("check " + std::to_string(commandId) + (checked ? " on" : " off"));
  return checkMenuItem(menu_, commandId, checked);
}

bool FakeTray::notice(const std::u16string&, const std::u16string& text) {
  calls.push_back("notice");
  notices.push_back(text);
  return shown_;
}

bool FakeTray::choose(int commandId) {
  const MenuItem* item = findMenuItem(menu_, commandId);
  if (item == nullptr || item->grayed()) return false;
  events_.onTrayCommand(commandId);
  return true;
}

}  // namespace kelva::platform::fake
