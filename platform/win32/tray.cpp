// The tray icon on Windows: Shell_NotifyIconW for one icon (id 1) of a
// hidden window of the creating thread, which receives the icon's
// notifications (callback message 4702), the animation timer (timer 1) and
// the menu's WM_COMMAND, and the shell's "TaskbarCreated" broadcast, after
// which the icon is added again.
//
// The icon data use the version-2 layout (tooltip of 128 characters, the
// balloon fields); a shell older than version 5 refuses that size, and the
// icon is then added with the version-1 layout (tooltip of 64 characters, no
// balloon). The frames are made from the icon files with
// CreateIconFromResourceEx at the small-icon size; a frame without an icon
// shows a blank 32 x 32 icon (AND mask all ones, XOR mask all zeros). The
// menu is built from the items given each time it opens, with
// TrackPopupMenu at the cursor after the window was brought to the
// foreground (so that the menu closes when the user clicks elsewhere).
#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <string>

#include "platform/debug_output.h"
#include "platform/tray.h"
#include "platform/win32/support.h"
#include "platform/win32/tray_facts.h"

namespace kelva::platform {

namespace {

constexpr char kTrayClass[] = "Kelva Tray Icon";
constexpr UINT kCallback = win32::kTrayCallbackMessage;
constexpr UINT kIconId = 1;
constexpr UINT_PTR kAnimationTimer = 1;
// NOTIFYICONDATAW up to szTip[64], the layout every shell takes.
constexpr DWORD kVersion1Size = static_cast<DWORD>(FIELD_OFFSET(NOTIFYICONDATAW, szTip) + 64 * sizeof(WCHAR));
// NOTIFYICONDATAW up to the balloon's dwInfoFlags (version 5 of the shell).
constexpr DWORD kVersion2Size = static_cast<DWORD>(FIELD_OFFSET(NOTIFYICONDATAW, guidItem));

// The image of an .ico file that suits `size` best (exact size first, then
// the most colours), made into an icon; nullptr when there is none.
HICON iconFromFile(const std::vector<std::uint8_t>& file, int size) {
  if (file.size() < 6) return nullptr;
  const std::uint8_t* b = file.data();
  const unsigned count = static_cast<unsigned>(b[4] | (b[5] << 8));
  if (b[2] != 1 || b[3] != 0 || file.size() < 6 + 16u * count) return nullptr;
  int best = -1;
  int bestScore = -1;
  for (unsigned i = 0; i < count; ++i) {
    const std::uint8_t* e = b + 6 + 16 * i;
    const int w = e[0] == 0 ? 256 : e[0];
    const int bits = e[6] | (e[7] << 8);
    const int score = (w == size ? 100000 : 0) + bits * 300 + (w <= size ? w : 0);
    if (score > bestScore) {
      bestScore = score;
      best = static_cast<int>(i);
    }
  }
  if (best < 0) return nullptr;
  const std::uint8_t* e = b + 6 + 16 * best;
  const DWORD bytes = e[8] | (e[9] << 8) | (e[10] << 16) | (static_cast<DWORD>(e[11]) << 24);
  const DWORD offset = e[12] | (e[13] << 8) | (e[14] << 16) | (static_cast<DWORD>(e[15]) << 24);
  if (offset > file.size() || bytes > file.size() - offset || bytes == 0) return nullptr;
  return CreateIconFromResourceEx(const_cast<PBYTE>(b + offset), bytes, TRUE, 0x00030000, size, size,
                                  LR_DEFAULTCOLOR);
}

LRESULT CALLBACK trayProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

class Win32Tray final : public Tray {
 public:
  Win32Tray(TrayEvents& events, DebugOutput& debug) : events_(events), debug_(debug) {
    HINSTANCE instance = GetModuleHandleA(nullptr);
    taskbarCreated_ = RegisterWindowMessageA("TaskbarCreated");
    WNDCLASSA windowClass;
    ZeroMemory(&windowClass, sizeof windowClass);
    windowClass.lpfnWndProc = trayProcedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kTrayClass;
    RegisterClassA(&windowClass);  // already registered by an earlier object: fine
    window_ = CreateWindowA(kTrayClass, "", WS_OVERLAPPED, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                            CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
    if (window_ != nullptr) {
      SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    } else {
      debug_.write("Tray: the tray window cannot be made\n");
    }
  }

  ~Win32Tray() override {
    remove();
    if (window_ != nullptr) {
      SetWindowLongPtrA(window_, GWLP_USERDATA, 0);
      DestroyWindow(window_);
    }
    dropIcons();
    if (blank_ != nullptr) DestroyIcon(blank_);
  }
  Win32Tray(const Win32Tray&) = delete;
  Win32Tray& operator=(const Win32Tray&) = delete;

  void setFrames(std::vector<TrayFrame> frames) override {
    dropIcons();
    const int size = GetSystemMetrics(SM_CXSMICON) > 0 ? GetSystemMetrics(SM_CXSMICON) : 16;
    for (const TrayFrame& f : frames) {
      Frame frame;
      frame.icon = f.icoFile.empty() ? nullptr : iconFromFile(f.icoFile, size);
      frame.durationMs = f.durationMs == 0 ? 1 : f.durationMs;
      frames_.push_back(frame);
    }
    current_ = 0;
    // The animation starts again at the first frame; a still icon has no
    // timer (a tick already due would step it).
    if (window_ != nullptr) KillTimer(window_, kAnimationTimer);
    if (shown_) show();
  }

  void setTooltip(std::u16string text) override {
    tooltip_ = std::move(text);
    if (shown_) {
      NOTIFYICONDATAW data = base(NIF_TIP);
      Shell_NotifyIconW(NIM_MODIFY, &data);
    }
  }

  bool show() override {
    if (window_ == nullptr) return false;
    NOTIFYICONDATAW data = base(NIF_MESSAGE | NIF_ICON | NIF_TIP);
    data.uCallbackMessage = kCallback;
    data.hIcon = currentIcon();
    BOOL done = Shell_NotifyIconW(shown_ ? NIM_MODIFY : NIM_ADD, &data);
    if (!done && !shown_ && size_ == kVersion2Size) {
      // A shell before version 5 takes the first layout only.
      size_ = kVersion1Size;
      data = base(NIF_MESSAGE | NIF_ICON | NIF_TIP);
      data.uCallbackMessage = kCallback;
      data.hIcon = currentIcon();
      done = Shell_NotifyIconW(NIM_ADD, &data);
    }
    if (!done) {
      if (!shown_) debug_.write("Tray: the shell did not take the icon\n");
      return false;
    }
    shown_ = true;
    shownIcon_ = data.hIcon;
    if (frames_.size() > 1) SetTimer(window_, kAnimationTimer, frames_[current_].durationMs, nullptr);
    return true;
  }

  void remove() override {
    if (!shown_) return;
    if (window_ != nullptr) KillTimer(window_, kAnimationTimer);
    NOTIFYICONDATAW data = base(0);
    Shell_NotifyIconW(NIM_DELETE, &data);
    shown_ = false;
  }

  bool shown() override { return shown_; }

  void setMenu(std::vector<MenuItem> items) override { menu_ = std::move(items); }
  bool setChecked(int commandId, bool checked) override { return checkMenuItem(menu_, commandId, checked); }
  std::vector<MenuItem> menu() override { return menu_; }

  bool notice(const std::u16string& title, const std::u16string& text) override {
    if (!shown_ || size_ != kVersion2Size) return false;
    NOTIFYICONDATAW data = base(NIF_INFO);
    copyText(data.szInfo, sizeof data.szInfo / sizeof data.szInfo[0], text);
    copyText(data.szInfoTitle, sizeof data.szInfoTitle / sizeof data.szInfoTitle[0], title);
    data.dwInfoFlags = NIIF_INFO;
    return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
  }

  LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kCallback) {
      // Which mouse event happened over the icon.
      const UINT mouse = static_cast<UINT>(lParam);
      if (mouse == WM_LBUTTONDOWN || mouse == WM_LBUTTONDBLCLK || mouse == WM_RBUTTONDOWN) popUpMenu();
      return 0;
    }
    if (message == WM_TIMER && wParam == kAnimationTimer) {
      KillTimer(window_, kAnimationTimer);
      ++ticks_;
      if (!frames_.empty()) current_ = (current_ + 1) % frames_.size();
      if (shown_) show();
      return 0;
    }
    if (message == WM_COMMAND) {
      events_.onTrayCommand(static_cast<int>(LOWORD(wParam)));
      return 0;
    }
    if (taskbarCreated_ != 0 && message == taskbarCreated_) {
      // The new taskbar has no icon of ours: add it again.
      if (shown_) {
        shown_ = false;
        KillTimer(window_, kAnimationTimer);
        show();
      }
      return 0;
    }
    return DefWindowProcA(window_, message, wParam, lParam);
  }

