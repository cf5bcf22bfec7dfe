// The updater's icon in the notification area of the taskbar, and its menu.
//
// The program gives the icon's animation frames (icon files as the common
// library's icon groups give them), its tooltip and its menu (the items of a
// menu resource, with their check marks); the backend shows the icon, steps
// through the frames, opens the menu when the icon is clicked (left button
// down, left double click, right button down; a left button release does
// not) and hands the chosen command to TrayEvents on the user-interface
// thread. When the taskbar is re-created (Explorer restarted), the backend
// adds the icon again.
//
// Windows: Shell_NotifyIconW with a hidden window of the creating thread for
// the icon's notifications, its animation timer and the menu's WM_COMMAND;
// call createTray on the user-interface thread (the thread of the message
// loop). Posix: no panel icon (docs/platform.md says why): the backend keeps
// what it is given and records it on the debug output ("Tray: ..."); no
// click reaches it. Fakes: the test's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/resources.h"

namespace kelva::platform {

class DebugOutput;

class TrayEvents {
 public:
  virtual ~TrayEvents() = default;
  // A menu item was chosen: its command id.
  virtual void onTrayCommand(int commandId) = 0;
};

struct TrayFrame {
  std::vector<std::uint8_t> icoFile;  // an icon file; empty: a blank frame
  std::uint32_t durationMs = 500;
};

class Tray {
 public:
  // Removes the icon.
  virtual ~Tray() = default;

  // The frames of the icon; more than one frame animate, each shown for its
  // duration. A frame whose icon cannot be made is shown blank.
  virtual void setFrames(std::vector<TrayFrame> frames) = 0;
  // The tooltip (up to 127 characters are shown); changes a shown icon's
  // tooltip at once.
  virtual void setTooltip(std::u16string text) = 0;
  // Adds the icon to the notification area (or updates it when it is
  // there) and starts the animation. False when the shell refused.
  virtual bool show() = 0;
  // Takes the icon away and stops the animation.
  virtual void remove() = 0;
  // Whether the icon is in the notification area.
  virtual bool shown() = 0;

  // The menu that a click on the icon opens: `items` are the items of the
  // popup (a menu resource's first popup's children), separators and
  // submenus included. Empty: the icon has no menu.
  virtual void setMenu(std::vector<MenuItem> items) = 0;
  // Sets or clears the check mark of the item `commandId`, wherever it is in
  // the menu; false when the menu has no such item.
  virtual bool setChecked(int commandId, bool checked) = 0;
  // The menu as it is now (with the check marks).
  virtual std::vector<MenuItem> menu() = 0;

  // A notice beside the icon (a balloon), for the user to read; false when
  // the system cannot show one (then nothing is shown).
  virtual bool notice(const std::u16string& title, const std::u16string& text) = 0;
};

// The backend's tray icon; events go to `events`, which must outlive it.
// Windows: call on the user-interface thread.
std::unique_ptr<Tray> createTray(TrayEvents& events, DebugOutput& debug);

// Finds the item `commandId` in a menu tree; nullptr when it has none.
inline MenuItem* findMenuItem(std::vector<MenuItem>& items, int commandId) {
  for (MenuItem& item : items) {
    if (!item.separator && !item.popup() && item.id == commandId) return &item;
    if (MenuItem* inner = findMenuItem(item.children, commandId)) return inner;
  }
  return nullptr;
}

// Sets the check mark of `commandId` in a menu tree; false when it has none.
inline bool checkMenuItem(std::vector<MenuItem>& items, int commandId, bool checked) {
  MenuItem* item = findMenuItem(items, commandId);
  if (item == nullptr) return false;
  item->flags = static_cast<std::uint16_t>(checked ? (item->flags | MenuItem::kChecked)
                                                   : (item->flags & ~MenuItem::kChecked));
  return true;
}

}  // namespace kelva::platform
