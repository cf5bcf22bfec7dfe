#include "common/net/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_platform.h"

namespace kelva {
namespace {

using platform::kErrAccessDenied;
using platform::kErrDiskFull;
using platform::kErrGeneric;
using platform::kErrNotEnoughMemory;
using platform::kErrTimeout;
using platform::kHttpKeepConnection;
using platform::kHttpNoCacheWrite;
using platform::kHttpReload;
using platform::kHttpSecure;
using platform::kOk;
using platform::fake::FakeHttp;
using platform::fake::FakeHttpResponse;
using platform::fake::FakePlatform;

constexpr char kUrl[] = "http://updates.example.test/pkg/item.bin";
constexpr char kFile[] = "D:\\dl\\item.bin";
constexpr char kCheckSite[] = "http://www.vendor.example.test/";
constexpr std::uint32_t kPlainFlags = kHttpReload | kHttpNoCacheWrite | kHttpKeepConnection;

std::string bodyOf(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// The checkpoint lines carry a source line number; tests compare their shape.
std::vector<std::string> normalized(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    const std::string marker = "line #";
    const std::size_t at = l.find(marker);
    out.push_back(at == std::string::npos ? l : l.substr(0, at + marker.size()) + "N");
  }
  return out;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Records every progress call; answers from `answer` (default: go on).
struct ProgressLog {
  struct Call {
    int kind, length;
    double bytes;
    int noProgressData;
    bool operator==(const Call& o) const {
      return kind == o.kind && length == o.length && bytes == o.bytes && noProgressData == o.noProgressData;
    }
  };
  std::mutex mu;
  std::vector<Call> calls;
  std::function<int(const Call&)> answer;
  int userValueSeen = -1;
  void* userSeen = nullptr;

  static int callback(int kind, int length, double bytes, void* user, int userValue, int flag) {
    auto* self = static_cast<ProgressLog*>(user);
    Call c{kind, length, bytes, flag};
    {
      std::lock_guard<std::mutex> lock(self->mu);
      self->calls.push_back(c);
      self->userValueSeen = userValue;
      self->userSeen = user;
    }
    return self->answer ? self->answer(c) : 0;
  }
  std::vector<Call> transferCalls() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<Call> out;
    for (const Call& c : calls) {
      if (c.kind == 1) out.push_back(c);
    }
    return out;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return calls.size();
  }
};

// A gate a fake transfer waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool reached = false;
  void wait() {
    std::unique_lock<std::mutex> lock(mu);
    reached = true;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    fake.env.set("TEMP", "C:\\Temp");
    fake.fs.addDirectory("C:\\Temp");
    fake.fs.addDirectory("D:\\dl");
  }
  ~HttpClientTest() override {
    // A worker left behind by a test must be gone before the fakes are.
    EXPECT_TRUE(fake.http.waitUntilClosed(5000));
  }

  std::vector<std::string> lines() { return fake.debug.lines(); }
  std::vector<std::string> tempFiles() {
    std::vector<platform::DirEntry> entries;
    fake.fs.listDirectory("C:\\Temp", &entries);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    return names;
  }

