// The posix browser host: the updater's two windows as pages of a small HTTP
// server on loopback, shown by a browser.
//
// The host serves one folder (the program's temp folder, where the page
// files are written) read-only, and one shell page per window. The shell
// shows the window's current page file in a frame, fades it in and out, and
// turns every "app:" navigation of the page (a link, a form, a script that
// changes the location) into a page command that it posts back to the host;
// the host reads the number with AppUrlCommand (platform/app_url.h). What
// the program asks of a window (show this page, fade in, fade out) reaches
// the shell by long polling: each request returns the window's state when it
// changes or after 15 s, so every wait is bounded on both sides.
//
// The lock:
//   - the server listens on 127.0.0.1 only;
//   - every address carries a random token of 128 bits, read from
//     /dev/urandom for each run: the pages are served under the host name
//     "<token>.localhost:<port>" (a browser resolves it to the loopback
//     address), and a request whose Host is not exactly that is refused, so
//     a page of another site (or a rebound DNS name) reaches nothing;
//   - a command and a close request also carry the token in the header
//     "X-Kelva-Token" and must come from the host's own Origin;
//   - a request marked as coming from another site (Sec-Fetch-Site) is
//     refused;
//   - only regular files inside the served folder are served: no "..", no
//     symbolic link that leads outside, no directory (so no listing);
//   - every answer forbids caching, framing by another site and sending the
//     address on as a referrer.
//
// The tray's page: the posix tray (platform/posix/tray.cpp) publishes its
// state (shown or not, the animation frames, the tooltip, the menu with its
// check marks and disabled items) with publishTray; every host of the
// process serves it as a third shell page, "/.kelva/tray": a small window
// with the icon as a button that opens the menu. The page animates the
// frames itself, each for its duration, and learns a new state (a rebuilt
// menu after a language switch, a check mark) by long polling like the
// windows' shells. A chosen item comes back as a command with the same lock
// as the windows' commands; the host takes only the id of an enabled item
// of the menu it serves, and hands it to `trayCommand` (the posix browser
// windows queue it for their user-interface thread, which passes it to
// deliverTrayCommand), or, without one, to deliverTrayCommand at once.
//
// Windows: with `openWindows` and a display, each window opens as a Chromium
// application window (its own process and private profile folder) when it is
// faded in and closes after it is faded out; a window the user closes is
// reported as a close request. The host ends every Chromium it started when
// it is destroyed (and Linux ends them when the host's thread dies).
// Without windows the host runs headless and a test's browser connects.
//
// Thread safety: every member may be called from any thread. Events are
// called on the server's threads, never with the host's lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/browser_windows.h"
#include "platform/resources.h"
#include "platform/tray.h"

namespace kelva::platform::posix {

struct BrowserHostOptions {
  // Open Chromium application windows (needs `chromium` and a display).
  bool openWindows = false;
  std::string chromium;  // the browser's program
  // A line for the debug output (refused requests, windows started).
  std::function<void(const std::string&)> log;
  // What the shells send: a page command, or a close request for a window
  // that is shown (the user closed its browser window).
  std::function<void(BrowserWindow, int)> pageCommand;
  std::function<void(BrowserWindow)> closeRequest;
  // A menu command chosen on the tray's page (the id of an enabled item).
  std::function<void(int)> trayCommand;
};

class BrowserHost {
 public:
  // Starts the server on a free loopback port; nullptr and `*error` when it
  // cannot.
  static std::unique_ptr<BrowserHost> start(BrowserHostOptions options, std::string* error);
  virtual ~BrowserHost() = default;

  // "http://<token>.localhost:<port>", the origin of every page.
  virtual std::string origin() const = 0;
  // The value the Host header must carry ("<token>.localhost:<port>").
  virtual std::string hostName() const = 0;
  virtual const std::string& token() const = 0;
  virtual int port() const = 0;
  // The address of the window's shell page.
  virtual std::string shellUrl(BrowserWindow window) const = 0;
  // The address of the tray's page.
  virtual std::string trayUrl() const = 0;

  // The folder that is served (an absolute path); set once, by the first
  // call. False when `folder` is not absolute or not inside the folder
  // served.
  virtual bool serveFolder(const std::string& folder) = 0;
  // Shows the file at `path` (inside the served folder) in the window; the
  // shell loads it again even when the name is the same. False when the
  // path is not inside the folder.
  virtual bool display(BrowserWindow window, std::string_view path) = 0;
  // Fades the window in (and gives it the focus) or out over `ms`.
  virtual void show(BrowserWindow window, bool shown, std::uint32_t ms) = 0;
};

// What the tray's page shows.
struct TrayPageState {
  bool shown = false;
  std::u16string tooltip;
  std::vector<TrayFrame> frames;
  std::vector<MenuItem> menu;
};

// Hands the tray's state to every host of the process, and to hosts that
// start later.
void publishTray(TrayPageState state);
// The tray's menu commands go to `sink` (empty: nowhere). Returns a ticket
// for clearTrayCommandSink.
std::uint64_t setTrayCommandSink(std::function<void(int)> sink);
// Clears the sink when it is still the one of `ticket`; waits for a command
// it is running on another thread.
void clearTrayCommandSink(std::uint64_t ticket);
// Passes a chosen command to the sink; false when there is none.
bool deliverTrayCommand(int commandId);

// Whether Chromium windows may be opened: KELVA_BROWSER_WINDOWS=chromium,
// DISPLAY set and the browser found (KELVA_CHROMIUM, else "chromium" or
// "chromium-browser" on the PATH). `*chromium` is the program.
bool browserWindowsWanted(std::string* chromium);

// The host behind the posix BrowserWindows, started by its first create or
// displayPage; nullptr before, or for windows of another backend.
BrowserHost* browserHostOf(BrowserWindows& windows);

}  // namespace kelva::platform::posix
