// kelva-wine-click: does under Wine what a click in one of the updater's
// pages does on Windows. The WebBrowser control renders nothing under Wine,
// so no "app:N" navigation can happen there; this tool posts the page command
// message that the browser host posts for such a navigation (WM_APP + 50,
// wParam = the command, lParam = the window: 0 main, 1 about) to the
// updater's hidden "Kelva Browser Events" window. "close" posts WM_CLOSE to
// the updater's hidden main window (class "UInstaller") instead, as the
// system does to a program's top-level windows when it asks it to end
// (logoff, taskkill without /f): the program leaves through its exit path.
//
//   kelva-wine-click <command> [--about] [--wait-ms N]
//   kelva-wine-click close [--wait-ms N]
//
// The window is looked for until it exists, at most --wait-ms (default
// 30000). Exit codes: 0 posted, 1 no such window within the time, 2 usage,
// 3 the post failed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kEventClass[] = "Kelva Browser Events";
constexpr char kMainClass[] = "UInstaller";
constexpr UINT kPageCommand = WM_APP + 50;

int usage() {
  std::fprintf(stderr, "usage: kelva-wine-click <command>|close [--about] [--wait-ms N]\n");
  return 2;
}

bool parseNumber(const char* text, long* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == nullptr || *end != '\0' || value < 0) return false;
  *out = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string what = argv[1];
  bool close = what == "close";
  long command = 0;
  if (!close && !parseNumber(argv[1], &command)) return usage();
  bool about = false;
  long waitMs = 30000;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--about") == 0) {
      about = true;
    } else if (std::strcmp(argv[i], "--wait-ms") == 0 && i + 1 < argc) {
      if (!parseNumber(argv[++i], &waitMs)) return usage();
    } else {
      return usage();
    }
  }

  // The window appears once the program's user-interface thread runs; poll
  // for it in short steps, within the bound.
  const char* const windowClass = close ? kMainClass : kEventClass;
  const DWORD start = GetTickCount();
  HWND window = nullptr;
  for (;;) {
    window = FindWindowA(windowClass, nullptr);
    if (window != nullptr) break;
    if (static_cast<long>(GetTickCount() - start) >= waitMs) {
      std::fprintf(stderr, "kelva-wine-click: no \"%s\" window within %ld ms\n", windowClass, waitMs);
      return 1;
    }
    Sleep(100);
  }
  const BOOL posted = close ? PostMessageA(window, WM_CLOSE, 0, 0)
                            : PostMessageA(window, kPageCommand, static_cast<WPARAM>(command), about ? 1 : 0);
  if (!posted) {
    std::fprintf(stderr, "kelva-wine-click: PostMessage failed (%lu)\n", static_cast<unsigned long>(GetLastError()));
    return 3;
  }
  std::printf("posted %s to the \"%s\" window\n", close ? "WM_CLOSE" : ("command " + std::to_string(command)).c_str(),
              windowClass);
  return 0;
}
