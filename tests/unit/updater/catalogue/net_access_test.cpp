// The catalogue's network access over the real HTTP client and the fake HTTP
// seam: the byte ceilings that keep lying or endless answers out.
#include "updater/catalogue/net_access.h"

#include <gtest/gtest.h>

#include "common/net/http_client.h"
#include "platform/fake/fake_platform.h"

namespace kelva {
namespace {

using platform::fake::FakeHttpResponse;

class NetAccessTest : public ::testing::Test {
 protected:
  NetAccessTest()
      : names(p.env, p.clock, p.debug, [] { return 7; }),
        client(p.http, p.clock, p.fs, p.debug, names, "http://check.test/"),
        net(client, p.fs, p.debug) {
    p.env.set("TEMP", "C:\\Temp");
    p.fs.addDirectory("C:\\Temp");
  }

  platform::fake::FakePlatform p;
  TempFileNames names;
  HttpClient client;
  HttpNetAccess net;
};

TEST_F(NetAccessTest, TextAnswersUpToTheCeiling) {
  struct Case {
    const char* name;
    FakeHttpResponse response;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"fits", FakeHttpResponse::ok("&status=ok"), 64, "&status=ok"},
      {"exactly the ceiling", FakeHttpResponse::ok(std::string(64, 'a')), 64, std::string(64, 'a')},
      {"one byte more", FakeHttpResponse::ok(std::string(65, 'a')), 64, ""},
      {"many blocks more", FakeHttpResponse::ok(std::string(100000, 'a')), 64, ""},
      {"server error", FakeHttpResponse::withStatus(500, "&status=ok"), 64, ""},
  };
  // Every case replaces the response at the same URL; with a ceiling of 64, exactly 64 bytes pass,
  // while 65 bytes or a 500 status with a valid body give the empty string.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    p.http.setResponse("http://cat.test/list", c.response);
    EXPECT_EQ(net.downloadUrlToString("http://cat.test/list", c.max), c.expected);
  }
  // An announced length beyond the ceiling is not waited for.
  FakeHttpResponse lying = FakeHttpResponse::ok("&status=ok");
  // The body itself fits within 64 bytes, so only the announced length can cause the empty result
  // and the "exceeds 64 bytes" log line.
  lying.contentLength = "99999999999";
  p.http.setResponse("http://cat.test/lying", lying);
  EXPECT_EQ(net.downloadUrlToString("http://cat.test/lying", 64), "");
  EXPECT_TRUE(p.debug.contains("exceeds 64 bytes"));
}

TEST_F(NetAccessTest, FileOverTheCeilingLeavesNothingBehind) {
  p.fs.addDirectory("C:\\Temp\\KelvaUpdater");
  const char* path = "C:\\Temp\\KelvaUpdater\\RegionConfigP5001.xml";
  p.http.setResponse("http://support.test/big", FakeHttpResponse::ok(std::string(70000, 'x')));
  // 70000 bytes is over the 65536 ceiling, so the download fails and no partial file may remain.
  EXPECT_FALSE(net.downloadUrlToFile("http://support.test/big", path, 65536));
  EXPECT_FALSE(p.fs.exists(path));

  FakeHttpResponse broken = FakeHttpResponse::ok(std::string(40000, 'x'));
  // 40000 bytes is under the ceiling, so only the broken read can make this download fail.
  broken.failReadAfter = 20000;
  p.http.setResponse("http://support.test/broken", broken);
  // Whatever the client makes of a broken transfer, a failure leaves no file.
  if (!net.downloadUrlToFile("http://support.test/broken", path, 65536)) {
    EXPECT_FALSE(p.fs.exists(path));
  }

  p.http.setResponse("http://support.test/ok", FakeHttpResponse::ok("<regions/>"));
  // A body within the ceiling is written whole, at the same path the failed downloads used.
  EXPECT_TRUE(net.downloadUrlToFile("http://support.test/ok", path, 65536));
  EXPECT_EQ(p.fs.contents(path), "<regions/>");
}

}  // namespace
}  // namespace kelva
