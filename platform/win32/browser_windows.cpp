// The browser windows on Windows: two top-level windows, each hosting the
// system's WebBrowser control in place, and a hidden event window.
//
// OLE is initialised for the creating thread (the user-interface thread);
// when that fails, the box "Can't open OLE!" / "ERROR" is shown and no
// browser window is made. Each window's WM_CREATE embeds a browser with our
// own host object (client site, in-place site, in-place frame and document
// host UI handler): the context menu is suppressed, the document has no 3-D
// border, and every address the browser is about to open passes through
// TranslateUrl, which turns "app:" + number into the page command message
// (WM_APP + 50) posted to the host window and sends the browser to
// "about:blank" instead. A failed embedding fails the window's creation.
//
// The windows' procedures hand page commands and WM_CLOSE to BrowserEvents;
// the hidden event window of the class "Kelva Browser Events" receives the
// sent WM_COMMAND and the timers. The thread's message loop (the hidden main
// window's GetMessage loop) dispatches all of them. AnimateWindow, which
// Windows NT 4.0 and 95 lack, is looked up at run time; without it the
// windows are shown and hidden at once. The event window is an ordinary
// hidden top-level window, not a message-only one: NT 4 has no HWND_MESSAGE.
#include <windows.h>
#include <ole2.h>
#include <exdisp.h>
#include <mshtmhst.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/browser_windows.h"
#include "platform/debug_output.h"
#include "platform/win32/browser_facts.h"
#include "platform/win32/browser_url.h"
#include "platform/win32/com_ptr.h"
#include "platform/win32/support.h"

namespace kelva::platform {

using win32::ComPtr;

namespace {

// Registered by each Win32BrowserWindows constructor, which ignores the result, so a second object
// reuses the class that the first one registered.
constexpr char kEventClass[] = "Kelva Browser Events";
// WPARAM of the page command carries the command; on the event window,
// LPARAM names the window (posted before that window existed).
constexpr UINT kPageCommand = WM_APP + 50;

// The two windows: class, styles, title, size and the distance of the
// top-left corner from the work area's bottom-right corner.
struct WindowLook {
  // Each class name is also the key that findOwnWindow searches for, so the two must stay
  // different.
  const char* className;
  DWORD exStyle;
  DWORD style;
  const char* title;
  int width, height;
  // create places the top-left corner at (work.right - fromRight, work.bottom - fromBottom). Each
  // pair is 10 larger than the size, so both windows end 10 pixels inside the work area's right
  // and bottom edges.
  int fromRight, fromBottom;
};
// A tool window with only a system menu: no caption style, so no minimise box and no taskbar
// button.
constexpr WindowLook kAbout = {"About Browser Object", WS_EX_TOOLWINDOW, WS_SYSMENU, "About KelvaUpdater",
                               390, 300, 400, 310};
// For a 1024x738 work area the main window's corner lands at (1024-715, 738-445) = (309, 293), and
// its right edge at 309+705 = 1014.
constexpr WindowLook kMain = {"More Info Browser Object", WS_EX_LEFT, WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                              "Kelva Updater", 705, 435, 715, 445};

// Every value other than Main is treated as About, here and in the next two helpers.
const WindowLook& lookOf(BrowserWindow w) { return w == BrowserWindow::Main ? kMain : kAbout; }
// The slot in Win32BrowserWindows::hosts_: Main is 0, About is 1.
int indexOf(BrowserWindow w) { return w == BrowserWindow::Main ? 0 : 1; }
const char* windowName(BrowserWindow w) { return w == BrowserWindow::Main ? "main" : "about"; }

// The host object of one browser: the four interfaces the browser asks its
// container for. Reference counted as COM wants; the window holds one
// reference until it is destroyed.
class BrowserSite final : public IOleClientSite,
                          public IOleInPlaceSite,
                          public IOleInPlaceFrame,
                          public IDocHostUIHandler {
 public:
  // The window handle is returned by GetWindow, reported as the frame in GetWindowContext, and
  // receives posted page commands from TranslateUrl.
  explicit BrowserSite(HWND window) : window_(window) {}

  // IUnknown.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    // COM requires *out to be null on every failure, so it is cleared before the interface is
    // matched.
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Both IUnknown and IOleClientSite resolve through the IOleClientSite base, so each IUnknown
    // query returns the same pointer, as COM identity requires.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IOleClientSite)) {
      *out = static_cast<IOleClientSite*>(this);
    } else if (IsEqualIID(riid, IID_IOleInPlaceSite) || IsEqualIID(riid, IID_IOleWindow)) {
      *out = static_cast<IOleInPlaceSite*>(this);
    } else if (IsEqualIID(riid, IID_IOleInPlaceFrame) || IsEqualIID(riid, IID_IOleInPlaceUIWindow)) {
      *out = static_cast<IOleInPlaceFrame*>(this);
    } else if (IsEqualIID(riid, IID_IDocHostUIHandler)) {
      *out = static_cast<IDocHostUIHandler*>(this);
    } else {
      return E_NOINTERFACE;
    }
    // A returned interface carries its own reference, which the caller must release.
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  // The destructor is private, so this is the only path that deletes the object, and it runs once
  // the count reaches zero.
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG n = InterlockedDecrement(&refs_);
    // The returned count comes from the local n, because the members must not be touched after
    // delete.
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }

