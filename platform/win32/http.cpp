// HTTP on WinINet, called directly: InternetOpenA with the preconfigured
// (system) proxy settings, InternetCrackUrlA, InternetConnectA,
// HttpOpenRequestA, HttpSendRequestA, HttpQueryInfoA, InternetReadFile,
// InternetGetConnectedState and InternetCheckConnectionA. Failures report
// GetLastError(), which is already one of the Windows numbers the seam uses.
// Only functions that Windows XP's wininet.dll exports.
#include "platform/win32/support.h"  // <windows.h> first: <wininet.h> needs its types

#include <wininet.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/win32/http_timeouts.h"

namespace kelva::platform::win32 {
namespace {

constexpr DWORD_PTR kContext = 1;

// The same limits as the posix backend's; see http_timeouts.h.
constexpr long kConnectTimeoutMs = 30000;
constexpr long kReceiveTimeoutMs = 30000;
std::atomic<long> g_connectTimeoutMs{kConnectTimeoutMs};
std::atomic<long> g_receiveTimeoutMs{kReceiveTimeoutMs};

// Looked up at run time: InternetSetOptionA is not known to be in NT 4.0's
// wininet.dll (tools/imports/nt40.txt). Without it the limits stay the
// system's own.
using SetOptionFn = BOOL(WINAPI*)(HINTERNET, DWORD, LPVOID, DWORD);

void setTimeout(HINTERNET h, DWORD option, long ms) {
  static const auto setOption =
      reinterpret_cast<SetOptionFn>(reinterpret_cast<void*>(loadedModuleFunction("wininet.dll", "InternetSetOptionA")));
  if (setOption == nullptr) return;
  DWORD value = static_cast<DWORD>(ms);
  setOption(h, option, &value, sizeof value);
}

void setTimeouts(HINTERNET h) {
  setTimeout(h, INTERNET_OPTION_CONNECT_TIMEOUT, g_connectTimeoutMs.load());
  setTimeout(h, INTERNET_OPTION_RECEIVE_TIMEOUT, g_receiveTimeoutMs.load());
  setTimeout(h, INTERNET_OPTION_SEND_TIMEOUT, g_receiveTimeoutMs.load());
}

SysError lastError() {
  const DWORD e = GetLastError();
  return e != 0 ? static_cast<SysError>(e) : kErrGeneric;
}

// An internet handle, closed when this goes.
class InetHandle {
 public:
  explicit InetHandle(HINTERNET h) : h_(h) {}
  ~InetHandle() {
    if (h_ != nullptr) InternetCloseHandle(h_);
  }
  InetHandle(const InetHandle&) = delete;
  InetHandle& operator=(const InetHandle&) = delete;
  HINTERNET get() const { return h_; }

 private:
  HINTERNET h_;
};

DWORD inetFlags(std::uint32_t flags) {
  DWORD out = 0;
  if ((flags & kHttpReload) != 0) out |= INTERNET_FLAG_RELOAD;
  if ((flags & kHttpNoCacheWrite) != 0) out |= INTERNET_FLAG_NO_CACHE_WRITE;
  if ((flags & kHttpKeepConnection) != 0) out |= INTERNET_FLAG_KEEP_CONNECTION;
  if ((flags & kHttpSecure) != 0) out |= INTERNET_FLAG_SECURE;
  return out;
}

class WinInetRequest final : public HttpRequest {
 public:
  WinInetRequest(HINTERNET h, bool head) : handle_(h), head_(head) {}

  std::string url() const override {
    std::vector<char> buffer(512);
    for (int attempt = 0; attempt < 4; ++attempt) {
      DWORD size = static_cast<DWORD>(buffer.size());
      if (InternetQueryOptionA(handle_.get(), INTERNET_OPTION_URL, buffer.data(), &size)) {
        std::string text(buffer.data(), std::min<std::size_t>(size, buffer.size()));
        const std::size_t nul = text.find('\0');
        if (nul != std::string::npos) text.erase(nul);
        return text;
      }
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::string();
      buffer.resize(std::max<std::size_t>(buffer.size() * 2, static_cast<std::size_t>(size) + 1));
    }
    return std::string();
  }

  bool send(std::string_view headers, std::string_view body, SysError* error) override {
    const std::string headerText(headers);
    std::string bodyCopy(body);  // HttpSendRequestA takes a non-const pointer
    const BOOL ok = HttpSendRequestA(handle_.get(), headerText.empty() ? nullptr : headerText.c_str(),
                                     static_cast<DWORD>(headerText.size()),
                                     bodyCopy.empty() ? nullptr : &bodyCopy[0], static_cast<DWORD>(bodyCopy.size()));
    if (!ok) {
      if (error) *error = lastError();
      return false;
    }
    sent_ = true;
    // A connection closed before any status line is no answer at all, as
    // Windows itself reports it (some WinINet versions let it pass as 0).
    int code = -1;
    if (statusCode(&code) && code == 0) {
      sent_ = false;
      if (error) *error = kErrHttpInvalidServerResponse;
      return false;
    }
    return true;
  }

  bool statusCode(int* code) override {
    if (!sent_) return false;
    DWORD value = 0;
    DWORD size = sizeof value;
    if (!HttpQueryInfoA(handle_.get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &value, &size, nullptr)) {
      return false;
    }
    *code = static_cast<int>(value);
    return true;
  }

  bool contentLength(std::string* text) override {
    if (!sent_) return false;
    std::vector<char> buffer(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
      DWORD size = static_cast<DWORD>(buffer.size());
      if (HttpQueryInfoA(handle_.get(), HTTP_QUERY_CONTENT_LENGTH, buffer.data(), &size, nullptr)) {
        *text = std::string(buffer.data(), std::min<std::size_t>(size, buffer.size()));
        return true;
      }
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
      buffer.resize(static_cast<std::size_t>(size) + 1);
    }
    return false;
  }