  HWND window() const { return window_; }
  void facts(win32::TrayIconFacts* out) const {
    out->frame = current_;
    out->icon = reinterpret_cast<std::uintptr_t>(shownIcon_);
    out->shown = shown_;
    out->ticks = ticks_;
  }

 private:
  struct Frame {
    HICON icon = nullptr;
    std::uint32_t durationMs = 500;
  };

  NOTIFYICONDATAW base(UINT flags) {
    NOTIFYICONDATAW data;
    ZeroMemory(&data, sizeof data);
    data.cbSize = size_;
    data.hWnd = window_;
    data.uID = kIconId;
    data.uFlags = flags;
    if ((flags & NIF_TIP) != 0) {
      const std::size_t room = size_ == kVersion2Size ? sizeof data.szTip / sizeof data.szTip[0] : 64;
      copyText(data.szTip, room, tooltip_);
    }
    return data;
  }

  static void copyText(WCHAR* to, std::size_t room, const std::u16string& text) {
    const std::size_t n = text.size() < room - 1 ? text.size() : room - 1;
    for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<WCHAR>(text[i]);
    to[n] = 0;
  }

  HICON currentIcon() {
    if (!frames_.empty() && frames_[current_].icon != nullptr) return frames_[current_].icon;
    return blankIcon();
  }

