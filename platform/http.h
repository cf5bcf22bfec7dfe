// HTTP requests, one session, connection and request at a time, shaped like
// the system's internet API so that the client above it can keep its own
// order of steps and its own log line for every step that fails.
//
// Windows: WinINet (InternetOpenA with the preconfigured proxy settings,
// InternetCrackUrlA, InternetConnectA, HttpOpenRequestA, HttpSendRequestA,
// HttpQueryInfoA, InternetReadFile, InternetGetConnectedState,
// InternetCheckConnectionA with FLAG_ICC_FORCE_CONNECTION).
// Posix: libcurl. The connection and the request are opened lazily and the
// transfer runs when send() is called; the response body is handed to read()
// through a bounded buffer, so memory stays flat whatever the body's size.
// Proxies come from the usual environment variables (http_proxy,
// https_proxy, no_proxy); HTTPS is checked against the system's certificate
// store. "Connected" means a non-loopback interface is up, or the address
// asked for is a loopback one.
//
// No object keeps anything between calls; sessions, connections and requests
// of different threads are independent. A request is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kelva::platform {

struct HttpUrlParts {
  bool secure = false;     // https
  std::string server;      // host name or address, without port
  std::uint16_t port = 0;  // the URL's port, or the scheme's default
  std::string object;      // path and query, "/" when the URL has none
};

// Request flags (a subset of the INTERNET_FLAG_* meanings).
inline constexpr std::uint32_t kHttpReload = 0x1;         // never answer from a cache
inline constexpr std::uint32_t kHttpNoCacheWrite = 0x2;   // never write to a cache
inline constexpr std::uint32_t kHttpKeepConnection = 0x4; // reuse a connection when possible
inline constexpr std::uint32_t kHttpSecure = 0x8;         // TLS with the platform's certificate checks

class HttpRequest {
 public:
  virtual ~HttpRequest() = default;  // closes the request
  // The URL the request was opened for; empty when the platform could not
  // make one (the client treats that as "could not open").
  virtual std::string url() const = 0;
  // Sends the request with the extra header lines (may be empty) and the
  // body (empty: none). False when nothing came back (no connection, TLS
  // refused, no response); *error tells why.
  virtual bool send(std::string_view headers, std::string_view body, SysError* error) = 0;
  // The status code of the response; false when it cannot be read.
  virtual bool statusCode(int* code) = 0;
  // The Content-Length header's text; false when the response has none.
  virtual bool contentLength(std::string* text) = 0;
  // Reads up to `size` bytes of the body: > 0 bytes read, 0 at the end of
  // the body, -1 on a transfer failure (the connection broke, fewer bytes
  // than announced).
  virtual long read(void* buffer, std::size_t size) = 0;
};

class HttpConnection {
 public:
  virtual ~HttpConnection() = default;
  // verb "GET" or "POST"; `object` as HttpUrlParts::object. nullptr on
  // failure (*error).
  virtual std::unique_ptr<HttpRequest> openRequest(std::string_view verb, std::string_view object,
                                                   std::uint32_t flags, SysError* error) = 0;
};

class HttpSession {
 public:
  virtual ~HttpSession() = default;
  virtual std::unique_ptr<HttpConnection> connect(std::string_view server, std::uint16_t port,
                                                  std::uint32_t flags, SysError* error) = 0;
};

class Http {
 public:
  virtual ~Http() = default;
  // Splits an absolute http or https URL; false for anything else.
  virtual bool parseUrl(std::string_view url, HttpUrlParts* out) = 0;
  // A session sending `agent` as its User-Agent. nullptr on failure.
  virtual std::unique_ptr<HttpSession> openSession(std::string_view agent, SysError* error) = 0;
  // The system reports some network connection. `url` is the address the
  // caller means to reach next: the posix backend counts a loopback host as
  // connected (it needs no network); Windows asks the system only.
  virtual bool connectedState(std::string_view url) = 0;
  // Tries to reach the server of `url` now (a forced connection attempt).
  virtual bool checkConnection(std::string_view url) = 0;
};

}  // namespace kelva::platform