  FakePlatform fake;
  TempFileNames names{fake.env, fake.clock, fake.debug, [] { return 7; }};
  HttpClient client{fake.http, fake.clock, fake.fs, fake.debug, names, kCheckSite};
};

TEST_F(HttpClientTest, DownloadSavesTheBodyInBlocksWithEveryProgressCallAndTraceLine) {
  const std::string body = bodyOf(40000);
  fake.http.setResponse(kUrl, FakeHttpResponse::ok(body));
  ProgressLog log;
  DownloadProgress progress{&ProgressLog::callback, &log, 77, 0};
  int status = -5;
  DownloadOptions options;
  options.progress = &progress;
  options.statusCode = &status;

  ASSERT_TRUE(client.downloadObjectFromUrlToFile(kUrl, kFile, options));
  EXPECT_EQ(fake.fs.contents(kFile), body);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(log.userValueSeen, 77);
  EXPECT_EQ(log.userSeen, &log);
  EXPECT_EQ(log.transferCalls(), (std::vector<ProgressLog::Call>{{1, 1, 0.0, 1},
                                                                  {1, 40000, 16384.0, 0},
                                                                  {1, 40000, 32768.0, 0},
                                                                  {1, 40000, 40000.0, 0},
                                                                  {1, 40000, 40000.0, 1}}));
  EXPECT_EQ(normalized(lines()),
            (std::vector<std::string>{"internet access: openning connection\n",
                                      "file: 'http_client.cpp', line #N",
                                      "file: 'http_client.cpp', line #N",
                                      "internet access: request opened\n",
                                      "file: 'http_client.cpp', line #N",
                                      "file: 'http_client.cpp', line #N",
                                      "internet access: request sent\n",
                                      "INFO : http status: 200, content-length: 40000\n",
                                      std::string("progress: (starting save: '") + kUrl + "')\n",
                                      "start: saveHTTPFile to 'D:\\dl\\item.bin' (40000 bytes)\n",
                                      "DONE : saveHTTPFile to 'D:\\dl\\item.bin': 40000 bytesSaved\n"}));
  const std::vector<FakeHttp::Request> requests = fake.http.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].agent, "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; KelvaUpdater)");
  EXPECT_EQ(requests[0].server, "updates.example.test");
  EXPECT_EQ(requests[0].port, 80);
  EXPECT_EQ(requests[0].verb, "GET");
  EXPECT_EQ(requests[0].object, "/pkg/item.bin");
  EXPECT_EQ(requests[0].flags, kPlainFlags);
  EXPECT_EQ(requests[0].connectFlags, kPlainFlags);
  EXPECT_EQ(requests[0].headers, "");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(fake.http.openObjects(), 0);
}

TEST_F(HttpClientTest, DownloadOnTheWorkerGivesTheSameResultAndEndsWithTheFinishedLine) {
  fake.http.setResponse(kUrl, FakeHttpResponse::ok("hello"));
  int status = 0;
  DownloadOptions options;
  options.statusCode = &status;
  ASSERT_TRUE(client.downloadUrlToFile(kUrl, kFile, options));
  EXPECT_EQ(fake.fs.contents(kFile), "hello");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(lines().back(), "INFO: dl thread finished by itself\n");
}

TEST_F(HttpClientTest, SchemeSelectorDecidesTheSecureFlag) {
  struct Case {
    const char* url;
    int scheme;
    bool secure;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"http://h.example.test/a", kSchemeFromUrl, false, 80},
      {"https://h.example.test/a", kSchemeFromUrl, true, 443},
      {"HTTPS://h.example.test:8443/a", kSchemeFromUrl, true, 8443},
      {"http://h.example.test/a", kSchemeHttps, true, 80},
      {"https://h.example.test/a", kSchemeHttp, false, 443},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    fake.http.setResponse(c.url, FakeHttpResponse::ok("0123456789"));
    DownloadOptions options;
    options.scheme = c.scheme;
    const std::size_t before = fake.http.requests().size();
    EXPECT_TRUE(client.downloadUrlToFile(c.url, kFile, options));
    EXPECT_TRUE(client.checkUrlAvailable(c.url, c.scheme));
    const std::vector<FakeHttp::Request> requests = fake.http.requests();
    ASSERT_EQ(requests.size(), before + 2);
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].flags, kPlainFlags | (c.secure ? kHttpSecure : 0u));
      EXPECT_EQ(requests[i].connectFlags, requests[i].flags);
      EXPECT_EQ(requests[i].port, c.port);
    }
  }
}

