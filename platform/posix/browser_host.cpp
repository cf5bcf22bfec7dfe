// The posix browser host (browser_host.h): the HTTP server, the shell pages,
// the lock, and the Chromium windows.
#include "platform/posix/browser_host.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <httplib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/app_url.h"
#include "platform/text_case.h"

namespace kelva::platform::posix {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWindowCount = 2;  // the two page windows
constexpr int kTraySlot = 2;     // the tray's page, after them
constexpr int kSlotCount = 3;
constexpr auto kPollHold = std::chrono::seconds(15);  // one long poll at most
constexpr std::size_t kMaxCommandBytes = 4096;
constexpr auto kCloseGrace = std::chrono::milliseconds(500);  // after a fade out
constexpr int kMaxReopens = 3;  // per fade in, for a window the user closed

const char* windowName(BrowserWindow w) { return w == BrowserWindow::Main ? "main" : "about"; }
int index(BrowserWindow w) { return w == BrowserWindow::Main ? 0 : 1; }
const char* slotName(int slot) { return slot == kTraySlot ? "tray" : windowName(static_cast<BrowserWindow>(slot)); }

// The window's outer size and its distance from the work area's bottom
// right corner.
struct Geometry {
  int width, height, margin;
  const char* title;
};
const Geometry kGeometry[kSlotCount] = {
    {705, 435, 10, "Kelva Updater"}, {390, 300, 10, "About KelvaUpdater"}, {240, 340, 10, "Kelva Updater"}};

bool randomToken(std::string* token) {
  std::array<unsigned char, 16> bytes{};
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != bytes.size()) return false;
  static const char hex[] = "0123456789abcdef";
  token->clear();
  for (unsigned char b : bytes) {
    token->push_back(hex[b >> 4]);
    token->push_back(hex[b & 15]);
  }
  return true;
}

// A path as an address: every byte but the unreserved ones and "/" is
// percent-encoded, so the result is plain ASCII (and safe in JSON).
std::string encodePath(std::string_view path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Whether any segment of `path` is "." or "..".
bool hasDotSegment(std::string_view path) {
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(at, end - at);
    if (segment == "." || segment == "..") return true;
    at = end + 1;
  }
  return false;
}

std::string realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string out(resolved);
  ::free(resolved);
  return out;
}

std::string contentType(const std::string& path, const std::string& head) {
  const std::size_t dot = path.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : lowerAscii(path.substr(dot + 1));
  if (ext == "htm" || ext == "html") {
    // A page written as 16-bit text without a byte-order mark ("iframeDone.htm")
    // would be read as 8-bit text by a browser that is not told.
    const bool utf16 = head.size() >= 2 && head[0] != '\0' && head[1] == '\0' &&
                       !(static_cast<unsigned char>(head[0]) == 0xFF && static_cast<unsigned char>(head[1]) == 0xFE);
    return utf16 ? "text/html; charset=utf-16le" : "text/html";
  }
  if (ext == "css") return "text/css";
  if (ext == "js") return "text/javascript";
  if (ext == "gif") return "image/gif";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "bmp") return "image/bmp";
  if (ext == "ico") return "image/x-icon";
  if (ext == "xml") return "application/xml";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

// The shell page of one window. It holds the page in a frame, follows the
// window's state by long polling, and turns "app:" navigations into commands.
const char kShell[] = R"SHELL(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>@TITLE@</title><link rel="icon" href="data:,">
<style>
html, body { margin: 0; height: 100%; overflow: hidden; background: #fff; }
#page { display: block; border: 0; width: 100%; height: 100%; opacity: 0;
        transition-property: opacity; transition-timing-function: linear; }
