// The updater's two browser windows (the main window and the About window)
// and the user-interface thread that owns them.
//
// The program asks for what it wants: make a window with its browser, show a
// page file in it, fade it in or out, start or stop a timer, and have its own
// commands carried to the user-interface thread. Everything the windows
// report (a page command from an "app:" navigation, a close request, a timer,
// a command sent to the main window) reaches BrowserEvents on that thread,
// one at a time; the program writes its page files only there.
//
// Which thread is the user-interface thread: Windows: the thread that called
// createBrowserWindows and runs the message loop (the hidden main window's);
// posix: a delivery thread of the backend. Fakes: the test's thread.
//
// This is the program's side of the browser host only. The backends of this
// build record what is asked of them on the debug output and carry the
// events; the windows themselves with the embedded browser, the fading and
// the "app:" interception are the browser host, which replaces their
// recording members later without changing this interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace kelva::platform {

class DebugOutput;

enum class BrowserWindow : int { Main = 0, About = 1 };

// The page command message of the windows: WM_APP + 50, wParam = command.
inline constexpr std::uint32_t kPageCommandMessage = 0x8000u + 50u;

// Results of embedding a browser (CreateWindow's WM_CREATE).
inline constexpr int kEmbedOk = 0;
inline constexpr int kEmbedOutOfMemory = -1;
inline constexpr int kEmbedNoBrowserClass = -2;
inline constexpr int kEmbedNoBrowserObject = -3;
inline constexpr int kEmbedActivationFailed = -4;
// Results of showing a page.
inline constexpr int kDisplayOk = 0;
inline constexpr int kDisplayNoBrowser = -5;
inline constexpr int kDisplayBadPath = -6;

// Called on the user-interface thread only.
class BrowserEvents {
 public:
  virtual ~BrowserEvents() = default;
  // A page navigated to "app:" + `command` in `window`.
  virtual void onPageCommand(BrowserWindow window, int command) = 0;
  // The window's close box (WM_CLOSE).
  virtual void onCloseRequest(BrowserWindow window) = 0;
  // A timer started with setTimer fired.
  virtual void onTimer(int timerId) = 0;
  // A command sent with sendCommand (WM_COMMAND to the hidden main window).
  virtual void onCommand(int commandId) = 0;
};

class BrowserWindows {
 public:
  // Destroys the windows; later sends return false.
  virtual ~BrowserWindows() = default;

  // User-interface thread only, unless said otherwise.

  // Creates `window` hidden, topmost, at the bottom right of the work area,
  // with its browser embedded; the embedding result (kEmbed*).
  virtual int create(BrowserWindow window) = 0;
  // Navigates the window's browser to the file at `path`; kDisplay*.
  virtual int displayPage(BrowserWindow window, std::string_view path) = 0;
  // Fades the window in (blend, activate) and gives it the focus, or fades
  // it out (blend, hide), over `ms` milliseconds.
  virtual void fadeIn(BrowserWindow window, std::uint32_t ms) = 0;
  virtual void fadeOut(BrowserWindow window, std::uint32_t ms) = 0;
  // Starts (or restarts) timer `timerId`, which fires every `ms` until
  // killed; stops it.
  virtual bool setTimer(int timerId, std::uint32_t ms) = 0;
  virtual void killTimer(int timerId) = 0;

  // Any thread: runs BrowserEvents::onCommand(commandId) on the
  // user-interface thread and returns after it ran (as SendMessage). On the
  // user-interface thread itself it runs at once. False when the windows
  // are gone or going (nothing ran).
  virtual bool sendCommand(int commandId) = 0;
  // Any thread: queues a page command for `window`, as the browser host does
  // for an "app:" navigation (PostMessage). False when it cannot be queued.
  virtual bool postPageCommand(BrowserWindow window, int command) = 0;
};

// The backend's windows; events go to `events`, which must outlive them.
// Call on the thread that is to be the user-interface thread (Windows).
std::unique_ptr<BrowserWindows> createBrowserWindows(BrowserEvents& events, DebugOutput& debug);

// The resource type of the page templates in the program's own resources,
// as Resources::loadProgramResource takes it: RT_HTML ("#23") on Windows,
// the named type "HTML" of the resource container on posix.
const char* pageTemplateResourceType();

}  // namespace kelva::platform