TEST_F(HttpClientTest, EveryFailingStageGivesItsLineAndFalse) {
  struct Case {
    const char* name;
    std::function<void(FakeHttp&)> setUp;
    bool continueOnFault;
    bool ok;
    int status;
    const char* line;  // expected among the trace lines
    const char* absent;  // must not be among them (or nullptr)
    bool fileWritten;
  };
  const Case cases[] = {
      {"unparsable", [](FakeHttp& h) { h.rejectUrl(kUrl); }, false, false, 0,
       "update url couldn't be parsed. quitting update", "internet access: openning connection\n", false},
      {"no session", [](FakeHttp& h) { h.failSessions(kErrNotEnoughMemory); }, false, false, 0,
       "ERROR: downloadObjectFromUrlToFile: general exception caught\n", nullptr, false},
      {"connect", [](FakeHttp& h) { h.failConnect(kUrl, kErrTimeout); }, false, false, 0,
       "internet access exception: Cannot connect to host.\n", "internet access: request opened\n", false},
      {"open request",
       [](FakeHttp& h) {
         FakeHttpResponse r = FakeHttpResponse::ok("body");
         r.openError = kErrGeneric;
         h.setResponse(kUrl, r);
       },
       false, false, 0, "internet access exception: Cannot connect to host.\n", "internet access: request opened\n",
       false},
      {"empty request url",
       [](FakeHttp& h) {
         FakeHttpResponse r = FakeHttpResponse::ok("body");
         r.emptyUrl = true;
         h.setResponse(kUrl, r);
       },
       false, false, 0, "internet access: couldn't open file. returning\n", "internet access: request sent\n", false},
      {"send raises an error",
       [](FakeHttp& h) {
         FakeHttpResponse r = FakeHttpResponse::ok("body");
         r.sendError = kErrTimeout;
         h.setResponse(kUrl, r);
       },
       false, false, 0, "internet access exception: fetch failed\n", "internet access: request sent\n", false},
      {"send reports failure",
       [](FakeHttp& h) {
         FakeHttpResponse r = FakeHttpResponse::ok("body");
         r.sendError = kOk;
         h.setResponse(kUrl, r);
       },
       false, false, 0, "internet access: no success in fetch\n", nullptr, false},
      {"404", [](FakeHttp& h) { h.setResponse(kUrl, FakeHttpResponse::withStatus(404, "not here")); }, false, false,
       404, "INFO : http status: 404, content-length: 8\n", "progress: (starting save: '", false},
      {"404 continuing", [](FakeHttp& h) { h.setResponse(kUrl, FakeHttpResponse::withStatus(404, "not here")); },
       true, true, 404, "INFO : continuing regardless of fault status code\n", nullptr, true},
      {"404 continuing, empty body", [](FakeHttp& h) { h.setResponse(kUrl, FakeHttpResponse::withStatus(404, "")); },
       true, false, 404, "DONE : saveHTTPFile to 'D:\\dl\\item.bin': 0 bytesSaved\n", nullptr, true},
      {"200 with an empty body", [](FakeHttp& h) { h.setResponse(kUrl, FakeHttpResponse::ok("")); }, false, false,
       200, "DONE : saveHTTPFile to 'D:\\dl\\item.bin': 0 bytesSaved\n", nullptr, true},
      {"status unreadable, body saved",
       [](FakeHttp& h) {
         FakeHttpResponse r = FakeHttpResponse::ok("body");
         r.statusReadable = false;
         h.setResponse(kUrl, r);
       },
       false, true, 0, "********* http status: <unavailable>\n", nullptr, true},
      {"no length stated",
       [](FakeHttp& h) {
         FakeHttpResponse r = FakeHttpResponse::ok("body");
         r.contentLength.reset();
         h.setResponse(kUrl, r);
       },
       false, true, 200, "INFO : http status: 200, content-length: -1\n", nullptr, true},
      {"connection breaks after 20000 bytes",
       [](FakeHttp& h) {
         FakeHttpResponse r = FakeHttpResponse::ok(bodyOf(50000));
         r.failReadAfter = 20000;
         h.setResponse(kUrl, r);
       },
       false, false, 200, "ERROR: exception while downloading from http[/s]\n", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform world;
    world.fs.addDirectory("D:\\dl");
    TempFileNames tempNames{world.env, world.clock, world.debug, [] { return 1; }};
    HttpClient http{world.http, world.clock, world.fs, world.debug, tempNames, kCheckSite};
    c.setUp(world.http);
    int status = -1;
    DownloadOptions options;
    options.continueOnFault = c.continueOnFault;
    options.statusCode = &status;
    EXPECT_EQ(http.downloadUrlToFile(kUrl, kFile, options), c.ok);
    EXPECT_EQ(status, c.status);
    const std::vector<std::string> traced = world.debug.lines();
    EXPECT_TRUE(hasLine(traced, c.line)) << world.debug.text();
    if (c.absent != nullptr) {
      EXPECT_EQ(world.debug.text().find(c.absent), std::string::npos) << world.debug.text();
    }
    EXPECT_EQ(world.fs.exists(kFile), c.fileWritten);
    EXPECT_EQ(world.http.openObjects(), 0);
  }
}

TEST_F(HttpClientTest, TruncatedBodyLeavesTheBytesButFails) {
  FakeHttpResponse r = FakeHttpResponse::ok(bodyOf(50000));
  r.failReadAfter = 20000;
  fake.http.setResponse(kUrl, r);
  ProgressLog log;
  DownloadProgress progress{&ProgressLog::callback, &log, 0, 0};
  DownloadOptions options;
  options.progress = &progress;
  EXPECT_FALSE(client.downloadObjectFromUrlToFile(kUrl, kFile, options));
  EXPECT_EQ(fake.fs.contents(kFile), bodyOf(20000));
  // The last call reports nothing saved: the total is given up.
  ASSERT_FALSE(log.transferCalls().empty());
  EXPECT_EQ(log.transferCalls().back(), (ProgressLog::Call{1, 50000, 0.0, 1}));
  EXPECT_TRUE(hasLine(lines(), "DONE : saveHTTPFile to 'D:\\dl\\item.bin': 0 bytesSaved\n"));
}

TEST_F(HttpClientTest, PostSendsTheFormHeaderAndTheBody) {
  fake.http.setResponse("http://cat.example.test/query?x=1", FakeHttpResponse::ok("&status=ok"));
  DownloadOptions options;
  options.body = std::string("id=5&lang=1033");
  ASSERT_TRUE(client.downloadUrlToFile("http://cat.example.test/query?x=1", kFile, options));
  const std::vector<FakeHttp::Request> requests = fake.http.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].verb, "POST");
  EXPECT_EQ(requests[0].object, "/query?x=1");
  EXPECT_EQ(requests[0].headers, "Content-Type: application/x-www-form-urlencoded\r\n");
  EXPECT_EQ(requests[0].body, "id=5&lang=1033");
}