</style></head>
<body><iframe id="page" name="page" src="about:blank"></iframe>
<script>
(function () {
  "use strict";
  var TOKEN = "@TOKEN@", BASE = "/.kelva/@WINDOW@/", APP = @APP@, WIDTH = @WIDTH@, HEIGHT = @HEIGHT@, MARGIN = @MARGIN@;
  var frame = document.getElementById("page");
  var version = -1, loads = -1, focus = -1, shown = false;

  function post(what, body) {
    return fetch(BASE + what, { method: "POST", keepalive: true, cache: "no-store",
      headers: { "X-Kelva-Token": TOKEN, "Content-Type": "text/plain;charset=UTF-8" }, body: body || "" })
      .catch(function () {});
  }
  function isApp(s) { return /^app:/i.test(s); }
  function decoded(s) { try { return decodeURI(s); } catch (e) { return s; } }

  // The host reads the number; the frame in which the navigation happened
  // shows an empty page until the program shows its next one.
  function command(url, w) {
    post("command", url);
    try { (w === window ? frame.contentWindow : w).location.replace("about:blank"); } catch (e) {}
  }

  function hook(w) {
    var d;
    try { d = w.document; } catch (e) { return; }
    if (!d || d.__kelvaHooked) return;
    d.__kelvaHooked = true;
    d.addEventListener("click", function (e) {
      if (e.defaultPrevented || !e.target || !e.target.closest) return;
      var a = e.target.closest("a[href], area[href]");
      if (!a) return;
      var href = a.getAttribute("href").trim();
      if (isApp(href)) { e.preventDefault(); command(href, w); }
    });
    d.addEventListener("submit", function (e) {
      if (e.defaultPrevented || !e.target || !e.target.getAttribute) return;
      var action = (e.target.getAttribute("action") || "").trim();
      if (isApp(action)) { e.preventDefault(); command(action, w); }
    });
    // Everything else that leaves the page (a script that sets the location,
    // form.submit()): the browser announces the address before it goes.
    var nav = w.navigation;
    if (nav && !nav.__kelvaHooked) {
      nav.__kelvaHooked = true;
      nav.addEventListener("navigate", function (e) {
        var url = e.destination && e.destination.url;
        if (url && isApp(url) && e.cancelable) { e.preventDefault(); command(decoded(url), w); }
      });
    }
    if (w === window) return;
    var frames = d.querySelectorAll("iframe, frame");
    for (var i = 0; i < frames.length; i++) watch(frames[i]);
  }
  function watch(el) {
    el.addEventListener("load", function () { hook(el.contentWindow); });
    try { if (el.contentDocument && el.contentDocument.readyState === "complete") hook(el.contentWindow); } catch (e) {}
  }

  function apply(s) {
    if (s.loads !== loads) {
      loads = s.loads;
      if (s.page) frame.src = s.page + "?load=" + s.loads;
    }
    frame.style.transitionDuration = s.ms + "ms";
    if (s.shown !== shown) {
      shown = s.shown;
      frame.style.opacity = shown ? "1" : "0";
    }
    if (s.focus !== focus) {
      focus = s.focus;
      if (shown) { window.focus(); try { frame.contentWindow.focus(); } catch (e) {} }
    }
    document.documentElement.setAttribute("data-shown", shown ? "1" : "0");
    document.documentElement.setAttribute("data-loads", String(loads));
  }
  function poll() {
    var stop = new AbortController();
    var timer = setTimeout(function () { stop.abort(); }, 30000);
    fetch(BASE + "state?after=" + version, { cache: "no-store", signal: stop.signal, headers: { "X-Kelva-Token": TOKEN } })
      .then(function (r) { if (!r.ok) throw new Error("state " + r.status); return r.json(); })
      .then(function (s) { clearTimeout(timer); version = s.version; apply(s); setTimeout(poll, 0); })
      .catch(function () { clearTimeout(timer); setTimeout(poll, 1000); });
  }

  if (APP) {
    // The bottom right corner of the work area.
    try {
      window.resizeTo(WIDTH, HEIGHT);
      window.moveTo(screen.availLeft + screen.availWidth - WIDTH - MARGIN,
                    screen.availTop + screen.availHeight - HEIGHT - MARGIN);
    } catch (e) {}
  }
  frame.addEventListener("load", function () {
    hook(frame.contentWindow);
    // Which load of the program's pages is on screen (not the empty page a
    // command leaves).
    var href = "";
    try { href = frame.contentWindow.location.href; } catch (e) {}
    if (href !== "about:blank") document.documentElement.setAttribute("data-loaded", String(loads));
  });
  hook(window);
  poll();
})();
</script></body></html>
)SHELL";