  // IOleClientSite.
  HRESULT STDMETHODCALLTYPE SaveObject() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }
  // No container: the browser gets no IOleContainer to enumerate objects through.
  HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE ShowObject() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }

  // IOleWindow (both the in-place site's and the frame's).
  HRESULT STDMETHODCALLTYPE GetWindow(HWND* out) override {
    // The browser parents its own window under this one, so the handle must be the host window's.
    if (out == nullptr) return E_POINTER;
    *out = window_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

  // IOleInPlaceSite.
  HRESULT STDMETHODCALLTYPE CanInPlaceActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnUIActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document,
                                             LPRECT position, LPRECT clip, LPOLEINPLACEFRAMEINFO info) override {
    // The frame is this same object, handed out with a reference of its own, as every COM
    // out-pointer carries. The document window stays null.
    if (frame != nullptr) {
      *frame = static_cast<IOleInPlaceFrame*>(this);
      AddRef();
    }
    if (document != nullptr) *document = nullptr;
    // Position and clip are both the whole client area at the time of the call, so the browser
    // fills the window.
    if (position != nullptr) GetClientRect(window_, position);
    if (clip != nullptr) GetClientRect(window_, clip);
    // The frame has no accelerator table, so the browser translates no keys on the host's behalf.
    if (info != nullptr) {
      info->fMDIApp = FALSE;
      info->hwndFrame = window_;
      info->haccel = nullptr;
      info->cAccelEntries = 0;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Scroll(SIZE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnUIDeactivate(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceDeactivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE DiscardUndoState() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeactivateAndUndo() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnPosRectChange(LPCRECT) override { return S_OK; }

  // IOleInPlaceUIWindow and IOleInPlaceFrame: no borders, menus or status
  // line of ours to share.
  HRESULT STDMETHODCALLTYPE GetBorder(LPRECT) override { return INPLACE_E_NOTOOLSPACE; }
  HRESULT STDMETHODCALLTYPE RequestBorderSpace(LPCBORDERWIDTHS) override { return INPLACE_E_NOTOOLSPACE; }
  HRESULT STDMETHODCALLTYPE SetBorderSpace(LPCBORDERWIDTHS) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetActiveObject(IOleInPlaceActiveObject*, LPCOLESTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE InsertMenus(HMENU, LPOLEMENUGROUPWIDTHS) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetMenu(HMENU, HOLEMENU, HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RemoveMenus(HMENU) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetStatusText(LPCOLESTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EnableModeless(BOOL) override { return S_OK; }
  // S_FALSE: the frame translated nothing, so the browser handles the key itself.
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG, WORD) override { return S_FALSE; }

  // IDocHostUIHandler.
  HRESULT STDMETHODCALLTYPE ShowContextMenu(DWORD, POINT*, IUnknown*, IDispatch*) override {
    // Reported as shown: the browser shows none of its own.
    return S_OK;
  }
  // Only the flags and the double-click field are written. The caller's cbSize and the remaining
  // fields are left as the caller set them.
  HRESULT STDMETHODCALLTYPE GetHostInfo(DOCHOSTUIINFO* info) override {
    if (info == nullptr) return E_POINTER;
    // A plain assignment, so any flags the caller already set are replaced by this one.
    info->dwFlags = DOCHOSTUIFLAG_NO3DBORDER;
    info->dwDoubleClick = DOCHOSTUIDBLCLK_DEFAULT;
    return S_OK;
  }
  // S_OK here means the host shows the browser's UI itself, and it shows none: no menus or
  // toolbars appear.
  HRESULT STDMETHODCALLTYPE ShowUI(DWORD, IOleInPlaceActiveObject*, IOleCommandTarget*, IOleInPlaceFrame*,
                                   IOleInPlaceUIWindow*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE HideUI() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE UpdateUI() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDocWindowActivate(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnFrameWindowActivate(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, BOOL) override { return S_OK; }
  // Accelerators, the option key, the drop target, the external object and
  // data objects: the browser's defaults.
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG, const GUID*, DWORD) override { return S_FALSE; }
  // A null key with S_FALSE leaves the browser on its default option settings.
  HRESULT STDMETHODCALLTYPE GetOptionKeyPath(LPOLESTR* key, DWORD) override {
    if (key != nullptr) *key = nullptr;
    return S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE GetDropTarget(IDropTarget*, IDropTarget** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }
  // No external object is offered to the pages' scripts.
  HRESULT STDMETHODCALLTYPE GetExternal(IDispatch** out) override {
    if (out != nullptr) *out = nullptr;
    return S_FALSE;
  }
  // S_FALSE with *out null leaves the address as it is. S_OK hands the browser a CoTaskMemAlloc
  // string, which the browser owns and frees.
  HRESULT STDMETHODCALLTYPE TranslateUrl(DWORD, LPWSTR in, LPWSTR* out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // A null address is passed through untranslated.
    if (in == nullptr) return S_FALSE;
    const win32::UrlTranslation t = win32::translateBrowserUrl(in);
    if (!t.translated) return S_FALSE;
    // The command is posted, not sent, so BrowserEvents runs from the message loop after
    // TranslateUrl has returned, not inside the browser's call. It is posted even if the copy
    // below fails.
    PostMessageA(window_, kPageCommand, static_cast<WPARAM>(t.command), 0);
    // Includes the terminator: "about:blank" is 11 characters, so (11 + 1) * 2 = 24 bytes with
    // Windows' 2-byte wchar_t.
    const std::size_t bytes = (t.address.size() + 1) * sizeof(wchar_t);
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    // Without memory the browser opens the original address, but the command is already on its
    // way.
    if (copy == nullptr) return S_FALSE;
    CopyMemory(copy, t.address.c_str(), bytes);
    *out = copy;
    return S_OK;
  }
  // A null object with S_FALSE: the browser's data objects are used unfiltered.
  HRESULT STDMETHODCALLTYPE FilterDataObject(IDataObject*, IDataObject** out) override {
    if (out != nullptr) *out = nullptr;
    return S_FALSE;
  }

 private:
  // Private so that nothing but Release destroys the object, which stops a stack instance or a
  // direct delete past the count.
  ~BrowserSite() = default;

  // Starts at 1 for the reference that HostWindow::site holds. releaseBrowser gives it back.
  LONG refs_ = 1;
  HWND window_;
};

class Win32BrowserWindows;

// One browser window: what its procedure needs.
struct HostWindow {
  // The two HostWindow slots live in the owner's hosts_, and each window's GWLP_USERDATA points at
  // its slot, so both have the owner's lifetime.
  Win32BrowserWindows* owner = nullptr;
  BrowserWindow which = BrowserWindow::Main;
  // Set in WM_NCCREATE and cleared in WM_DESTROY. create and the page calls treat null as "no
  // window".
  HWND window = nullptr;
  // A raw pointer holding the one reference that BrowserSite starts with, released by
  // releaseBrowser.
  BrowserSite* site = nullptr;
  ComPtr<IOleObject> browser;
  // create resets this before each window creation. If CreateWindowEx fails before WM_CREATE runs,
  // it stays kEmbedNoBrowserObject.
  int embedResult = kEmbedNoBrowserObject;
};

// The main class's icons, loaded once: the class keeps them for the life of
// the process.
HICON g_mainLargeIcon = nullptr;
// Both stay null until loadMainIcons finds the library. Once the large one is set they are never
// loaded again.
HICON g_mainSmallIcon = nullptr;

using AnimateWindowFn = BOOL(WINAPI*)(HWND, DWORD, DWORD);

// Looked up once, on the first fade. It is null when user32 has no AnimateWindow, and then every
// fade becomes an instant show or hide.
AnimateWindowFn animateWindowFunction() {
  static AnimateWindowFn fn = reinterpret_cast<AnimateWindowFn>(
      reinterpret_cast<void*>(win32::libraryFunction("user32.dll", "AnimateWindow")));
  return fn;
}

// The embedding of a browser into `host`'s window; its result code.
int embedBrowser(HostWindow& host) {
  // The site exists before the browser, so that the browser can be given it. On each failure
  // below, WM_CREATE's -1 leads to WM_DESTROY, whose releaseBrowser frees what was made.
  host.site = new (std::nothrow) BrowserSite(host.window);
  if (host.site == nullptr) return kEmbedOutOfMemory;
  // The class factory comes from an in-process server or handler only, so the browser runs inside
  // this process.
  ComPtr<IClassFactory> factory;
  if (FAILED(CoGetClassObject(CLSID_WebBrowser, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER, nullptr,
                              IID_IClassFactory, factory.outVoid()))) {
    return kEmbedNoBrowserClass;
  }
  // A success with a null object counts as a failure too.
  if (FAILED(factory->CreateInstance(nullptr, IID_IOleObject, host.browser.outVoid())) || !host.browser) {
    return kEmbedNoBrowserObject;
  }
  IOleClientSite* site = static_cast<IOleClientSite*>(host.site);
  // The client site must be set before DoVerb, since in-place activation asks the site for its
  // window and frame.
  host.browser->SetClientSite(site);
  host.browser->SetHostNames(L"My Host Name", nullptr);
  // Marks the browser as embedded in this container, for OLE's lock counting.
  OleSetContainedObject(host.browser.get(), TRUE);
  RECT client;
  GetClientRect(host.window, &client);
  // OLEIVERB_SHOW with the host window and its client rectangle activates the browser in place
  // inside that window.
  if (FAILED(host.browser->DoVerb(OLEIVERB_SHOW, nullptr, site, -1, host.window, &client))) {
    return kEmbedActivationFailed;
  }
  ComPtr<IWebBrowser2> web;
  // If IWebBrowser2 is missing, the embedding still counts as done: sizing is skipped, and the
  // later resizeBrowser also sets the rectangles.
  if (SUCCEEDED(host.browser->QueryInterface(IID_IWebBrowser2, web.outVoid())) && web) {
    web->put_Left(client.left);
    web->put_Top(client.top);
    web->put_Width(client.right - client.left);
    web->put_Height(client.bottom - client.top);
  }
  return kEmbedOk;
}

// The order matters: the browser is closed and told to drop its client site before the site's own
// reference goes, so the site can reach zero and be deleted.
void releaseBrowser(HostWindow& host) {
  if (host.browser) {
    // Nothing is saved on close.
    host.browser->Close(OLECLOSE_NOSAVE);
    host.browser->SetClientSite(nullptr);
    host.browser.reset();
  }
  if (host.site != nullptr) {
    host.site->Release();
    host.site = nullptr;
  }
}

// Declared ahead because the class registrations in Win32BrowserWindows name both procedures.
LRESULT CALLBACK browserProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK eventProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

class Win32BrowserWindows final : public BrowserWindows {
 public:
  // One object per user-interface thread: OLE, the event window and both browser windows belong to
  // the thread that builds it, and every later call is expected from that thread's message loop.
  Win32BrowserWindows(BrowserEvents& events, DebugOutput& debug) : events_(events), debug_(debug) {
    instance_ = GetModuleHandleA(nullptr);
    // On failure only the box appears. The event window is still made, so timers and commands keep
    // working, while create refuses every browser window.
    const HRESULT ole = OleInitialize(nullptr);
    oleInitialised_ = SUCCEEDED(ole);
    if (!oleInitialised_) {
      record("OLE cannot be initialised (0x%08lx)", static_cast<unsigned long>(ole));
      MessageBoxA(nullptr, "Can't open OLE!", "ERROR", MB_OK);
    }
    WNDCLASSA windowClass;
    ZeroMemory(&windowClass, sizeof windowClass);
    windowClass.lpfnWndProc = eventProcedure;
    windowClass.hInstance = instance_;
    windowClass.lpszClassName = kEventClass;
    RegisterClassA(&windowClass);  // already registered by an earlier object: fine
    // WS_OVERLAPPED without WS_VISIBLE, and it is never shown: it exists only to receive messages.
    eventWindow_ = CreateWindowA(kEventClass, "", WS_OVERLAPPED, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                 CW_USEDEFAULT, nullptr, nullptr, instance_, nullptr);
    // The pointer is set after creation, so messages sent during CreateWindow reach eventProcedure
    // with no owner and go to DefWindowProc.
    if (eventWindow_ != nullptr) SetWindowLongPtrA(eventWindow_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }

  // The steps run in order: browsers are released inside each WM_DESTROY before OLE is
  // uninitialised, and the event window forgets its owner before it is destroyed.
  ~Win32BrowserWindows() override {
    for (HostWindow& host : hosts_) {
      if (host.window != nullptr) DestroyWindow(host.window);  // WM_DESTROY releases the browser
    }
    if (eventWindow_ != nullptr) {
      // Cleared first, so that messages sent while the window is destroyed no longer reach
      // BrowserEvents through this object.
      SetWindowLongPtrA(eventWindow_, GWLP_USERDATA, 0);
      DestroyWindow(eventWindow_);
    }
    if (oleInitialised_) OleUninitialize();
  }
  Win32BrowserWindows(const Win32BrowserWindows&) = delete;
  Win32BrowserWindows& operator=(const Win32BrowserWindows&) = delete;

  // A window that already exists returns kEmbedOk at once. It is not recreated or moved.
  int create(BrowserWindow window) override {
    HostWindow& host = hosts_[indexOf(window)];
    if (host.window != nullptr) return kEmbedOk;
    if (!oleInitialised_) {
      record("create %s window: no OLE, no window", windowName(window));
      return kEmbedNoBrowserClass;
    }
    const WindowLook& look = lookOf(window);
    WNDCLASSEXA windowClass;
    ZeroMemory(&windowClass, sizeof windowClass);
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = browserProcedure;
    windowClass.hInstance = instance_;
    windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
    windowClass.lpszClassName = look.className;
    // Only the main class gets icons. The about class is a tool window and uses the defaults.
    if (window == BrowserWindow::Main) {
      loadMainIcons();
      windowClass.hIcon = g_mainLargeIcon;
      windowClass.hIconSm = g_mainSmallIcon;
    }
    // If the class is already registered, the icons it was registered with are kept, whatever
    // loadMainIcons now finds. forgetBrowserClass is the way to register it again.
    RegisterClassExA(&windowClass);  // already registered by an earlier object: fine

    host.owner = this;
    host.which = window;
    host.embedResult = kEmbedNoBrowserObject;
    // The host slot travels as the creation parameter, and browserProcedure picks it up in
    // WM_NCCREATE. The window is made at a default size, without WS_VISIBLE.
    HWND made = CreateWindowExA(look.exStyle, look.className, look.title, look.style, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance_, &host);
    if (made == nullptr) {
      record("create %s window: failed (%d)", windowName(window), host.embedResult);
      host.window = nullptr;
      // A failure after a successful embedding still reports an error, never kEmbedOk. When
      // WM_CREATE returned -1, Windows has already destroyed the window, and WM_DESTROY has
      // released the browser.
      return host.embedResult == kEmbedOk ? kEmbedNoBrowserObject : host.embedResult;
    }
    // The bottom-right corner of the work area, topmost, still hidden.
    RECT work;
    // If the work area cannot be read, the whole primary screen is used in its place.
    if (!SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0)) {
      work.left = work.top = 0;
      work.right = GetSystemMetrics(SM_CXSCREEN);
      work.bottom = GetSystemMetrics(SM_CYSCREEN);
    }
    // HWND_TOPMOST with SWP_NOACTIVATE and no SWP_SHOWWINDOW: the window moves and resizes, stays
    // hidden, and takes no focus until fadeIn.
    SetWindowPos(made, HWND_TOPMOST, work.right - look.fromRight, work.bottom - look.fromBottom, look.width,
                 look.height, SWP_NOACTIVATE);
    // The browser fills the client area of the window's final size.
    resizeBrowser(host);
    record("create %s window: %d", windowName(window), host.embedResult);
    return host.embedResult;
  }

  // Returns kDisplayOk once Navigate has been called. Its HRESULT appears only in the debug
  // record.
  int displayPage(BrowserWindow window, std::string_view path) override {
    HostWindow& host = hosts_[indexOf(window)];
    ComPtr<IWebBrowser2> web;
    if (!host.browser || FAILED(host.browser->QueryInterface(IID_IWebBrowser2, web.outVoid())) || !web) {
      return kDisplayNoBrowser;
    }
    // An empty path never reaches the conversion and is rejected. MB_ERR_INVALID_CHARS makes bytes
    // invalid in the ANSI code page a failure, giving kDisplayBadPath.
    const int n = path.empty() ? 0
                               : MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path.data(),
                                                     static_cast<int>(path.size()), nullptr, 0);
    if (n <= 0) return kDisplayBadPath;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), &wide[0], n);
    BSTR address = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    if (address == nullptr) return kDisplayBadPath;
    // VariantInit leaves VT_EMPTY, which stands for each omitted optional argument: flags, target
    // frame, post data and headers.
    VARIANT empty;
    VariantInit(&empty);
    const HRESULT hr = web->Navigate(address, &empty, &empty, &empty, &empty);
    SysFreeString(address);
    record("display %s window %.*s (0x%08lx)", windowName(window), static_cast<int>(path.size()), path.data(),
           static_cast<unsigned long>(hr));
    return kDisplayOk;
  }

  // The window is shown at once when AnimateWindow is missing, fails, or leaves the window
  // invisible. It is then activated and given the keyboard focus either way.
  void fadeIn(BrowserWindow window, std::uint32_t ms) override {
    HWND w = hosts_[indexOf(window)].window;
    if (w == nullptr) return;
    AnimateWindowFn animate = animateWindowFunction();
    if (animate == nullptr || !animate(w, ms, AW_BLEND | AW_ACTIVATE) || !IsWindowVisible(w)) {
      ShowWindow(w, SW_SHOW);
    }
    SetForegroundWindow(w);
    SetFocus(w);
    record("fade in %s window %u ms", windowName(window), static_cast<unsigned>(ms));
  }

  // The window is hidden at once when AnimateWindow is missing, fails, or leaves the window still
  // visible.
  void fadeOut(BrowserWindow window, std::uint32_t ms) override {
    HWND w = hosts_[indexOf(window)].window;
    if (w == nullptr) return;
    AnimateWindowFn animate = animateWindowFunction();
    if (animate == nullptr || !animate(w, ms, AW_BLEND | AW_HIDE) || IsWindowVisible(w)) {
      ShowWindow(w, SW_HIDE);
    }
    record("fade out %s window %u ms", windowName(window), static_cast<unsigned>(ms));
  }

  // Timers belong to the event window, so WM_TIMER arrives there with the id and goes to onTimer.
  // Setting an id that is already running restarts it with the new interval.
  bool setTimer(int timerId, std::uint32_t ms) override {
    if (eventWindow_ == nullptr) return false;
    record("set timer %d %u ms", timerId, static_cast<unsigned>(ms));
    return SetTimer(eventWindow_, static_cast<UINT_PTR>(timerId), ms, nullptr) != 0;
  }

  // Only a timer that was actually running is recorded.
  void killTimer(int timerId) override {
    if (eventWindow_ != nullptr && KillTimer(eventWindow_, static_cast<UINT_PTR>(timerId))) {
      record("kill timer %d", timerId);
    }
  }

  bool sendCommand(int commandId) override {
    // SendMessage runs the procedure at once on the window's own thread and
    // waits for that thread's loop from any other.
    if (eventWindow_ == nullptr || !IsWindow(eventWindow_)) return false;
    // Only the low 16 bits travel, matching the LOWORD that eventProcedure reads: 0x12345 arrives
    // as 0x2345.
    SendMessageA(eventWindow_, WM_COMMAND, static_cast<WPARAM>(commandId & 0xFFFF), 0);
    return true;
  }

  // With the window present, the command goes to that window and is handled with its host's
  // identity. Without it, the event window takes the message and LPARAM names the window.
  bool postPageCommand(BrowserWindow window, int command) override {
    HWND w = hosts_[indexOf(window)].window;
    if (w != nullptr) return PostMessageA(w, kPageCommand, static_cast<WPARAM>(command), 0) != FALSE;
    if (eventWindow_ == nullptr) return false;
    return PostMessageA(eventWindow_, kPageCommand, static_cast<WPARAM>(command),
                        window == BrowserWindow::About ? 1 : 0) != FALSE;
  }

  // Used by the window procedures, which reach BrowserEvents through this object.
  BrowserEvents& events() { return events_; }
  // Null while the window does not exist, even though its slot is always there.
  HostWindow* host(BrowserWindow window) {
    HostWindow& h = hosts_[indexOf(window)];
    return h.window != nullptr ? &h : nullptr;
  }

 private:
  // Icon 343 of the common resource library, which the program writes
  // beside itself, large and small; none when it is not there (yet).
  void loadMainIcons() {
    // Loaded at most once per process. If the library was missing, the next main-window create
    // tries again.
    if (g_mainLargeIcon != nullptr) return;
    char path[MAX_PATH + 1] = {};
    // A result of MAX_PATH or more may be a truncated path, so it is rejected rather than used.
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    std::string library(path, n);
    const std::size_t slash = library.find_last_of("\\/");
    // The library is looked for beside the program. Without any slash, the bare name "common.dll"
    // is used.
    library = (slash == std::string::npos ? std::string() : library.substr(0, slash + 1)) + "common.dll";
    // Loaded as a data file: only its resources are read, and none of its code runs.
    HMODULE common = LoadLibraryExA(library.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (common == nullptr) return;
    // Each icon is loaded at the system's size for its role: SM_CXICON by SM_CYICON for the large
    // one, the small-icon metrics for the small one.
    g_mainLargeIcon = static_cast<HICON>(LoadImageA(common, MAKEINTRESOURCEA(343), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                               GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
    g_mainSmallIcon = static_cast<HICON>(LoadImageA(common, MAKEINTRESOURCEA(343), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                               LR_DEFAULTCOLOR));
    FreeLibrary(common);
  }

  // Called after SetWindowPos, because the browser was sized in WM_CREATE for the default window
  // size.
  static void resizeBrowser(HostWindow& host) {
    ComPtr<IOleInPlaceObject> inPlace;
    if (!host.browser || FAILED(host.browser->QueryInterface(IID_IOleInPlaceObject, inPlace.outVoid()))) return;
    RECT client;
    GetClientRect(host.window, &client);
    // Position and clip both become the whole client rectangle.
    inPlace->SetObjectRects(&client, &client);
  }

  void record(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    // vsnprintf truncates a longer message to 1023 characters and always terminates it.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    debug_.write(std::string("BrowserWindows: ") + line + "\n");
  }

  BrowserEvents& events_;
  DebugOutput& debug_;
  HINSTANCE instance_ = nullptr;
  bool oleInitialised_ = false;
  HWND eventWindow_ = nullptr;
  HostWindow hosts_[2];

};

LRESULT CALLBACK browserProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // WM_NCCREATE is the first message that carries lpCreateParams. Any message before it finds no
  // user data and goes to DefWindowProc below.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
    auto* host = static_cast<HostWindow*>(create->lpCreateParams);
    host->window = window;
    // From here on, every message finds its host through the window's user data.
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(host));
    return DefWindowProcA(window, message, wParam, lParam);
  }
  auto* host = reinterpret_cast<HostWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  // No host both before WM_NCCREATE and after WM_DESTROY, including the WM_NCDESTROY that follows
  // it.
  if (host == nullptr) return DefWindowProcA(window, message, wParam, lParam);
  switch (message) {
    case WM_CREATE:
      // Returning -1 makes CreateWindowEx destroy the window and return null, and create reads the
      // reason from embedResult.
      host->embedResult = embedBrowser(*host);
      // A window without its browser is not made.
      return host->embedResult == kEmbedOk ? 0 : -1;
    case WM_DESTROY:
      releaseBrowser(*host);
      // Clearing the host, and the window handle below, lets create make this window again with
      // the same slot.
      SetWindowLongPtrA(window, GWLP_USERDATA, 0);
      host->window = nullptr;
      return 0;
    // The window is not destroyed here: DefWindowProc never sees WM_CLOSE, so closing is up to
    // onCloseRequest.
    case WM_CLOSE:
      host->owner->events().onCloseRequest(host->which);
      return 0;
    case kPageCommand:
      host->owner->events().onPageCommand(host->which, static_cast<int>(wParam));
      return 0;
    default:
      break;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

// Handles messages only while the constructor's pointer is set, that is, between the end of the
// constructor and the start of the destructor.
LRESULT CALLBACK eventProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<Win32BrowserWindows*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  if (self != nullptr) {
    BrowserEvents& events = self->events();
    switch (message) {
      case kPageCommand:
        // The window comes from LPARAM, because these page commands were posted before the window
        // existed.
        events.onPageCommand(lParam == 1 ? BrowserWindow::About : BrowserWindow::Main, static_cast<int>(wParam));
        return 0;
      case WM_COMMAND:
        events.onCommand(static_cast<int>(LOWORD(wParam)));
        return 0;
      case WM_TIMER:
        events.onTimer(static_cast<int>(wParam));
        return 0;
      // A close sent to the event window counts as a close request for the main window.
      case WM_CLOSE:
        events.onCloseRequest(BrowserWindow::Main);
        return 0;
      default:
        break;
    }
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

struct WindowSearch {
  const char* className;
  HWND found;
};

// Stops the enumeration (FALSE) at the first top-level window of this process whose class name
// matches exactly.
BOOL CALLBACK matchOwnWindow(HWND w, LPARAM p) {
  auto* s = reinterpret_cast<WindowSearch*>(p);
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  char name[64] = {};
  // The 64-character buffer suffices for both class names, which are shorter.
  if (pid == GetCurrentProcessId() && GetClassNameA(w, name, sizeof name) > 0 && std::strcmp(name, s->className) == 0) {
    s->found = w;
    return FALSE;
  }
  return TRUE;
}

// The host window of `window` in this process, by its class.
HWND findOwnWindow(BrowserWindow window) {
  WindowSearch search{lookOf(window).className, nullptr};
  EnumWindows(matchOwnWindow, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Null when no such window exists. The user data is itself null once WM_DESTROY has run.
HostWindow* hostOf(BrowserWindow window) {
  HWND w = findOwnWindow(window);
  return w == nullptr ? nullptr : reinterpret_cast<HostWindow*>(GetWindowLongPtrA(w, GWLP_USERDATA));
}

}  // namespace

// Every browser window then belongs to the thread that calls this.
std::unique_ptr<BrowserWindows> createBrowserWindows(BrowserEvents& events, DebugOutput& debug) {
  return std::make_unique<Win32BrowserWindows>(events, debug);
}

// A string that starts with "#" names a numeric resource type by its decimal number.
const char* pageTemplateResourceType() { return "#23"; }

namespace win32 {

// Reads everything live from the system. Text longer than 255 characters is truncated, and the
// same buffer is reused for the class name and the title.
bool browserWindowFacts(BrowserWindow window, BrowserWindowFacts* out) {
  HWND w = findOwnWindow(window);
  if (w == nullptr) return false;
  char text[256] = {};
  GetClassNameA(w, text, sizeof text);
  out->className = text;
  text[0] = '\0';
  GetWindowTextA(w, text, sizeof text);
  out->title = text;
  out->style = static_cast<std::uint32_t>(GetWindowLongA(w, GWL_STYLE));
  out->exStyle = static_cast<std::uint32_t>(GetWindowLongA(w, GWL_EXSTYLE));
  out->classStyle = static_cast<std::uint32_t>(GetClassLongA(w, GCL_STYLE));
  RECT r;
  GetWindowRect(w, &r);
  out->left = r.left;
  out->top = r.top;
  out->width = r.right - r.left;
  out->height = r.bottom - r.top;
  out->visible = IsWindowVisible(w) != FALSE;
  // Topmost comes from the WS_EX_TOPMOST bit that SetWindowPos(HWND_TOPMOST) sets.
  out->topmost = (out->exStyle & WS_EX_TOPMOST) != 0;
  HostWindow* host = reinterpret_cast<HostWindow*>(GetWindowLongPtrA(w, GWLP_USERDATA));
  // True while the host still holds its IOleObject, which it does until WM_DESTROY.
  out->hasBrowser = host != nullptr && static_cast<bool>(host->browser);
  RECT work;
  // Unlike create, there is no fallback to the screen size here.
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
  out->workAreaRight = work.right;
  out->workAreaBottom = work.bottom;
  return true;
}

// The call goes through the site's own QueryInterface and TranslateUrl, so it takes the same path
// the browser does, and it posts the same page command when the address is translated.
bool hostTranslateUrl(BrowserWindow window, const std::wstring& url, std::wstring* translated) {
  HostWindow* host = hostOf(window);
  if (host == nullptr || host->site == nullptr) return false;
  ComPtr<IDocHostUIHandler> handler;
  if (FAILED(host->site->QueryInterface(IID_IDocHostUIHandler, handler.outVoid()))) return false;
  // TranslateUrl takes a writable string, so a copy is handed to it.
  std::wstring in = url;
  LPWSTR out = nullptr;
  const HRESULT hr = handler->TranslateUrl(0, &in[0], &out);
  if (out != nullptr) {
    *translated = out;
    CoTaskMemFree(out);
  }
  return hr == S_OK;
}

// S_OK from ShowContextMenu means the host claims the menu, so the browser shows none. The point
// and the menu kind are only plausible values.
bool hostSuppressesContextMenu(BrowserWindow window) {
  HostWindow* host = hostOf(window);
  if (host == nullptr || host->site == nullptr) return false;
  ComPtr<IDocHostUIHandler> handler;
  if (FAILED(host->site->QueryInterface(IID_IDocHostUIHandler, handler.outVoid()))) return false;
  POINT at = {10, 10};
  return handler->ShowContextMenu(CONTEXT_MENU_DEFAULT, &at, nullptr, nullptr) == S_OK;
}

// cbSize is set as the browser would set it. Both the flag and the double-click setting must
// match.
bool hostAsksForNoBorder(BrowserWindow window) {
  HostWindow* host = hostOf(window);
  if (host == nullptr || host->site == nullptr) return false;
  ComPtr<IDocHostUIHandler> handler;
  if (FAILED(host->site->QueryInterface(IID_IDocHostUIHandler, handler.outVoid()))) return false;
  DOCHOSTUIINFO info;
  ZeroMemory(&info, sizeof info);
  info.cbSize = sizeof info;
  return handler->GetHostInfo(&info) == S_OK && (info.dwFlags & DOCHOSTUIFLAG_NO3DBORDER) != 0 &&
         info.dwDoubleClick == DOCHOSTUIDBLCLK_DEFAULT;
}

// Only posted, so it takes effect once this thread's loop dispatches it, for example in
// pumpMessagesUntil.
bool postCloseToBrowserWindow(BrowserWindow window) {
  HWND w = findOwnWindow(window);
  return w != nullptr && PostMessageA(w, WM_CLOSE, 0, 0) != FALSE;
}

namespace {

// The functions only these facts use are looked up at run time: only tests
// call them, and the programs' imports stay as they were (the import check
// knows what every supported system has).
using GetObjectFn = int(WINAPI*)(HANDLE, int, LPVOID);
using GetDIBitsFn = int(WINAPI*)(HDC, HBITMAP, UINT, UINT, LPVOID, LPBITMAPINFO, UINT);
using DeleteObjectFn = BOOL(WINAPI*)(HGDIOBJ);
using GetIconInfoFn = BOOL(WINAPI*)(HICON, PICONINFO);
using GetDCFn = HDC(WINAPI*)(HWND);
using ReleaseDCFn = int(WINAPI*)(HWND, HDC);
using GetDlgItemTextFn = UINT(WINAPI*)(HWND, int, LPSTR, int);
using UnregisterClassFn = BOOL(WINAPI*)(LPCSTR, HINSTANCE);

// Each caller keeps the result in a static local, so every function is looked up once per process.
// Null when the library or the function is missing.
template <typename Fn>
Fn lateFunction(const char* library, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(win32::libraryFunction(library, name)));
}

// Reads only the colour bitmap. An icon without one, such as a monochrome icon, gives false.
bool imageOf(HICON icon, IconImage* out) {
  static auto getObject = lateFunction<GetObjectFn>("gdi32.dll", "GetObjectA");
  static auto getDIBits = lateFunction<GetDIBitsFn>("gdi32.dll", "GetDIBits");
  static auto deleteObject = lateFunction<DeleteObjectFn>("gdi32.dll", "DeleteObject");
  static auto getIconInfo = lateFunction<GetIconInfoFn>("user32.dll", "GetIconInfo");
  static auto getDC = lateFunction<GetDCFn>("user32.dll", "GetDC");
  static auto releaseDC = lateFunction<ReleaseDCFn>("user32.dll", "ReleaseDC");
  if (icon == nullptr || getObject == nullptr || getDIBits == nullptr || deleteObject == nullptr ||
      getIconInfo == nullptr || getDC == nullptr || releaseDC == nullptr) {
    return false;
  }
  ICONINFO info;
  // GetIconInfo makes copies of the icon's bitmaps, which the caller must delete: done below on
  // every path past this point.
  if (!getIconInfo(icon, &info)) return false;
  bool done = false;
  BITMAP bitmap;
  if (info.hbmColor != nullptr && getObject(info.hbmColor, sizeof bitmap, &bitmap) == sizeof bitmap) {
    BITMAPINFO bi;
    ZeroMemory(&bi, sizeof bi);
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = bitmap.bmWidth;
    // A negative height asks for a top-down image, so pixels start with the top row, as IconImage
    // promises.
    bi.bmiHeader.biHeight = -bitmap.bmHeight;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    out->width = bitmap.bmWidth;
    // One 32-bit value per pixel: a 32x32 icon gives 1024 entries.
    out->pixels.assign(static_cast<std::size_t>(bitmap.bmWidth) * bitmap.bmHeight, 0);
    HDC dc = getDC(nullptr);
    // Succeeds only when every row was copied: GetDIBits returns the number of scan lines it read.
    done = getDIBits(dc, info.hbmColor, 0, bitmap.bmHeight, out->pixels.data(), &bi, DIB_RGB_COLORS) ==
           bitmap.bmHeight;
    releaseDC(nullptr, dc);
  }
  if (info.hbmColor != nullptr) deleteObject(info.hbmColor);
  if (info.hbmMask != nullptr) deleteObject(info.hbmMask);
  return done;
}

// The pair holds the wanted title and the window found. Only visible windows of this process with
// exactly that title match.
BOOL CALLBACK matchOwnTitle(HWND w, LPARAM p) {
  auto* s = reinterpret_cast<std::pair<const std::string*, HWND>*>(p);
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  char text[256] = {};
  if (pid == GetCurrentProcessId() && IsWindowVisible(w) && GetWindowTextA(w, text, sizeof text) > 0 &&
      *s->first == text) {
    s->second = w;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

// The class keeps this handle, so the icon is only read here and never destroyed.
bool browserClassIcon(BrowserWindow window, bool small, IconImage* out) {
  HWND w = findOwnWindow(window);
  if (w == nullptr) return false;
  return imageOf(reinterpret_cast<HICON>(GetClassLongPtrA(w, small ? GCLP_HICONSM : GCLP_HICON)), out);
}

// A square icon, both sides taken from the width metric for the requested size.
bool libraryIcon(const std::string& path, int id, bool small, IconImage* out) {
  HMODULE library = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (library == nullptr) return false;
  const int size = GetSystemMetrics(small ? SM_CXSMICON : SM_CXICON);
  HICON icon = static_cast<HICON>(LoadImageA(library, MAKEINTRESOURCEA(id), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
  const bool done = imageOf(icon, out);
  // This icon was loaded here, not shared, so it is destroyed after its pixels were read.
  if (icon != nullptr) DestroyIcon(icon);
  FreeLibrary(library);
  return done;
}

// UnregisterClass fails while any window of the class exists, so the class is forgotten only once
// none does. Nothing happens when the function cannot be found.
void forgetBrowserClass(BrowserWindow window) {
  static auto unregisterClass = lateFunction<UnregisterClassFn>("user32.dll", "UnregisterClassA");
  if (unregisterClass != nullptr) unregisterClass(lookOf(window).className, GetModuleHandleA(nullptr));
}

// Polls every 20 ms. The unsigned subtraction of tick counts stays correct across GetTickCount's
// wrap.
bool answerMessageBox(const std::string& title, std::uint32_t timeoutMs, std::string* text) {
  const DWORD start = GetTickCount();
  std::pair<const std::string*, HWND> search{&title, nullptr};
  for (;;) {
    EnumWindows(matchOwnTitle, reinterpret_cast<LPARAM>(&search));
    if (search.second != nullptr) break;
    if (GetTickCount() - start >= timeoutMs) return false;
    Sleep(20);
  }
  static auto getDlgItemText = lateFunction<GetDlgItemTextFn>("user32.dll", "GetDlgItemTextA");
  char buffer[512] = {};
  // Without GetDlgItemTextA the text reads as empty, but the box is still answered.
  if (getDlgItemText != nullptr) getDlgItemText(search.second, 0xFFFF, buffer, sizeof buffer);  // the box's text
  *text = buffer;
  // Posted, so the box closes when its own modal loop next runs.
  PostMessageA(search.second, WM_COMMAND, IDOK, 0);
  return true;
}

// Also true when the thread is already in that apartment. Each success needs a matching
// leaveApartment.
bool enterMultiThreadedApartment() { return SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }
void leaveApartment() { CoUninitialize(); }

// Drains every queued message, then waits up to 20 ms for new input before checking again. On
// timeout it returns done(); once done it returns true. With a zero timeout, done() is returned
// without pumping.
bool pumpMessagesUntil(const std::function<bool()>& done, std::uint32_t timeoutMs) {
  const DWORD start = GetTickCount();
  while (!done()) {
    if (GetTickCount() - start >= timeoutMs) return done();
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    if (done()) break;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  return true;
}

}  // namespace win32

}  // namespace kelva::platform