TEST_F(HttpClientTest, DestinationThatCannotBeCreatedFails) {
  fake.http.setResponse(kUrl, FakeHttpResponse::ok("abc"));
  fake.fs.failOpen(kFile, kErrAccessDenied);
  EXPECT_FALSE(client.downloadUrlToFile(kUrl, kFile));
  EXPECT_EQ(fake.http.requests().at(0).bytesRead, 0u);

  // saveHTTPFile itself tells the difference.
  platform::SysError error = kOk;
  auto session = fake.http.openSession("t", &error);
  auto connection = session->connect("updates.example.test", 80, 0, &error);
  auto request = connection->openRequest("GET", "/pkg/item.bin", 0, &error);
  ASSERT_TRUE(request->send("", "", &error));
  EXPECT_EQ(client.saveHTTPFile(*request, kFile, nullptr), -1);
}

TEST_F(HttpClientTest, FailedWriteIsNotASuccess) {
  fake.http.setResponse(kUrl, FakeHttpResponse::ok(bodyOf(40000)));
  fake.fs.failWriteAfter(kFile, 20000, kErrDiskFull);
  EXPECT_FALSE(client.downloadUrlToFile(kUrl, kFile));
  EXPECT_TRUE(hasLine(lines(), "DONE : saveHTTPFile to 'D:\\dl\\item.bin': 0 bytesSaved\n"));
}

TEST_F(HttpClientTest, CancelAtTheProbeLeavesNoFile) {
  fake.http.setResponse(kUrl, FakeHttpResponse::ok(bodyOf(1000)));
  ProgressLog log;
  log.answer = [](const ProgressLog::Call& c) { return c.kind == 1 ? 1 : 0; };
  DownloadProgress progress{&ProgressLog::callback, &log, 0, 0};
  DownloadOptions options;
  options.progress = &progress;
  EXPECT_FALSE(client.downloadUrlToFile(kUrl, kFile, options));
  EXPECT_FALSE(fake.fs.exists(kFile));
  EXPECT_EQ(log.transferCalls(), (std::vector<ProgressLog::Call>{{1, 1, 0.0, 1}}));
  EXPECT_TRUE(hasLine(lines(), "INFO : user requests abort before download start.\n"));
  EXPECT_EQ(fake.http.requests().at(0).bytesRead, 0u);
}