  HICON blankIcon() {
    if (blank_ == nullptr) {
      // 32 x 32, one plane, one bit per pixel: AND all ones, XOR all zeros.
      BYTE andMask[32 * 4];
      BYTE xorMask[32 * 4];
      std::memset(andMask, 0xFF, sizeof andMask);
      std::memset(xorMask, 0x00, sizeof xorMask);
      blank_ = CreateIcon(GetModuleHandleA(nullptr), 32, 32, 1, 1, andMask, xorMask);
    }
    return blank_;
  }

  void dropIcons() {
    for (Frame& f : frames_) {
      if (f.icon != nullptr) DestroyIcon(f.icon);
    }
    frames_.clear();
  }

  static HMENU buildMenu(const std::vector<MenuItem>& items) {
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return nullptr;
    for (const MenuItem& item : items) {
      std::wstring text(item.text.begin(), item.text.end());
      if (item.separator) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      } else if (item.popup()) {
        HMENU sub = buildMenu(item.children);
        if (sub != nullptr) AppendMenuW(menu, MF_STRING | MF_POPUP, reinterpret_cast<UINT_PTR>(sub), text.c_str());
      } else {
        UINT flags = MF_STRING;
        if (item.checked()) flags |= MF_CHECKED;
        if (item.grayed()) flags |= MF_GRAYED;
        AppendMenuW(menu, flags, item.id, text.c_str());
      }
    }
    return menu;
  }

  void popUpMenu() {
    if (menu_.empty()) return;
    HMENU menu = buildMenu(menu_);
    if (menu == nullptr) return;
    POINT at;
    if (!GetCursorPos(&at)) at.x = at.y = 0;
    SetForegroundWindow(window_);
    TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, window_, nullptr);
    // Lets the menu close when the user clicks outside it next time.
    PostMessageA(window_, WM_NULL, 0, 0);
    DestroyMenu(menu);
  }

  TrayEvents& events_;
  DebugOutput& debug_;
  HWND window_ = nullptr;
  UINT taskbarCreated_ = 0;
  DWORD size_ = kVersion2Size;
  std::vector<Frame> frames_;
  std::size_t current_ = 0;
  HICON blank_ = nullptr;
  HICON shownIcon_ = nullptr;  // what the shell was last given
  std::uint64_t ticks_ = 0;    // animation ticks handled
  std::u16string tooltip_;
  std::vector<MenuItem> menu_;
  bool shown_ = false;
};

LRESULT CALLBACK trayProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<Win32Tray*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  if (self != nullptr) return self->handle(message, wParam, lParam);
  return DefWindowProcA(window, message, wParam, lParam);
}

struct WindowSearch {
  const char* className;
  bool visibleOnly;
  HWND found;
};

BOOL CALLBACK matchOwnWindow(HWND w, LPARAM p) {
  auto* s = reinterpret_cast<WindowSearch*>(p);
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  char name[64] = {};
  if (pid == GetCurrentProcessId() && GetClassNameA(w, name, sizeof name) > 0 && std::strcmp(name, s->className) == 0 &&
      (!s->visibleOnly || IsWindowVisible(w))) {
    s->found = w;
    return FALSE;
  }
  return TRUE;
}