// The tray's page: the icon as a button that opens the menu below it. It
// follows the tray's state by long polling, animates the frames itself and
// posts the id of a chosen item.
const char kTrayShell[] = R"SHELL(<!DOCTYPE html>
<html data-open="0"><head><meta charset="utf-8"><title>@TITLE@</title><link rel="icon" href="data:,">
<style>
html, body { margin: 0; font: 13px sans-serif; background: #ececec; }
#icon { display: block; margin: 6px; width: 44px; height: 44px; padding: 4px; border: 1px solid #999;
        background: #fff; cursor: pointer; }
#icon img { display: block; width: 32px; height: 32px; }
#menu { display: none; margin: 0 6px 6px; padding: 2px 0; background: #fff; border: 1px solid #888;
        box-shadow: 2px 2px 4px #aaa; }
html[data-open="1"] #menu { display: block; }
.item { display: block; position: relative; width: 100%; box-sizing: border-box; padding: 4px 8px 4px 24px;
        border: 0; background: none; font: inherit; text-align: left; cursor: pointer; }
.item:hover:enabled { background: #cfe0f3; }
.item:disabled { color: #999; cursor: default; }
.item[aria-checked="true"]::before { content: "\2713"; position: absolute; left: 8px; }
.item[aria-haspopup]::after { content: "\25B8"; position: absolute; right: 8px; }
.sep { margin: 3px 0; border: 0; border-top: 1px solid #ccc; }
.sub { padding-left: 14px; }
</style></head>
<body><button id="icon" type="button" aria-haspopup="menu"><img id="frame" alt=""></button>
<div id="menu" role="menu"></div>
<script>
(function () {
  "use strict";
  var TOKEN = "@TOKEN@", BASE = "/.kelva/tray/", APP = @APP@, WIDTH = @WIDTH@, HEIGHT = @HEIGHT@, MARGIN = @MARGIN@;
  var root = document.documentElement, icon = document.getElementById("icon"),
      img = document.getElementById("frame"), menu = document.getElementById("menu");
  var version = -1, frames = [], urls = [], at = 0, timer = null;

  function post(body) {
    return fetch(BASE + "command", { method: "POST", cache: "no-store",
      headers: { "X-Kelva-Token": TOKEN, "Content-Type": "text/plain;charset=UTF-8" }, body: body })
      .catch(function () {});
  }
  // "&x" underlines x (the item's access key); "&&" is an ampersand.
  function label(el, text) {
    for (var i = 0; i < text.length; i++) {
      var c = text.charAt(i);
      if (c === "&" && i + 1 < text.length) {
        c = text.charAt(++i);
        if (c !== "&") { var u = document.createElement("u"); u.textContent = c; el.appendChild(u); continue; }
      }
      el.appendChild(document.createTextNode(c));
    }
  }
  function isOpen() { return root.getAttribute("data-open") === "1"; }
  function setOpen(open) { root.setAttribute("data-open", open ? "1" : "0"); }
  function build(parent, items) {
    items.forEach(function (it) {
      if (it.separator) {
        var hr = document.createElement("hr");
        hr.className = "sep";
        parent.appendChild(hr);
        return;
      }
      var b = document.createElement("button");
      b.type = "button";
      b.className = "item";
      b.disabled = !!it.grayed;
      label(b, it.text);
      parent.appendChild(b);
      if (it.items) {
        var sub = document.createElement("div");
        sub.className = "sub";
        sub.hidden = true;
        sub.setAttribute("role", "menu");
        build(sub, it.items);
        b.setAttribute("aria-haspopup", "menu");
        b.addEventListener("click", function () { sub.hidden = !sub.hidden; });
        parent.appendChild(sub);
        return;
      }
      b.setAttribute("role", "menuitemcheckbox");
      b.setAttribute("aria-checked", it.checked ? "true" : "false");
      b.setAttribute("data-id", String(it.id));
      b.addEventListener("click", function () { setOpen(false); post(String(it.id)); });
    });
  }
  // A press of the left or the right button opens the menu (or closes it);
  // a release does nothing.
  icon.addEventListener("mousedown", function (e) {
    if (e.button !== 0 && e.button !== 2) return;
    e.preventDefault();
    if (menu.childNodes.length) setOpen(!isOpen());
  });
  icon.addEventListener("contextmenu", function (e) { e.preventDefault(); });
  icon.addEventListener("keydown", function (e) {
    if ((e.key === "Enter" || e.key === " ") && menu.childNodes.length) { e.preventDefault(); setOpen(!isOpen()); }
  });
  document.addEventListener("keydown", function (e) { if (e.key === "Escape") setOpen(false); });

  function showFrame(i) {
    root.setAttribute("data-frame", String(i));
    if (urls[i]) { img.src = urls[i]; img.style.visibility = "visible"; } else { img.style.visibility = "hidden"; }
  }
  function step() {
    timer = null;
    if (!frames.length) return;
    showFrame(at);
    if (frames.length > 1) {
      var ms = frames[at].ms;
      at = (at + 1) % frames.length;
      timer = setTimeout(step, Math.max(ms, 20));
    }
  }
  // Each frame is fetched once per state, then shown from memory.
  function loadFrames(s) {
    urls.forEach(function (u) { if (u) URL.revokeObjectURL(u); });
    urls = [];
    return Promise.all(s.frames.map(function (f, i) {
      if (!f.icon) return null;
      return fetch(BASE + "frame/" + i + "?v=" + s.version, { cache: "no-store" })
        .then(function (r) { return r.ok ? r.blob() : null; })
        .then(function (b) { if (b && s.version === version) urls[i] = URL.createObjectURL(b); })
        .catch(function () {});
    }));
  }
  function apply(s) {
    icon.title = s.tooltip;
    menu.textContent = "";
    build(menu, s.menu);
    if (!s.menu.length) setOpen(false);
    if (timer) clearTimeout(timer);
    timer = null;
    frames = s.frames;
    at = 0;
    loadFrames(s).then(function () { if (s.version === version && !timer) step(); });
    root.setAttribute("data-shown", s.shown ? "1" : "0");
    root.setAttribute("data-version", String(s.version));
  }
  function poll() {
    var stop = new AbortController();
    var t = setTimeout(function () { stop.abort(); }, 30000);
    fetch(BASE + "state?after=" + version, { cache: "no-store", signal: stop.signal, headers: { "X-Kelva-Token": TOKEN } })
      .then(function (r) { if (!r.ok) throw new Error("state " + r.status); return r.json(); })
      .then(function (s) { clearTimeout(t); if (s.version !== version) { version = s.version; apply(s); } setTimeout(poll, 0); })
      .catch(function () { clearTimeout(t); setTimeout(poll, 1000); });
  }

  if (APP) {
    // The top right corner of the work area, clear of the main window.
    try {
      window.resizeTo(WIDTH, HEIGHT);
      window.moveTo(screen.availLeft + screen.availWidth - WIDTH - MARGIN, screen.availTop + MARGIN);
    } catch (e) {}
  }
  poll();
})();
</script></body></html>
)SHELL";

// Text as a JSON string: every character outside printable ASCII escaped
// as its UTF-16 code unit (as JSON has them), so the result is plain ASCII.
void appendJsonString(std::string& out, std::u16string_view text) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char16_t c : text) {
    if (c == u'"' || c == u'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(c >> shift) & 15]);
    }
  }
  out.push_back('"');
}

// The menu as the tray's page gets it: {"separator":true}, a popup as
// {"text":..,"grayed":..,"items":[..]}, a command as
// {"id":..,"text":..,"checked":..,"grayed":..}.
void appendMenuJson(std::string& out, const std::vector<MenuItem>& items) {
  out.push_back('[');
  bool first = true;
  for (const MenuItem& item : items) {
    if (!first) out.push_back(',');
    first = false;
    if (item.separator) {
      out += "{\"separator\":true}";
      continue;
    }
    out += item.popup() ? "{" : "{\"id\":" + std::to_string(item.id) + ",";
    out += "\"text\":";
    appendJsonString(out, item.text);
    if (!item.popup()) out += std::string(",\"checked\":") + (item.checked() ? "true" : "false");
    out += std::string(",\"grayed\":") + (item.grayed() ? "true" : "false");
    if (item.popup()) {
      out += ",\"items\":";
      appendMenuJson(out, item.children);
    }
    out.push_back('}');
  }
  out.push_back(']');
}

// Whether `id` is a command of the menu that can be chosen: not a separator
// or a popup, and neither it nor a popup above it disabled.
bool enabledCommand(const std::vector<MenuItem>& items, int id) {
  for (const MenuItem& item : items) {
    if (item.separator || item.grayed()) continue;
    if (item.popup()) {
      if (enabledCommand(item.children, id)) return true;
    } else if (item.id == id) {
      return true;
    }
  }
  return false;
}

// A menu command's body: a decimal id, nothing else.
bool commandId(const std::string& body, int* id) {
  if (body.empty() || body.size() > 5) return false;
  int n = 0;
  for (char c : body) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n <= 0 || n > 0xFFFF) return false;
  *id = n;
  return true;
}