TEST_F(HttpClientTest, CancelDuringTheTransferStopsAfterTheCurrentBlockAndKeepsThePartialFile) {
  fake.http.setResponse(kUrl, FakeHttpResponse::ok(bodyOf(100000)));
  ProgressLog log;
  log.answer = [](const ProgressLog::Call& c) { return c.kind == 1 && c.bytes >= 32768.0 ? 1 : 0; };
  DownloadProgress progress{&ProgressLog::callback, &log, 0, 0};
  DownloadOptions options;
  options.progress = &progress;
  EXPECT_FALSE(client.downloadUrlToFile(kUrl, kFile, options));
  EXPECT_EQ(fake.fs.contents(kFile), bodyOf(32768));
  EXPECT_EQ(fake.http.requests().at(0).bytesRead, 32768u);
  EXPECT_TRUE(hasLine(lines(), "INFO :aborted by user: saveHTTPFile to 'D:\\dl\\item.bin': 32768 bytesSaved\n"));
  EXPECT_EQ(lines().back(), "INFO: dl thread finished by itself\n");
}

TEST_F(HttpClientTest, CancelOnlyAfterTheFileWasClosedStillFails) {
  fake.http.setResponse(kUrl, FakeHttpResponse::ok("abc"));
  ProgressLog log;
  log.answer = [](const ProgressLog::Call& c) { return c.kind == 1 && c.noProgressData == 1 && c.bytes > 0 ? 1 : 0; };
  DownloadProgress progress{&ProgressLog::callback, &log, 0, 0};
  DownloadOptions options;
  options.progress = &progress;
  EXPECT_FALSE(client.downloadObjectFromUrlToFile(kUrl, kFile, options));
  EXPECT_EQ(fake.fs.contents(kFile), "abc");
  EXPECT_TRUE(hasLine(lines(), "INFO :aborted by user: saveHTTPFile to 'D:\\dl\\item.bin': 3 bytesSaved\n"));
}

TEST_F(HttpClientTest, WorkerThatHangsIsAbandonedAfterThirtyGraceRounds) {
  Gate gate;
  FakeHttpResponse r = FakeHttpResponse::ok(bodyOf(40000));
  r.onRead = [&gate](std::size_t offset) {
    if (offset == 16384) gate.wait();
  };
  fake.http.setResponse(kUrl, r);
  ProgressLog log;
  std::atomic<bool> callerCancels{false};
  log.answer = [&](const ProgressLog::Call& c) {
    if (c.kind == 1 && c.bytes == 16384.0) callerCancels = true;
    return c.kind == 0 && callerCancels ? 1 : 0;
  };
  // The caller starts cancelling once the worker hangs in its second read.
  fake.clock.onSleep = [&gate](std::uint32_t) {
    std::unique_lock<std::mutex> lock(gate.mu);
    gate.cv.wait(lock, [&gate] { return gate.reached; });
  };
  DownloadProgress progress{&ProgressLog::callback, &log, 0, 0};
  int status = -1;
  DownloadOptions options;
  options.progress = &progress;
  options.statusCode = &status;

  EXPECT_FALSE(client.downloadUrlToFile(kUrl, kFile, options));
  EXPECT_EQ(status, 200);
  std::vector<std::string> expected;
  for (long elapsed = 0; elapsed < 3000; elapsed += 100) {
    expected.push_back("INFO: grace waiting (" + std::to_string(elapsed) + "/3000)\n");
  }
  expected.push_back("INFO: dl thread aborted remotely after cancel timeout exceeded (3000 ms)\n");
  std::vector<std::string> traced = lines();
  ASSERT_GE(traced.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(traced.end() - static_cast<long>(expected.size()), traced.end()), expected);

  // The caller's context may be gone now: the worker must not call it again.
  const std::size_t callsAtReturn = log.count();
  gate.release();
  ASSERT_TRUE(fake.http.waitUntilClosed(5000));
  EXPECT_EQ(log.count(), callsAtReturn);
  EXPECT_EQ(fake.fs.contents(kFile), bodyOf(32768));  // stopped after the block in hand
}