// A top-level window of this process with the class `className`.
HWND ownWindowOfClass(const char* className, bool visibleOnly) {
  WindowSearch search{className, visibleOnly, nullptr};
  EnumWindows(matchOwnWindow, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

NOTIFYICONDATAW probe(HWND window) {
  NOTIFYICONDATAW data;
  ZeroMemory(&data, sizeof data);
  data.cbSize = kVersion1Size;
  data.hWnd = window;
  data.uID = kIconId;
  return data;
}

}  // namespace

std::unique_ptr<Tray> createTray(TrayEvents& events, DebugOutput& debug) {
  return std::make_unique<Win32Tray>(events, debug);
}

namespace win32 {

bool sendTrayNotification(unsigned mouseMessage) {
  HWND w = ownWindowOfClass(kTrayClass, false);
  if (w == nullptr) return false;
  SendMessageA(w, kCallback, kIconId, static_cast<LPARAM>(mouseMessage));
  return true;
}

bool sendTaskbarCreated() {
  HWND w = ownWindowOfClass(kTrayClass, false);
  const UINT message = RegisterWindowMessageA("TaskbarCreated");
  if (w == nullptr || message == 0) return false;
  SendMessageA(w, message, 0, 0);
  return true;
}

bool trayIconInShell() {
  HWND w = ownWindowOfClass(kTrayClass, false);
  if (w == nullptr) return false;
  NOTIFYICONDATAW data = probe(w);
  data.uFlags = NIF_TIP;
  return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

bool dropTrayIconFromShell() {
  HWND w = ownWindowOfClass(kTrayClass, false);
  if (w == nullptr) return false;
  NOTIFYICONDATAW data = probe(w);
  return Shell_NotifyIconW(NIM_DELETE, &data) != FALSE;
}

bool trayIconFacts(TrayIconFacts* out) {
  HWND w = ownWindowOfClass(kTrayClass, false);
  if (w == nullptr) return false;
  auto* tray = reinterpret_cast<Win32Tray*>(GetWindowLongPtrA(w, GWLP_USERDATA));
  if (tray == nullptr) return false;
  tray->facts(out);
  return true;
}

bool menuOpen() { return ownWindowOfClass("#32768", true) != nullptr; }

bool chooseFromOpenMenu(unsigned chooseId, std::uint32_t timeoutMs, std::vector<OpenMenuItem>* items) {
  const DWORD start = GetTickCount();
  HWND popup = nullptr;
  while ((popup = ownWindowOfClass("#32768", true)) == nullptr) {
    if (GetTickCount() - start >= timeoutMs) return false;
    Sleep(20);
  }
  // MN_GETHMENU: the menu the popup window shows.
  HMENU menu = reinterpret_cast<HMENU>(SendMessageA(popup, 0x01E1, 0, 0));
  int downs = -1;
  int selectable = 0;
  if (menu != nullptr) {
    const int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
      OpenMenuItem item;
      const UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
      item.separator = (state & MF_SEPARATOR) != 0;
      item.submenu = GetSubMenu(menu, i) != nullptr;
      item.checked = (state & MF_CHECKED) != 0;
      item.id = item.separator || item.submenu ? 0 : GetMenuItemID(menu, i);
      if (items != nullptr) items->push_back(item);
      if (!item.separator) {
        ++selectable;
        if (chooseId != 0 && item.id == chooseId && downs < 0) downs = selectable;
      }
    }
  }
  // The keyboard, as a user would: down to the item, then Enter; or Escape.
  if (downs > 0) {
    for (int i = 0; i < downs; ++i) {
      PostMessageA(popup, WM_KEYDOWN, VK_DOWN, 0);
      PostMessageA(popup, WM_KEYUP, VK_DOWN, 0);
    }
    PostMessageA(popup, WM_KEYDOWN, VK_RETURN, 0);
    PostMessageA(popup, WM_KEYUP, VK_RETURN, 0);
  } else {
    PostMessageA(popup, WM_KEYDOWN, VK_ESCAPE, 0);
    PostMessageA(popup, WM_KEYUP, VK_ESCAPE, 0);
  }
  return true;
}

}  // namespace win32

}  // namespace kelva::platform