  long read(void* buffer, std::size_t size) override {
    if (!sent_) return -1;
    if (!lengthKnown_) {
      lengthKnown_ = true;
      std::string text;
      int code = 0;
      // A body shorter than its stated length is a broken transfer, which
      // InternetReadFile reports as an ordinary end.
      if (!head_ && statusCode(&code) && code != 204 && code != 304 && contentLength(&text)) {
        long long n = 0;
        bool digits = !text.empty() && text.size() <= 18;
        for (char c : text) {
          if (c < '0' || c > '9') {
            digits = false;
            break;
          }
          n = n * 10 + (c - '0');
        }
        if (digits) expected_ = n;
      }
    }
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!InternetReadFile(handle_.get(), buffer, want, &got)) return -1;
    if (got == 0) {
      if (expected_ >= 0 && total_ < expected_) return -1;
      return 0;
    }
    total_ += got;
    return static_cast<long>(got);
  }

 private:
  InetHandle handle_;
  bool head_;
  bool sent_ = false;
  bool lengthKnown_ = false;
  long long expected_ = -1;
  long long total_ = 0;
};

class WinInetConnection final : public HttpConnection {
 public:
  explicit WinInetConnection(HINTERNET h) : handle_(h) {}

  std::unique_ptr<HttpRequest> openRequest(std::string_view verb, std::string_view object, std::uint32_t flags,
                                           SysError* error) override {
    const std::string verbText(verb);
    const std::string objectText(object);
    HINTERNET h = HttpOpenRequestA(handle_.get(), verbText.c_str(), objectText.c_str(), nullptr, nullptr, nullptr,
                                   inetFlags(flags), kContext);
    if (h == nullptr) {
      if (error) *error = lastError();
      return nullptr;
    }
    // Set on the request as well: not every WinINet hands the session's
    // limits down to its requests (Wine's does not).
    setTimeouts(h);
    return std::make_unique<WinInetRequest>(h, verbText == "HEAD");
  }

 private:
  InetHandle handle_;
};

class WinInetSession final : public HttpSession {
 public:
  explicit WinInetSession(HINTERNET h) : handle_(h) {}

  std::unique_ptr<HttpConnection> connect(std::string_view server, std::uint16_t port, std::uint32_t flags,
                                          SysError* error) override {
    const std::string serverText(server);
    HINTERNET h = InternetConnectA(handle_.get(), serverText.c_str(), port, nullptr, nullptr, INTERNET_SERVICE_HTTP,
                                   inetFlags(flags), kContext);
    if (h == nullptr) {
      if (error) *error = lastError();
      return nullptr;
    }
    return std::make_unique<WinInetConnection>(h);
  }

 private:
  InetHandle handle_;
};

class WinInetHttp final : public Http {
 public:
  bool parseUrl(std::string_view url, HttpUrlParts* out) override {
    const std::string text(url);
    if (text.empty()) return false;
    std::vector<char> host(text.size() + 1), path(text.size() + 1), extra(text.size() + 1);
    URL_COMPONENTSA parts;
    ZeroMemory(&parts, sizeof parts);
    parts.dwStructSize = sizeof parts;
    parts.lpszHostName = host.data();
    parts.dwHostNameLength = static_cast<DWORD>(host.size());
    parts.lpszUrlPath = path.data();
    parts.dwUrlPathLength = static_cast<DWORD>(path.size());
    parts.lpszExtraInfo = extra.data();
    parts.dwExtraInfoLength = static_cast<DWORD>(extra.size());
    if (!InternetCrackUrlA(text.c_str(), static_cast<DWORD>(text.size()), 0, &parts)) return false;
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return false;
    HttpUrlParts result;
    result.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    result.server.assign(host.data(), parts.dwHostNameLength);
    if (result.server.empty() || parts.nPort == 0) return false;
    result.port = static_cast<std::uint16_t>(parts.nPort);
    result.object.assign(path.data(), parts.dwUrlPathLength);
    std::string query(extra.data(), parts.dwExtraInfoLength);
    const std::size_t fragment = query.find('#');
    if (fragment != std::string::npos) query.erase(fragment);
    if (result.object.empty()) result.object = "/";
    result.object += query;
    *out = std::move(result);
    return true;
  }

  std::unique_ptr<HttpSession> openSession(std::string_view agent, SysError* error) override {
    const std::string agentText(agent);
    HINTERNET h = InternetOpenA(agentText.c_str(), INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (h == nullptr) {
      if (error) *error = lastError();
      return nullptr;
    }
    // The connections and requests of the session take these over.
    setTimeouts(h);
    return std::make_unique<WinInetSession>(h);
  }

  bool connectedState(std::string_view /*url*/) override {
    DWORD flags = 0;
    return InternetGetConnectedState(&flags, 0) != FALSE;
  }

  bool checkConnection(std::string_view url) override {
    const std::string text(url);
    return InternetCheckConnectionA(text.c_str(), FLAG_ICC_FORCE_CONNECTION, 0) != FALSE;
  }
};

}  // namespace

std::unique_ptr<Http> createHttp() { return std::make_unique<WinInetHttp>(); }

void setHttpTimeoutsForTests(long connectMs, long receiveMs) {
  g_connectTimeoutMs = connectMs > 0 ? connectMs : kConnectTimeoutMs;
  g_receiveTimeoutMs = receiveMs > 0 ? receiveMs : kReceiveTimeoutMs;
}

}  // namespace kelva::platform::win32