TEST_F(HttpClientTest, WorkerThatEndsDuringTheGraceIsStillHeard) {
  Gate gate;
  FakeHttpResponse r = FakeHttpResponse::ok(bodyOf(20000));
  r.onRead = [&gate](std::size_t offset) {
    if (offset == 0) gate.wait();
  };
  fake.http.setResponse(kUrl, r);
  ProgressLog log;
  log.answer = [](const ProgressLog::Call& c) { return c.kind == 0 ? 1 : 0; };
  int sleeps = 0;
  fake.clock.onSleep = [&](std::uint32_t) {
    if (++sleeps == 3) {
      gate.release();
      EXPECT_TRUE(fake.http.waitUntilClosed(5000));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the worker stores its result
    }
  };
  DownloadProgress progress{&ProgressLog::callback, &log, 0, 0};
  DownloadOptions options;
  options.progress = &progress;
  // The worker was not told to stop, so its success stands.
  EXPECT_TRUE(client.downloadUrlToFile(kUrl, kFile, options));
  EXPECT_EQ(lines().back(), "INFO: dl thread finished by itself\n");
  EXPECT_TRUE(hasLine(lines(), "INFO: grace waiting (200/3000)\n"));
  EXPECT_FALSE(hasLine(lines(), "INFO: grace waiting (300/3000)\n"));
  for (std::uint32_t ms : fake.clock.sleeps()) EXPECT_EQ(ms, 100u);
}

TEST_F(HttpClientTest, CheckUrlAvailableJudgesStatusAndStatedLength) {
  struct Case {
    const char* name;
    int status;
    bool statusReadable;
    std::optional<std::string> length;
    bool available;
    const char* line;
  };
  const Case cases[] = {
      {"9 bytes", 200, true, "9", false, "internet access exception: file size = 9, is not within range.\n"},
      {"10 bytes", 200, true, "10", true, nullptr},
      {"200000000 bytes", 200, true, "200000000", true, nullptr},
      {"200000001 bytes", 200, true, "200000001", false,
       "internet access exception: file size = 200000001, is not within range.\n"},
      {"no length", 200, true, std::nullopt, true, nullptr},
      {"length not a number", 200, true, "lots", true, nullptr},
      {"negative length is a huge one", 200, true, "-1", false,
       "internet access exception: file size = -1, is not within range.\n"},
      {"404 with a good length", 404, true, "100", false, nullptr},
      {"status unreadable", 200, false, "100", false, nullptr},
  };
  const char* url = "https://files.example.test/big.zip";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.debug.clear();
    FakeHttpResponse r;
    r.status = c.status;
    r.statusReadable = c.statusReadable;
    r.contentLength = c.length;
    r.body = bodyOf(100);
    fake.http.setResponse(url, r);
    EXPECT_EQ(client.checkUrlAvailable(url), c.available);
    if (c.line != nullptr) {
      EXPECT_TRUE(hasLine(lines(), c.line)) << fake.debug.text();
    }
    const FakeHttp::Request last = fake.http.requests().back();
    EXPECT_EQ(last.bytesRead, 0u);  // never reads the body
    EXPECT_EQ(last.verb, "GET");
    EXPECT_EQ(last.agent, "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; Wirlo)");
    EXPECT_EQ(last.flags, kPlainFlags | kHttpSecure);
    EXPECT_EQ(last.headers, "");
    EXPECT_EQ(fake.http.openObjects(), 0);
  }
}

