// The hidden main window: RegisterClassA + CreateWindowA on the calling
// thread, never shown, and the GetMessage loop of that thread.
//
// PostQuitMessage acts on the calling thread's queue only, so quit(code) from
// another thread posts a private message to the window, and the window's own
// thread posts the quit message when it handles it.
#include <string>

#include "platform/win32/support.h"

namespace kelva::platform::win32 {
namespace {

// Private to this window class: "make the window's thread quit with wParam".
constexpr UINT kQuitRequest = WM_APP + 1;

// GWLP_USERDATA holds this flag (non-zero) while the object destroys its own
// window: the loop was not asked to end then, and a quit message left behind
// would end the next loop on this thread before it started.
constexpr LONG_PTR kDestroyingQuietly = 1;

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      if (GetWindowLongPtrA(window, GWLP_USERDATA) != kDestroyingQuietly) PostQuitMessage(0);
      return 0;
    case kQuitRequest:
      PostQuitMessage(static_cast<int>(wParam));
      return 0;
    default:
      return DefWindowProcA(window, message, wParam, lParam);
  }
}

class Win32MainWindow final : public MainWindow {
 public:
  explicit Win32MainWindow(HWND window) : window_(window) {}

  // DestroyWindow works only on the window's own thread; from any other the
  // window goes when that thread ends.
  ~Win32MainWindow() override {
    if (IsWindow(window_)) {
      SetWindowLongPtrA(window_, GWLP_USERDATA, kDestroyingQuietly);
      DestroyWindow(window_);
    }
  }
  Win32MainWindow(const Win32MainWindow&) = delete;
  Win32MainWindow& operator=(const Win32MainWindow&) = delete;

  int run() override {
    // A closed window has no one left to post the quit message.
    if (!IsWindow(window_)) return 0;
    MSG message;
    BOOL result;
    while ((result = GetMessageA(&message, nullptr, 0, 0)) > 0) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
    if (result < 0) return -1;
    return static_cast<int>(message.wParam);
  }

  void close() override { PostMessageA(window_, WM_CLOSE, 0, 0); }

  void quit(int code) override {
    PostMessageA(window_, kQuitRequest, static_cast<WPARAM>(static_cast<unsigned int>(code)), 0);
  }

 private:
  const HWND window_;
};

class Win32MainWindows final : public MainWindows {
 public:
  std::unique_ptr<MainWindow> create(std::string_view className, SysError* error) override {
    if (className.empty()) return fail(error, kErrInvalidParameter);
    const std::string name(className);
    HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSA windowClass;
    ZeroMemory(&windowClass, sizeof windowClass);
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = name.c_str();
    // The class stays registered for the life of the process, so a second
    // window of the same name finds it there.
    if (RegisterClassA(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return fail(error, static_cast<SysError>(GetLastError()));
    }
    HWND window = CreateWindowA(name.c_str(), "", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return fail(error, static_cast<SysError>(GetLastError()));
    if (error != nullptr) *error = kOk;
    return std::make_unique<Win32MainWindow>(window);
  }

 private:
  static std::unique_ptr<MainWindow> fail(SysError* error, SysError code) {
    if (error != nullptr) *error = code;
    return nullptr;
  }
};

}  // namespace

std::unique_ptr<MainWindows> createMainWindows() { return std::make_unique<Win32MainWindows>(); }

}  // namespace kelva::platform::win32
