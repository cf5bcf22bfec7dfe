// An in-memory HTTP seam: canned responses per URL and a record of every
// request, for tests of the HTTP client and of the code above it.
//
// A URL is split by a plain parser (http:// and https:// only, optional port,
// "/" for an empty object); a response is found by server (without case),
// port and object. A URL without a response answers 404 with an empty body.
// Faults are named per URL (or per server for connect) and stage. Every
// member may be called from any thread; hooks are called without the lock,
// so they may block (a test holds the transfer there).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/http.h"

namespace kelva::platform::fake {

struct FakeHttpResponse {
  int status = 200;
  bool statusReadable = true;               // false: statusCode() fails
  std::optional<std::string> contentLength;  // the header's text; nullopt: no header
  std::string body;

  SysError openError = kOk;  // openRequest() fails with it
  bool emptyUrl = false;     // the opened request has an empty URL
  // send() fails: with kOk it reports failure without an error number.
  std::optional<SysError> sendError;
  // read() answers -1 once this many body bytes were handed out.
  std::optional<std::size_t> failReadAfter;
  // Called before every read() with the bytes handed out so far.
  std::function<void(std::size_t offset)> onRead;

  // A 200 answer with the body and its true length.
  static FakeHttpResponse ok(std::string body);
  // A status with the body and its true length.
  static FakeHttpResponse withStatus(int status, std::string body);
};

class FakeHttp : public Http {
 public:
  struct Request {
    std::string agent;
    std::string server;
    std::uint16_t port = 0;
    std::uint32_t connectFlags = 0;
    std::string verb;
    std::string object;
    std::uint32_t flags = 0;
    bool sent = false;
    std::string headers;
    std::string body;
    std::size_t bytesRead = 0;  // body bytes handed to the reader
  };

  FakeHttp();
  ~FakeHttp() override;

  bool parseUrl(std::string_view url, HttpUrlParts* out) override;
  std::unique_ptr<HttpSession> openSession(std::string_view agent, SysError* error) override;
  bool connectedState(std::string_view url) override;
  bool checkConnection(std::string_view url) override;

  // Set-up (the URL must parse).
  void setResponse(std::string_view url, FakeHttpResponse response);
  void rejectUrl(std::string_view url);                 // parseUrl refuses it
  void failConnect(std::string_view url, SysError error);  // its server and port
  void failSessions(SysError error);                    // kOk clears
  void setConnected(bool connected);
  void setReachable(std::string_view url, bool reachable);  // checkConnection; default false

  // Inspection.
  std::vector<Request> requests();
  std::vector<std::string> connectionChecks();
  int sessionsOpened();
  // Sessions, connections and requests not yet closed.
  int openObjects();
  // Waits (real time, at most `timeoutMs`) until every object is closed.
  bool waitUntilClosed(int timeoutMs);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelva::platform::fake