TEST_F(HttpClientTest, CheckUrlAvailableFailuresHaveTheirLines) {
  struct Case {
    const char* name;
    std::function<void(FakeHttp&)> setUp;
    const char* line;
  };
  const char* url = "http://files.example.test/x";
  const Case cases[] = {
      {"unparsable", [url](FakeHttp& h) { h.rejectUrl(url); }, "update url couldn't be parsed. quitting.\n"},
      {"no session", [](FakeHttp& h) { h.failSessions(kErrGeneric); }, "internet access exception: Cannot get context.\n"},
      {"connect", [url](FakeHttp& h) { h.failConnect(url, kErrTimeout); },
       "internet access exception: Cannot connect to host.\n"},
      {"send", [url](FakeHttp& h) {
         FakeHttpResponse r = FakeHttpResponse::ok(bodyOf(100));
         r.sendError = kErrTimeout;
         h.setResponse(url, r);
       },
       "internet access exception: fetch failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform world;
    TempFileNames tempNames{world.env, world.clock, world.debug, [] { return 1; }};
    HttpClient http{world.http, world.clock, world.fs, world.debug, tempNames, kCheckSite};
    c.setUp(world.http);
    EXPECT_FALSE(http.checkUrlAvailable(url));
    EXPECT_TRUE(hasLine(world.debug.lines(), c.line)) << world.debug.text();
  }
}

TEST_F(HttpClientTest, BlobAndStringDownloadsGoThroughATemporaryFileThatIsRemoved) {
  const std::string body = bodyOf(30000);
  fake.http.setResponse(kUrl, FakeHttpResponse::ok(body));
  BinaryBlob blob;
  ASSERT_TRUE(client.downloadUrlToBlob(kUrl, &blob));
  EXPECT_EQ(std::string(blob.data.begin(), blob.data.end()), body);
  EXPECT_TRUE(hasLine(lines(), std::string("start: downloading object from '") + kUrl + "'\n"));
  EXPECT_EQ(lines().back(), "download success: done\n");
  EXPECT_EQ(client.downloadUrlToString(kUrl), body);
  EXPECT_TRUE(tempFiles().empty());
  // The temporary file was the download's target.
  EXPECT_EQ(fake.fs.exists("C:\\Temp\\~tmp180000000070"), false);
  EXPECT_TRUE(hasLine(lines(), "start: saveHTTPFile to 'C:\\Temp\\~tmp180000000070' (30000 bytes)\n"));
}

TEST_F(HttpClientTest, BlobDownloadFailuresRemoveThePartialFile) {
  FakeHttpResponse broken = FakeHttpResponse::ok(bodyOf(30000));
  broken.failReadAfter = 16384;
  fake.http.setResponse(kUrl, broken);
  BinaryBlob blob;
  EXPECT_FALSE(client.downloadUrlToBlob(kUrl, &blob));
  EXPECT_EQ(lines().back(), "download failed: failed to download\n");
  EXPECT_TRUE(blob.data.empty());
  EXPECT_TRUE(tempFiles().empty());
  EXPECT_EQ(client.downloadUrlToString(kUrl), "");

  EXPECT_FALSE(client.downloadUrlToBlob(kUrl, nullptr));
  EXPECT_EQ(lines().back(), "download failed: no target blob\n");

  // A 404 body taken "regardless" is data like any other.
  fake.http.setResponse(kUrl, FakeHttpResponse::withStatus(404, "gone"));
  DownloadOptions options;
  options.continueOnFault = true;
  EXPECT_EQ(client.downloadUrlToString(kUrl, options), "gone");
  EXPECT_EQ(client.downloadUrlToString(kUrl), "");
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(HttpClientTest, TextDownload) {
  fake.http.setResponse(kUrl, FakeHttpResponse::ok("http://x.example.test/tool.zip\r\n"));
  EXPECT_EQ(client.downloadTextFromUrl(kUrl), "http://x.example.test/tool.zip\r\n");
  EXPECT_EQ(client.downloadTextFromUrl("http://updates.example.test/missing"), "");
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(HttpClientTest, InternetPresenceNeedsAConnectedStateAndAReachableSite) {
  struct Case {
    bool connected;
    bool reachable;
    bool available;
    std::size_t checks;
  };
  const Case cases[] = {{false, true, false, 0}, {true, false, false, 1}, {true, true, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.connected << c.reachable);
    FakeHttp http;
    http.setConnected(c.connected);
    http.setReachable(kCheckSite, c.reachable);
    TempFileNames tempNames{fake.env, fake.clock, fake.debug, [] { return 1; }};
    HttpClient probe{http, fake.clock, fake.fs, fake.debug, tempNames, kCheckSite};
    EXPECT_EQ(probe.isInternetAvailable(), c.available);
    EXPECT_EQ(http.connectionChecks(), std::vector<std::string>(c.checks, kCheckSite));
  }
}

}  // namespace
}  // namespace kelva