class Host;

// What the tray publishes, shared by the hosts of the process. Lock order:
// the board, then a host.
struct TrayBoard {
  std::mutex mu;
  TrayPageState state;
  std::vector<Host*> hosts;
  // The sink runs under its own lock, so that clearing it waits for a
  // command it is running (recursive: the sink may publish or clear).
  std::recursive_mutex sinkMu;
  std::function<void(int)> sink;
  std::uint64_t ticket = 0;
};
TrayBoard& board() {
  static TrayBoard* const b = new TrayBoard();  // never destroyed: hosts may outlive static objects
  return *b;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

class Host final : public BrowserHost {
 public:
  explicit Host(BrowserHostOptions options) : options_(std::move(options)) {}

  ~Host() override {
    {
      TrayBoard& b = board();
      std::lock_guard<std::mutex> lock(b.mu);
      b.hosts.erase(std::remove(b.hosts.begin(), b.hosts.end(), this), b.hosts.end());
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    server_.stop();
    if (serverThread_.joinable()) serverThread_.join();
    if (windowsThread_.joinable()) windowsThread_.join();
  }

  bool begin(std::string* error) {
    if (!randomToken(&token_)) {
      *error = "no random token (/dev/urandom)";
      return false;
    }
    server_.new_task_queue = [] { return new httplib::ThreadPool(12); };
    server_.set_keep_alive_timeout(2);
    server_.set_read_timeout(10, 0);
    server_.set_write_timeout(10, 0);
    server_.set_payload_max_length(kMaxCommandBytes);
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { get(req, res); });
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { post(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      *error = "cannot listen on 127.0.0.1";
      return false;
    }
    host_ = token_ + ".localhost:" + std::to_string(port_);
    serverThread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the server runs would be lost (and the thread never
    // end): the host is handed out only once the server runs.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!server_.is_running() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!server_.is_running()) {
      *error = "the server did not start";
      return false;
    }
    if (options_.openWindows) windowsThread_ = std::thread([this] { runWindows(); });
    {
      TrayBoard& b = board();
      std::lock_guard<std::mutex> lock(b.mu);
      b.hosts.push_back(this);
      setTray(b.state);
    }
    return true;
  }

  std::string origin() const override { return "http://" + host_; }
  std::string hostName() const override { return host_; }
  const std::string& token() const override { return token_; }
  int port() const override { return port_; }
  std::string shellUrl(BrowserWindow window) const override {
    return origin() + "/.kelva/" + windowName(window);
  }
  std::string trayUrl() const override { return origin() + "/.kelva/tray"; }

  // The tray's state, from the board (board lock held).
  void setTray(const TrayPageState& state) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      tray_ = state;
      ++trayVersion_;
      Window& w = windows_[kTraySlot];
      if (state.shown && !w.shown) {
        w.closeAt.reset();
        if (w.pid < 0) w.wantOpen = true;
      } else if (!state.shown && w.shown) {
        w.wantOpen = false;
        if (w.pid >= 0) w.closeAt = Clock::now() + kCloseGrace;
      }
      w.shown = state.shown;
    }
    changed_.notify_all();
  }

  bool serveFolder(const std::string& folder) override {
    if (folder.empty() || folder[0] != '/' || hasDotSegment(folder)) return false;
    std::string f = folder;
    if (f.back() != '/') f.push_back('/');
    std::lock_guard<std::mutex> lock(mu_);
    if (folder_.empty()) folder_ = f;
    return f.compare(0, folder_.size(), folder_) == 0;
  }

  bool display(BrowserWindow window, std::string_view path) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (folder_.empty() || path.size() <= folder_.size() || path.compare(0, folder_.size(), folder_) != 0 ||
          hasDotSegment(path)) {
        return false;
      }
      Window& w = windows_[index(window)];
      w.page = encodePath(path);
      ++w.loads;
      ++w.version;
      // A shown window whose browser the user closed opens again, a few
      // times per fade in (a browser that cannot start is not retried for
      // ever).
      if (w.shown && w.pid < 0 && w.reopens < kMaxReopens && options_.openWindows) {
        ++w.reopens;
        w.wantOpen = true;
      }
    }
    changed_.notify_all();
    return true;
  }

  void show(BrowserWindow window, bool shown, std::uint32_t ms) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      Window& w = windows_[index(window)];
      w.shown = shown;
      w.ms = ms;
      if (shown) {
        ++w.focus;
        w.reopens = 0;
        w.closeAt.reset();
        if (w.pid < 0) w.wantOpen = true;
      } else {
        w.wantOpen = false;
        if (w.pid >= 0) w.closeAt = Clock::now() + std::chrono::milliseconds(ms) + kCloseGrace;
      }
      ++w.version;
    }
    changed_.notify_all();
  }

 private:
  struct Window {
    std::uint64_t version = 0, loads = 0, focus = 0;
    std::string page;  // the page file's address
    bool shown = false;
    std::uint32_t ms = 0;
    // The browser window (openWindows).
    pid_t pid = -1;
    std::string profile;
    bool wantOpen = false;
    bool closing = false;  // we ended it
    int reopens = 0;
    std::optional<Clock::time_point> closeAt;
  };

  void log(const std::string& line) {
    if (options_.log) options_.log(line);
  }

  static void refuse(httplib::Response& res, int status, const char* why) {
    res.status = status;
    res.set_content(std::string(why) + "\n", "text/plain");
  }

  static void setCommonHeaders(httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Frame-Options", "SAMEORIGIN");
    res.set_header("Content-Security-Policy", "frame-ancestors 'self'");
  }

  // The checks every request passes: our host name, and nothing that says
  // another site sent it.
  bool admitted(const httplib::Request& req, httplib::Response& res) {
    setCommonHeaders(res);
    if (lowerAscii(req.get_header_value("Host")) != host_) {
      log("refused " + req.method + " (wrong host)");
      refuse(res, 403, "refused");
      return false;
    }
    const std::string site = lowerAscii(req.get_header_value("Sec-Fetch-Site"));
    if (site == "cross-site" || site == "same-site") {
      log("refused " + req.method + " " + req.path + " (from another site)");
      refuse(res, 403, "refused");
      return false;
    }
    if (req.has_header("Origin") && req.get_header_value("Origin") != origin()) {
      log("refused " + req.method + " " + req.path + " (foreign origin)");
      refuse(res, 403, "refused");
      return false;
    }
    return true;
  }

  bool tokenGiven(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-Kelva-Token") != token_) {
      log("refused " + req.method + " " + req.path + " (no token)");
      refuse(res, 403, "refused");
      return false;
    }
    return true;
  }

  // "/.kelva/<window>/<rest>": the window and the rest, or false.
  static bool shellPath(const std::string& path, BrowserWindow* window, std::string* rest) {
    static const std::string prefix = "/.kelva/";
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    std::string tail = path.substr(prefix.size());
    const std::size_t slash = tail.find('/');
    const std::string name = tail.substr(0, slash);
    *rest = slash == std::string::npos ? "" : tail.substr(slash + 1);
    if (name == "main") {
      *window = BrowserWindow::Main;
    } else if (name == "about") {
      *window = BrowserWindow::About;
    } else {
      return false;
    }
    return true;
  }

  void get(const httplib::Request& req, httplib::Response& res) {
    if (!admitted(req, res)) return;
    BrowserWindow window;
    std::string rest;
    if (trayPath(req.path, &rest)) {
      if (rest.empty()) return trayShell(res);
      if (rest == "state" && tokenGiven(req, res)) return trayState(req, res);
      if (res.status == 403) return;
      if (rest.compare(0, 6, "frame/") == 0) return trayFrame(rest.substr(6), res);
      return refuse(res, 404, "not found");
    }
    if (shellPath(req.path, &window, &rest)) {
      if (rest.empty()) return shell(window, res);
      if (rest == "state" && tokenGiven(req, res)) return state(req, window, res);
      if (res.status == 403) return;
      return refuse(res, 404, "not found");
    }
    serveFile(req, res);
  }

  void post(const httplib::Request& req, httplib::Response& res) {
    if (!admitted(req, res)) return;
    BrowserWindow window;
    std::string rest;
    const bool tray = trayPath(req.path, &rest);
    if (!tray && !shellPath(req.path, &window, &rest)) return refuse(res, 404, "not found");
    // A command must say where it comes from: a request without an Origin
    // is not one of our shells.
    if (req.get_header_value("Origin") != origin()) {
      log("refused POST " + req.path + " (no origin)");
      return refuse(res, 403, "refused");
    }
    if (!tokenGiven(req, res)) return;
    if (rest != "command") return refuse(res, 404, "not found");
    if (tray) return trayCommand(req, res);
    int command = 0;
    if (!AppUrlCommand(std::string_view(req.body), &command)) return refuse(res, 400, "not an app: address");
    if (options_.pageCommand) options_.pageCommand(window, command);
    res.status = 204;
  }

  // "/.kelva/tray" and "/.kelva/tray/<rest>".
  static bool trayPath(const std::string& path, std::string* rest) {
    static const std::string prefix = "/.kelva/tray";
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    if (path.size() == prefix.size()) {
      rest->clear();
      return true;
    }
    if (path[prefix.size()] != '/') return false;
    *rest = path.substr(prefix.size() + 1);
    return true;
  }

  void trayShell(httplib::Response& res) {
    const Geometry& g = kGeometry[kTraySlot];
    std::string page = kTrayShell;
    replaceAll(page, "@TITLE@", g.title);
    replaceAll(page, "@TOKEN@", token_);
    replaceAll(page, "@APP@", options_.openWindows ? "true" : "false");
    replaceAll(page, "@WIDTH@", std::to_string(g.width));
    replaceAll(page, "@HEIGHT@", std::to_string(g.height));
    replaceAll(page, "@MARGIN@", std::to_string(g.margin));
    res.set_content(page, "text/html; charset=utf-8");
  }

  // Long polling as for the windows' state.
  void trayState(const httplib::Request& req, httplib::Response& res) {
    long long after = -1;
    if (req.has_param("after")) after = std::strtoll(req.get_param_value("after").c_str(), nullptr, 10);
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_for(lock, kPollHold,
                      [&] { return stopping_ || static_cast<long long>(trayVersion_) != after; });
    std::string json = "{\"version\":" + std::to_string(trayVersion_) +
                       ",\"shown\":" + (tray_.shown ? "true" : "false") + ",\"tooltip\":";
    appendJsonString(json, tray_.tooltip);
    json += ",\"frames\":[";
    for (std::size_t i = 0; i < tray_.frames.size(); ++i) {
      if (i != 0) json.push_back(',');
      json += "{\"ms\":" + std::to_string(tray_.frames[i].durationMs) +
              ",\"icon\":" + (tray_.frames[i].icoFile.empty() ? "false" : "true") + "}";
    }
    json += "],\"menu\":";
    appendMenuJson(json, tray_.menu);
    json.push_back('}');
    lock.unlock();
    res.set_content(json, "application/json");
  }

  // "frame/<n>": the icon file of frame n; a blank frame has none.
  void trayFrame(const std::string& number, httplib::Response& res) {
    if (number.empty() || number.size() > 4 || number.find_first_not_of("0123456789") != std::string::npos) {
      return refuse(res, 404, "not found");
    }
    const std::size_t n = static_cast<std::size_t>(std::stoul(number));
    std::string bytes;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (n >= tray_.frames.size() || tray_.frames[n].icoFile.empty()) return refuse(res, 404, "not found");
      bytes.assign(tray_.frames[n].icoFile.begin(), tray_.frames[n].icoFile.end());
    }
    res.set_content(std::move(bytes), "image/x-icon");
  }

  // A chosen menu item: only an item the page could offer is taken.
  void trayCommand(const httplib::Request& req, httplib::Response& res) {
    int id = 0;
    if (!commandId(req.body, &id)) return refuse(res, 400, "not a command id");
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!enabledCommand(tray_.menu, id)) {
        log("refused tray command " + std::to_string(id) + " (not an item of the menu)");
        return refuse(res, 400, "not an item of the menu");
      }
    }
    if (options_.trayCommand) {
      options_.trayCommand(id);
    } else if (!deliverTrayCommand(id)) {
      return refuse(res, 503, "no tray");
    }
    res.status = 204;
  }

  void shell(BrowserWindow window, httplib::Response& res) {
    const Geometry& g = kGeometry[index(window)];
    std::string page = kShell;
    replaceAll(page, "@TITLE@", g.title);
    replaceAll(page, "@TOKEN@", token_);
    replaceAll(page, "@WINDOW@", windowName(window));
    replaceAll(page, "@APP@", options_.openWindows ? "true" : "false");
    replaceAll(page, "@WIDTH@", std::to_string(g.width));
    replaceAll(page, "@HEIGHT@", std::to_string(g.height));
    replaceAll(page, "@MARGIN@", std::to_string(g.margin));
    res.set_content(page, "text/html; charset=utf-8");
  }

  // Holds the request until the window's state differs from the version the
  // shell has, or for kPollHold at most.
  void state(const httplib::Request& req, BrowserWindow window, httplib::Response& res) {
    long long after = -1;
    if (req.has_param("after")) {
      after = std::strtoll(req.get_param_value("after").c_str(), nullptr, 10);
    }
    std::unique_lock<std::mutex> lock(mu_);
    const Window& w = windows_[index(window)];
    changed_.wait_for(lock, kPollHold,
                      [&] { return stopping_ || static_cast<long long>(w.version) != after; });
    std::ostringstream json;
    json << "{\"version\":" << w.version << ",\"loads\":" << w.loads << ",\"page\":\"" << w.page
         << "\",\"shown\":" << (w.shown ? "true" : "false") << ",\"ms\":" << w.ms << ",\"focus\":" << w.focus
         << "}";
    lock.unlock();
    res.set_content(json.str(), "application/json");
  }

  void serveFile(const httplib::Request& req, httplib::Response& res) {
    std::string folder;
    {
      std::lock_guard<std::mutex> lock(mu_);
      folder = folder_;
    }
    const std::string& path = req.path;
    if (folder.empty() || path.find('\0') != std::string::npos || hasDotSegment(path) ||
        path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) {
      log("refused GET " + path + " (outside the folder)");
      return refuse(res, 403, "refused");
    }
    // The file as the system finds it, symbolic links followed, must still
    // be a regular file inside the folder as the system finds it.
    const std::string realFolder = realPath(folder);
    const std::string real = realPath(path);
    if (real.empty() || realFolder.empty()) return refuse(res, 404, "not found");
    if (real.size() <= realFolder.size() + 1 || real.compare(0, realFolder.size(), realFolder) != 0 ||
        real[realFolder.size()] != '/') {
      log("refused GET " + path + " (leads outside the folder)");
      return refuse(res, 403, "refused");
    }
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      log("refused GET " + path + " (not a file)");
      return refuse(res, 403, "refused");
    }
    std::ifstream in(real, std::ios::binary);
    if (!in) return refuse(res, 404, "not found");
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string body = bytes.str();
    const std::string type = contentType(real, body.substr(0, 2));
    res.set_content(std::move(body), type.c_str());
  }

  // --- Chromium windows (the windows thread) ---

  void runWindows() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
      for (int i = 0; i < kSlotCount; ++i) {
        Window& w = windows_[i];
        if (w.wantOpen && w.pid < 0) {
          w.wantOpen = false;
          open(i, w);
        }
        if (w.closeAt && Clock::now() >= *w.closeAt) {
          w.closeAt.reset();
          if (w.pid >= 0 && !w.shown) {
            w.closing = true;
            ::kill(-w.pid, SIGTERM);
          }
        }
      }
      std::vector<BrowserWindow> closedByUser;
      for (int i = 0; i < kSlotCount; ++i) {
        Window& w = windows_[i];
        if (w.pid < 0) continue;
        int status = 0;
        if (::waitpid(w.pid, &status, WNOHANG) == w.pid) {
          ended(w);
          // The tray's window closed by the user stays closed: the program
          // goes on without it (the windows' menus and pages still work).
          if (!w.closing && w.shown && i == kTraySlot) log("the tray window was closed");
          if (!w.closing && w.shown && i != kTraySlot) closedByUser.push_back(static_cast<BrowserWindow>(i));
          w.closing = false;
        }
      }
      if (!closedByUser.empty()) {
        lock.unlock();
        for (BrowserWindow window : closedByUser) {
          log(std::string("the ") + windowName(window) + " window was closed");
          if (options_.closeRequest) options_.closeRequest(window);
        }
        lock.lock();
        continue;
      }
      // Children are looked at twice a second; a change wakes us at once.
      changed_.wait_for(lock, std::chrono::milliseconds(500));
    }
    // The program ends: so do its browsers.
    for (Window& w : windows_) {
      if (w.pid >= 0) ::kill(-w.pid, SIGTERM);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (Window& w : windows_) {
      while (w.pid >= 0) {
        int status = 0;
        if (::waitpid(w.pid, &status, WNOHANG) == w.pid) {
          ended(w);
        } else if (Clock::now() >= deadline) {
          ::kill(-w.pid, SIGKILL);
          ::waitpid(w.pid, &status, 0);
          ended(w);
        } else {
          lock.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          lock.lock();
        }
      }
    }
  }

  void ended(Window& w) {
    w.pid = -1;
    if (!w.profile.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(w.profile, ignored);
      w.profile.clear();
    }
  }

  // Starts the browser of a window or of the tray's page (lock held; fork
  // and exec do not wait).
  void open(int slot, Window& w) {
    const char* tmp = ::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kelva-browser-XXXXXX";
    std::vector<char> dir(templ.begin(), templ.end());
    dir.push_back('\0');
    if (::mkdtemp(dir.data()) == nullptr) {
      log("no profile folder for the browser window");
      return;
    }
    w.profile = dir.data();
    const Geometry& g = kGeometry[slot];
    std::vector<std::string> args = {options_.chromium,
                                     "--app=" + (slot == kTraySlot ? trayUrl()
                                                                   : shellUrl(static_cast<BrowserWindow>(slot))),
                                     "--window-size=" + std::to_string(g.width) + "," + std::to_string(g.height),
                                     "--user-data-dir=" + w.profile,
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-sync",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--password-store=basic",
                                     "--class=KelvaUpdater"};
    // Chromium refuses to run as root inside its sandbox.
    if (::geteuid() == 0) {
      args.emplace_back("--no-sandbox");
      args.emplace_back("--test-type");
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here on.
      ::setpgid(0, 0);
#ifdef __linux__
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (pid < 0) {
      log("cannot start the browser window");
      ended(w);
      return;
    }
    ::setpgid(pid, pid);
    w.pid = pid;
    w.closing = false;
    log(std::string("opened the ") + slotName(slot) + " window");
  }

  BrowserHostOptions options_;
  httplib::Server server_;
  std::thread serverThread_, windowsThread_;
  std::string token_, host_;
  int port_ = 0;

  std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::string folder_;
  Window windows_[kSlotCount];  // the tray's page last
  TrayPageState tray_;
  std::uint64_t trayVersion_ = 0;
};

bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

}  // namespace

std::unique_ptr<BrowserHost> BrowserHost::start(BrowserHostOptions options, std::string* error) {
  auto host = std::make_unique<Host>(std::move(options));
  if (!host->begin(error)) return nullptr;
  return host;
}

void publishTray(TrayPageState state) {
  TrayBoard& b = board();
  std::lock_guard<std::mutex> lock(b.mu);
  b.state = std::move(state);
  for (Host* host : b.hosts) host->setTray(b.state);
}

std::uint64_t setTrayCommandSink(std::function<void(int)> sink) {
  TrayBoard& b = board();
  std::lock_guard<std::recursive_mutex> lock(b.sinkMu);
  b.sink = std::move(sink);
  return ++b.ticket;
}

void clearTrayCommandSink(std::uint64_t ticket) {
  TrayBoard& b = board();
  std::lock_guard<std::recursive_mutex> lock(b.sinkMu);
  if (b.ticket == ticket) b.sink = nullptr;
}

bool deliverTrayCommand(int commandId) {
  TrayBoard& b = board();
  std::lock_guard<std::recursive_mutex> lock(b.sinkMu);
  if (!b.sink) return false;
  // A copy: the sink may replace itself while it runs.
  const std::function<void(int)> sink = b.sink;
  sink(commandId);
  return true;
}

bool browserWindowsWanted(std::string* chromium) {
  const char* wanted = ::getenv("KELVA_BROWSER_WINDOWS");
  const char* display = ::getenv("DISPLAY");
  if (wanted == nullptr || std::string(wanted) != "chromium" || display == nullptr || *display == '\0') {
    return false;
  }
  if (const char* given = ::getenv("KELVA_CHROMIUM"); given != nullptr && *given != '\0') {
    *chromium = given;
    return executable(*chromium);
  }
  const char* path = ::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
      if (executable(candidate)) {
        *chromium = candidate;
        return true;
      }
    }
  }
  return false;
}

}  // namespace kelva::platform::posix
