// The browser windows on Windows, as far as this build has them: the
// user-interface thread's side only. A hidden window of the class
// "Kelva Browser Events" on the creating thread receives the page command
// message (WM_APP + 50), WM_CLOSE requests, WM_TIMER and the sent WM_COMMAND,
// and hands them to BrowserEvents; the thread's message loop (the hidden main
// window's GetMessage loop) dispatches them. What the program asks of the two
// browser windows themselves (create, show a page, fade) is recorded on the
// debug output ("BrowserWindows: ..."); the browser host with the
// WebBrowser control replaces these records later.
//
// The event window is an ordinary hidden top-level window, not a
// message-only one: NT 4 has no HWND_MESSAGE.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/browser_windows.h"
#include "platform/debug_output.h"
#include "platform/win32/support.h"

namespace kelva::platform {

namespace {

constexpr char kEventClass[] = "Kelva Browser Events";
// WPARAM of the page command carries the command, LPARAM the window.
constexpr UINT kPageCommand = WM_APP + 50;

const char* windowName(BrowserWindow w) { return w == BrowserWindow::Main ? "main" : "about"; }

LRESULT CALLBACK eventProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* events = reinterpret_cast<BrowserEvents*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  if (events != nullptr) {
    switch (message) {
      case kPageCommand:
        events->onPageCommand(lParam == 1 ? BrowserWindow::About : BrowserWindow::Main, static_cast<int>(wParam));
        return 0;
      case WM_COMMAND:
        events->onCommand(static_cast<int>(LOWORD(wParam)));
        return 0;
      case WM_TIMER:
        events->onTimer(static_cast<int>(wParam));
        return 0;
      case WM_CLOSE:
        events->onCloseRequest(BrowserWindow::Main);
        return 0;
      default:
        break;
    }
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

class Win32BrowserWindows final : public BrowserWindows {
 public:
  Win32BrowserWindows(BrowserEvents& events, DebugOutput& debug) : debug_(debug) {
    HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSA windowClass;
    ZeroMemory(&windowClass, sizeof windowClass);
    windowClass.lpfnWndProc = eventProcedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kEventClass;
    RegisterClassA(&windowClass);  // already registered by an earlier object: fine
    window_ = CreateWindowA(kEventClass, "", WS_OVERLAPPED, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                            CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
    if (window_ != nullptr) SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&events));
  }

  ~Win32BrowserWindows() override {
    if (window_ != nullptr) {
      SetWindowLongPtrA(window_, GWLP_USERDATA, 0);
      DestroyWindow(window_);
    }
  }
  Win32BrowserWindows(const Win32BrowserWindows&) = delete;
  Win32BrowserWindows& operator=(const Win32BrowserWindows&) = delete;

  int create(BrowserWindow window) override {
    record("create %s window", windowName(window));
    return window_ != nullptr ? kEmbedOk : kEmbedNoBrowserObject;
  }

  int displayPage(BrowserWindow window, std::string_view path) override {
    if (path.empty()) return kDisplayBadPath;
    record("display %s window %.*s", windowName(window), static_cast<int>(path.size()), path.data());
    return kDisplayOk;
  }

  void fadeIn(BrowserWindow window, std::uint32_t ms) override {
    record("fade in %s window %u ms", windowName(window), static_cast<unsigned>(ms));
  }
  void fadeOut(BrowserWindow window, std::uint32_t ms) override {
    record("fade out %s window %u ms", windowName(window), static_cast<unsigned>(ms));
  }

  bool setTimer(int timerId, std::uint32_t ms) override {
    if (window_ == nullptr) return false;
    record("set timer %d %u ms", timerId, static_cast<unsigned>(ms));
    return SetTimer(window_, static_cast<UINT_PTR>(timerId), ms, nullptr) != 0;
  }

  void killTimer(int timerId) override {
    if (window_ != nullptr && KillTimer(window_, static_cast<UINT_PTR>(timerId))) record("kill timer %d", timerId);
  }

  bool sendCommand(int commandId) override {
    if (window_ == nullptr) return false;
    // SendMessage runs the procedure at once on the window's own thread and
    // waits for that thread's loop from any other.
    if (!IsWindow(window_)) return false;
    SendMessageA(window_, WM_COMMAND, static_cast<WPARAM>(commandId & 0xFFFF), 0);
    return true;
  }

  bool postPageCommand(BrowserWindow window, int command) override {
    if (window_ == nullptr) return false;
    return PostMessageA(window_, kPageCommand, static_cast<WPARAM>(command),
                        window == BrowserWindow::About ? 1 : 0) != FALSE;
  }

 private:
  void record(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    debug_.write(std::string("BrowserWindows: ") + line + "\n");
  }

  DebugOutput& debug_;
  HWND window_ = nullptr;
};

}  // namespace

std::unique_ptr<BrowserWindows> createBrowserWindows(BrowserEvents& events, DebugOutput& debug) {
  return std::make_unique<Win32BrowserWindows>(events, debug);
}

const char* pageTemplateResourceType() { return "#23"; }

}  // namespace kelva::platform
