// For tests of the Windows browser windows: what the system says about the
// windows that this process's BrowserWindows made, and the host's hooks that
// a test drives as the browser or the user would. No Windows header here:
// tests include this.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/browser_windows.h"

namespace kelva::platform::win32 {

struct BrowserWindowFacts {
  std::string className;
  std::string title;
  std::uint32_t style = 0;
  std::uint32_t exStyle = 0;
  std::uint32_t classStyle = 0;
  int left = 0, top = 0, width = 0, height = 0;  // the window rectangle
  bool visible = false;
  bool topmost = false;
  bool hasBrowser = false;     // the host holds an embedded browser object
  int workAreaRight = 0;       // the desktop work area now
  int workAreaBottom = 0;
};

// The window `window` of this process; false when there is none.
bool browserWindowFacts(BrowserWindow window, BrowserWindowFacts* out);

// Hands `url` to the host's TranslateUrl as the browser does before a
// navigation: true when the host translated it, with the address it gave.
// False also when the window has no host.
bool hostTranslateUrl(BrowserWindow window, const std::wstring& url, std::wstring* translated);

// Whether the host suppresses the context menu and asks for no 3-D border
// (ShowContextMenu and GetHostInfo, as the browser calls them).
bool hostSuppressesContextMenu(BrowserWindow window);
bool hostAsksForNoBorder(BrowserWindow window);

// Posts WM_CLOSE to the window, as its close box does.
bool postCloseToBrowserWindow(BrowserWindow window);

// An icon's colour image: its width and its pixels (32 bits each, top row
// first).
struct IconImage {
  int width = 0;
  std::vector<std::uint32_t> pixels;
};
// The large or small icon of the window's class (GetClassLongPtr); false
// when the window does not exist or its class has no such icon.
bool browserClassIcon(BrowserWindow window, bool small, IconImage* out);
// Icon `id` of the library file `path` at the system's large or small icon
// size; false when there is none.
bool libraryIcon(const std::string& path, int id, bool small, IconImage* out);
// Unregisters the window's class when no window of it exists, so that the
// next create registers it again (with the icons found then).
void forgetBrowserClass(BrowserWindow window);

// Waits up to `timeoutMs` for a message box of this process titled
// `title`, reads its text and presses its OK button; false when none came.
bool answerMessageBox(const std::string& title, std::uint32_t timeoutMs, std::string* text);
// Puts this thread into the multi-threaded COM apartment (and takes it out).
bool enterMultiThreadedApartment();
void leaveApartment();

// Runs this thread's message loop until `done` is true or `timeoutMs` passed;
// returns `done()`.
bool pumpMessagesUntil(const std::function<bool()>& done, std::uint32_t timeoutMs);

}  // namespace kelva::platform::win32
