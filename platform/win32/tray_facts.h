// For tests of the Windows tray: the hooks a test drives as the shell and the
// user would, and what the shell says about the icon. No Windows header here:
// tests include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelva::platform::win32 {

// The callback message of the icon's notifications.
inline constexpr unsigned kTrayCallbackMessage = 4702;

// Sends the tray window of this process the icon's notification with the
// mouse message `mouseMessage` (e.g. 0x0201, WM_LBUTTONDOWN), as the shell
// does; returns when the window has handled it (after the menu, if one
// opened, closed). False when this process has no tray window.
bool sendTrayNotification(unsigned mouseMessage);

// Sends the tray window the "TaskbarCreated" message, as the shell
// broadcasts it after Explorer restarted.
bool sendTaskbarCreated();

// Whether the shell has this process's icon now (it accepts a change of it).
bool trayIconInShell();
// Removes the icon from the shell behind the tray's back, as a shell that
// restarted has lost it.
bool dropTrayIconFromShell();

// One item of an open popup menu: its id (0 for separators and submenus)
// and whether it is checked, separator, submenu.
struct OpenMenuItem {
  unsigned id = 0;
  bool checked = false;
  bool separator = false;
  bool submenu = false;
};

// From another thread: waits up to `timeoutMs` for a popup menu of this
// process to open, reads its items, then chooses the item `chooseId` with
// the keyboard (or closes the menu when `chooseId` is 0 or not among the
// top-level items). False when no menu opened.
bool chooseFromOpenMenu(unsigned chooseId, std::uint32_t timeoutMs, std::vector<OpenMenuItem>* items);

// Whether a popup menu of this process is open now.
bool menuOpen();

// What the tray of this process last gave the shell: the index of the frame
// shown, that frame's icon handle (as a number; the blank icon for a frame
// without one), whether the icon is shown, and how many animation timer
// ticks the tray has handled. False when this process has no tray.
struct TrayIconFacts {
  std::size_t frame = 0;
  std::uintptr_t icon = 0;
  bool shown = false;
  std::uint64_t ticks = 0;
};
bool trayIconFacts(TrayIconFacts* out);

}  // namespace kelva::platform::win32
