// The reference catalogue server, driven over real loopback connections: the
// answers are read with the updater's own key/value reader, the wire bytes
// of the fault answers with a raw socket.
#ifndef _WIN32

#include "catalogue_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/util/trace.h"
#include "common/util/url_value.h"
#include "common/util/xml_reader.h"
#include "platform/fake/fake_platform.h"

namespace kelva::catalogue_server {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Result of one request made through the HTTP client; status stays -1 when the client got no
// response at all, for example a dropped connection or a read timeout.
struct Answer {
  int status = -1;  // -1: no answer
  std::string body;
  std::string contentType;
};

// Everything the server sent on one connection until it closed it (or 5 s).
std::string rawExchange(int port, const std::string& request) {
  // A bare TCP socket is used instead of the HTTP client so that malformed lengths, chunk framing,
  // cut bodies and silent closes arrive exactly as sent. If connect or send fails, the result is
  // empty, which reads the same as a dropped connection.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // The 5 s deadline bounds the whole read, so a server that never closes costs at most 5 s
    // rather than hanging the test.
    const auto end = Clock::now() + std::chrono::seconds(5);
    char buf[65536];
    while (Clock::now() < end) {
      pollfd p{s, POLLIN, 0};
      // poll waits at most 100 ms, so the deadline is checked again even while no bytes arrive; a
      // timeout simply loops.
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      // recv returns 0 when the server closes the connection and a negative value on error; either
      // one ends the exchange.
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(s);
  return out;
}

std::string rawGet(int port, const std::string& target) {
  // Connection: close asks the server to close after its answer, so rawExchange stops at the real
  // end of the reply instead of running into the 5 s deadline.
  return rawExchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// The head keeps the blank line, so the last header still ends in CRLF; the checks search for
// strings such as "Content-Length: 300\r\n".
std::string headOf(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n") + 4); }
// Everything after the first blank line is the body, chunk framing included; without a blank line
// the body is empty.
std::string bodyOf(const std::string& raw) {
  std::size_t at = raw.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : raw.substr(at + 4);
}

// Byte i is (from + i) % 251, so pattern(3) is bytes 0, 1, 2 and byte 251 wraps to 0. Because 251
// does not divide 16384, a block that is repeated or shifted by 16 KiB no longer matches.
std::string pattern(std::size_t n, std::size_t from = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((from + i) % 251);
  return s;
}

// Each test gets a fresh temporary folder and its own Server; several tests write a catalogue into
// that folder before starting the server.
class CatalogueServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char templ[] = "/tmp/kelva-catalogue-test-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    // The server is stopped before its folder is removed. The error_code overload keeps a failed
    // removal from throwing during teardown.
    server_.stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void write(const std::string& relative, const std::string& bytes) {
    fs::path p = fs::path(dir_) / relative;
    fs::create_directories(p.parent_path());
    // The temporary stream flushes and closes at the end of the statement, so the file is complete
    // before anything reads it.
    std::ofstream(p, std::ios::binary) << bytes;
  }

  // A two-player catalogue: one player gets firmware, 7-Zip tool and a
  // manual, the other a converter pointer and an unreachable manual.
  void writeCatalogue() {
    // The sizes that the content list must announce come from here: 1000 bytes of firmware, a
    // 26-byte tool and a 27-byte manual.
    write("files/fw.7z", std::string(1000, 'F'));
    write("files/7za.exe", "seven-zip tool placeholder");
    write("files/manual.pdf", "%PDF-1.1 manual placeholder");
    // The pointer file holds a {base} placeholder; the server replaces it when serving, so the
    // file arrives as base + "/files/setup.exe", which is base.size() + 16 bytes long.
    write("files/conv.url", "{base}/files/setup.exe");
    write("files/setup.exe", "converter setup placeholder");
    // The item "gone" has a url and a size instead of a file, and eligibility none. One VK is
    // listed short and one padded with zeros. Item lists are split on spaces or commas. The third
    // VK has no items, only a list-status.
    write("catalogue.ini",
          "# test catalogue\n"
          "[project KELVA]\n"
          "[item fw]\nkind = firmware\nversion = 1.01.00\nregion = E\ndate = 2026-11-20\nfile = files/fw.7z\n"
          "[item tool]\nkind = 7za\nfile = files/7za.exe\n"
          "[item man]\nkind = manual\nlanguage = fr\nversion = 1.0\nname = Guide & manual\n"
          "mime = application/PDF\ntitle = user_manual\nfile = files/manual.pdf\n"
          "[item gone]\nkind = manual\nlanguage = de\nurl = {base}/nowhere/manual.pdf\nsize = 12345\n"
          "eligibility = none\n"
          "[item conv]\nkind = converter\ntype = URL\nversion = 2.0\nfile = files/conv.url\n"
          "[vk KLV03P5201E]\nitems = fw tool man\n"
          "[vk KLV03P3101U000000000]\nitems = gone, conv\n"
          "[vk KLV03P7001E]\nlist-status = busy\n");
  }

  // The catalogue folder is the only option set here. Each start must yield a bound port and a
  // loopback base URL built from it.
  void start(const std::string& catalogue) {
    Options o;
    o.catalogueDir = catalogue;
    std::string error;
    ASSERT_TRUE(server_.start(o, &error)) << error;
    ASSERT_GT(server_.port(), 0);
    ASSERT_EQ(server_.baseUrl(), "http://127.0.0.1:" + std::to_string(server_.port()));
  }

  // A new client is made for every call, and the read timeout is 5 s.
  Answer get(const std::string& target, const httplib::Headers& headers = {}) {
    httplib::Client c("127.0.0.1", server_.port());
    c.set_read_timeout(5, 0);
    auto r = c.Get(target.c_str(), headers);
    Answer a;
    if (r) {
      a.status = r->status;
      a.body = r->body;
      a.contentType = r->get_header_value("Content-Type");
    }
    return a;
  }

  // The value at a "/"-separated path, read as the updater reads it.
  std::string value(const std::string& text, const std::string& path) {
    // Returns an empty string when the path is absent; the loops below use that as their end
    // marker.
    return getValueFromUrlPath(trace_, text, path, true, '/');
  }

  // The directory, use-vk and content-list requests in the updater's order;
  // returns the content list.
  std::string exchange(const std::string& vk, const std::string& guid) {
    Answer dir = get("/cocoon/bls/directory/get-project-details?dummy=dummy&project-id=KELVA");
    EXPECT_EQ(value(dir.body, "status"), "ok");
    std::string prefix = value(dir.body, "/project/project-server-prefix");
    EXPECT_EQ(prefix, server_.baseUrl() + "/projects/KELVA");
    std::string path = prefix.substr(server_.baseUrl().size());
    EXPECT_EQ(value(get(path + "/use-vk?guid=" + guid + "&vk=" + vk).body, "status"), "ok");
    return get(path + "/content-list?guid=" + guid).body;
  }

  std::string dir_;
  Server server_;
  platform::fake::FakeDebugOutput out_;
  Trace trace_{out_};
};

TEST_F(CatalogueServerTest, DirectoryAnswersInTheNestedKeyValueForm) {
  writeCatalogue();
  start(dir_);
  struct Case {
    const char* name;
    std::string target;
    std::string status;
    std::string prefix;
  };
  // For an unknown project or a missing id, no prefix is expected, so the nested value must read
  // as empty.
  const std::vector<Case> cases = {
      {"known project", "/cocoon/bls/directory/get-project-details?dummy=dummy&project-id=KELVA", "ok",
       server_.baseUrl() + "/projects/KELVA"},
      {"unknown project", "/cocoon/bls/directory/get-project-details?dummy=dummy&project-id=OTHER",
       "unknown-project", ""},
      {"no project id", "/cocoon/bls/directory/get-project-details?dummy=dummy", "missing-parameter", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = get(c.target);
    EXPECT_EQ(a.status, 200);
    // rfind with position 0 is a starts-with check: the body must begin with "&status=".
    EXPECT_EQ(a.body.rfind("&status=", 0), 0u) << a.body;
    EXPECT_EQ(value(a.body, "status"), c.status);
    EXPECT_EQ(value(a.body, "/project/project-server-prefix"), c.prefix);
  }
  // The prefix is nested: its "&" and "=" are encoded at the top level.
  Answer a = get(cases[0].target);
  // A top-level "&project-server-prefix" would mean the nested value was not encoded and leaked to
  // the outer level.
  EXPECT_EQ(a.body.find("&project-server-prefix"), std::string::npos) << a.body;
}

TEST_F(CatalogueServerTest, ContentListIsBuiltPerVkAndItsUrlsServeTheAnnouncedBytes) {
  writeCatalogue();
  start(dir_);
  const std::string base = server_.baseUrl();
  struct Entry {
    std::string title, authors, edition, publisher, mime, url, size, eligibility;
  };
  struct Case {
    const char* name;
    std::string vk;
    std::vector<Entry> entries;
  };
  // Titles, authors and editions follow the kind of each item: a firmware puts its region under
  // authors and its version under edition. The manual's title, name and mime override the
  // defaults. The unreachable manual keeps the default "application/pdf", its declared size and
  // its expanded {base} URL. The converter's type becomes its authors.
  const std::vector<Case> cases = {
      {"padded as sent, listed short",
       "KLV03P5201E000000000",
       {{"FIRMWARE_PACKAGE", "E", "1.01.00", "", "", base + "/download/fw/fw.7z", "1000", "download"},
        {"APPLICATION7ZA", "", "", "", "", base + "/download/tool/7za.exe", "26", "download"},
        {"user_manual", "fr", "1.0", "Guide & manual", "application/PDF", base + "/download/man/manual.pdf", "27",
         "download"}}},
      {"listed padded",
       "KLV03P3101U000000000",
       {{"USER_MANUAL", "de", "", "", "application/pdf", base + "/nowhere/manual.pdf", "12345", "none"},
        {"MEDIA_CONVERTER", "URL", "2.0", "", "", base + "/download/conv/conv.url",
         std::to_string(base.size() + 16), "download"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The guid holds characters 5 to 10 of the VK, so "KLV03P5201E000000000" gives
    // "DOR01GUIDP5201E", which is different for each case.
    const std::string list = exchange(c.vk, "DOR01GUID" + c.vk.substr(5, 6));
    EXPECT_EQ(value(list, "status"), "ok");
    std::size_t n = 0;
    // Entries are counted until one has no eligibility-status. ASSERT_LT stops the loop before it
    // reads past the expected entries.
    for (; !value(list, "/content_" + std::to_string(n) + "/eligibility-status").empty(); ++n) {
      ASSERT_LT(n, c.entries.size());
      const Entry& e = c.entries[n];
      const std::string p = "/content_" + std::to_string(n) + "/";
      EXPECT_EQ(value(list, p + "eligibility-status"), e.eligibility);
      EXPECT_EQ(value(list, p + "visible-meta/title"), e.title);
      EXPECT_EQ(value(list, p + "visible-meta/authors"), e.authors);
      EXPECT_EQ(value(list, p + "visible-meta/digital-edition"), e.edition);
      EXPECT_EQ(value(list, p + "visible-meta/publisher"), e.publisher);
      EXPECT_EQ(value(list, p + "visible-meta/mime-content-type"), e.mime);
      EXPECT_EQ(value(list, p + "download/content-url"), e.url);
      EXPECT_EQ(value(list, p + "download/content-size"), e.size);
      // Only entries marked download are fetched; the "none" entry points to a path that this
      // server does not serve.
      if (e.eligibility == "download") {
        Answer item = get(e.url.substr(base.size()));
        EXPECT_EQ(item.status, 200);
        // The size in the list is text, so the byte count of the fetched body is compared as a
        // decimal string.
        EXPECT_EQ(std::to_string(item.body.size()), e.size);
      }
    }
    EXPECT_EQ(n, c.entries.size());
  }
  // The pointer file names the installer on this server.
  Answer pointer = get("/download/conv/conv.url");
  EXPECT_EQ(pointer.body, base + "/files/setup.exe");
  EXPECT_EQ(get(pointer.body.substr(base.size())).body, "converter setup placeholder");
}

TEST_F(CatalogueServerTest, SessionsAndStatusesOtherThanOk) {
  writeCatalogue();
  start(dir_);
  struct Case {
    const char* name;
    std::string target;
    std::string status;
  };
  // The cases run in order against one server and share its sessions. G2 gets a session on the
  // busy VK, so its list answers busy. The failed use-vk for G1 creates no session, and a session
  // is found only under the project it was made in.
  const std::vector<Case> cases = {
      {"content list before use-vk", "/projects/KELVA/content-list?guid=NEVERSEEN", "unknown-guid"},
      {"unknown VK", "/projects/KELVA/use-vk?guid=G1&vk=KLV03T9001J000000000", "unknown-vk"},
      {"use-vk without VK", "/projects/KELVA/use-vk?guid=G1", "missing-parameter"},
      {"unknown project", "/projects/OTHER/use-vk?guid=G1&vk=KLV03P5201E", "unknown-project"},
      {"VK answered busy: use-vk", "/projects/KELVA/use-vk?guid=G2&vk=KLV03P7001E000000000", "ok"},
      {"VK answered busy: list", "/projects/KELVA/content-list?guid=G2", "busy"},
      {"failed use-vk leaves no session", "/projects/KELVA/content-list?guid=G1", "unknown-guid"},
      {"session of another project", "/projects/OTHER/content-list?guid=G2", "unknown-guid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = get(c.target);
    // Each refusal still comes back as HTTP 200; the outcome is carried in the status field of the
    // body.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(value(a.body, "status"), c.status) << a.body;
  }
  // A busy answer carries only the status and no content entries.
  EXPECT_EQ(get("/projects/KELVA/content-list?guid=G2").body, "&status=busy");
}

TEST_F(CatalogueServerTest, MalformedManifestsRefuseToStart) {
  struct Case {
    const char* name;
    std::string manifest;
    std::string error;
  };
  // The expected line numbers show which line the loader blames: the item's header line for a key
  // that its kind does not take, and the repeated line for a duplicate key.
  const std::vector<Case> cases = {
      {"no project", "[item a]\nkind = 7za\nfile = f.bin\n", "no [project NAME]"},
      {"unknown key", "[project P]\n[item a]\nkind = 7za\nfile = f.bin\nregion = E\n", "catalogue.ini:2:"},
      {"missing file", "[project P]\n[item a]\nkind = 7za\nfile = missing.bin\n", "no file missing.bin"},
      {"path outside the folder", "[project P]\n[item a]\nkind = 7za\nfile = ../f.bin\n", "unsafe file path"},
      {"key twice", "[project P]\n[item a]\nkind = 7za\nkind = 7za\nfile = f.bin\n", "catalogue.ini:4:"},
      {"unknown item in a vk", "[project P]\n[vk KLV03X]\nitems = nothing\n", "no item 'nothing'"},
      {"bad kind", "[project P]\n[item a]\nkind = movie\nfile = f.bin\n", "kind must be"},
      {"unknown section", "[project P]\n[player x]\n", "unknown section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("f.bin", "0123456789");
    write("catalogue.ini", c.manifest);
    // A separate Server is used for each case, so the fixture's server_ is never started here.
    Server s;
    Options o;
    o.catalogueDir = dir_;
    std::string error;
    EXPECT_FALSE(s.start(o, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST_F(CatalogueServerTest, SampleCatalogueServesTheSimulatedPlayer) {
  // KELVA_CATALOGUE_SAMPLE_DIR is a macro that names the sample catalogue folder.
  start(KELVA_CATALOGUE_SAMPLE_DIR);
  const std::string base = server_.baseUrl();
  const std::string list = exchange("KLV03P5201E000000000", "DOR01P5201KLV0001234aaaaaaaaaaaa");
  std::vector<std::string> titles;
  for (int n = 0;; ++n) {
    const std::string p = "/content_" + std::to_string(n) + "/";
    if (value(list, p + "eligibility-status").empty()) break;
    titles.push_back(value(list, p + "visible-meta/title"));
    const std::string url = value(list, p + "download/content-url");
    Answer item = get(url.substr(base.size()));
    SCOPED_TRACE(url);
    EXPECT_EQ(item.status, 200);
    EXPECT_EQ(std::to_string(item.body.size()), value(list, p + "download/content-size"));
    // The updater's reachability check refuses anything shorter.
    EXPECT_GE(item.body.size(), 10u);
    const std::string title = titles.back();
    if (title == "FIRMWARE_PACKAGE") {
      // The first six bytes of the firmware must be the 7z archive signature.
      EXPECT_EQ(item.body.substr(0, 6), std::string("7z\xBC\xAF\x27\x1C", 6));
      const std::string description = value(list, p + "visible-meta/description");
      // The description is optional; when it is present, it must state the real byte count, for
      // example "SIZE: 1000".
      if (!description.empty()) {
        EXPECT_EQ(description, "SIZE: " + std::to_string(item.body.size()));
      }
    } else if (title == "APPLICATION") {
      std::string plain;
      // Each byte is XORed with 0x5A to undo the scrambling of the stored updater before its text
      // is checked.
      for (char c : item.body) plain.push_back(static_cast<char>(c ^ 0x5A));
      EXPECT_EQ(plain.rfind("Placeholder for the Kelva Updater", 0), 0u);
      // 17 is the length of "/KelvaUpdater.xor".
      EXPECT_EQ(url.substr(url.size() - 17), "/KelvaUpdater.xor");
      EXPECT_EQ(value(list, p + "visible-meta/digital-edition"), "1.000");
    } else if (title == "MEDIA_CONVERTER") {
      EXPECT_EQ(value(list, p + "visible-meta/authors"), "URL");
      // The converter's body is a URL on this server; the base is stripped off and the path is
      // fetched.
      EXPECT_EQ(get(item.body.substr(base.size())).status, 200) << item.body;
    } else if (title == "REGISTRATION") {
      EXPECT_EQ(value(list, p + "visible-meta/digital-edition"), "8");
      EXPECT_EQ(item.body.rfind(base + "/", 0), 0u);
    }
  }
  // Titles must appear in the catalogue's listing order, repeated titles included.
  EXPECT_EQ(titles, (std::vector<std::string>{"APPLICATION", "DEVICE_IMAGE", "REGISTRATION", "FIRMWARE_PACKAGE",
                                              "FIRMWARE_PACKAGE", "APPLICATION7ZA", "USER_MANUAL", "USER_MANUAL",
                                              "MEDIA_CONVERTER"}));

  // The support server's files, read as the updater reads them.
  Answer mtp = get("/kelva/Config/MTPConfig.xml");
  EXPECT_EQ(GetNodeRegionByLanguage(mtp.body, "P500", "E", "version"), "1.00.01");
  Answer regions = get("/kelva/Config/RegionConfigP5001.xml");
  ASSERT_EQ(regions.status, 200);
  // The region file is UTF-16 little-endian, so its length must be even. The loop builds each
  // char16_t from a low byte followed by a high byte.
  ASSERT_EQ(regions.body.size() % 2, 0u);
  std::u16string text;
  for (std::size_t i = 0; i + 1 < regions.body.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(regions.body[i]) |
                                         static_cast<unsigned char>(regions.body[i + 1]) << 8));
  RegionTable table;
  // The lookup is done with language 1033, then again with 1036, where the second record's name
  // must be in French.
  ASSERT_EQ(GetRegionsFromXMLString(trace_, text, 1033, &table), 1);
  ASSERT_EQ(table.records.size(), 3u);
  EXPECT_EQ(table.records[0].initial, u"E");
  EXPECT_EQ(table.records[0].name, u"Europe");
  EXPECT_EQ(table.records[0].crossText, u"U");
  ASSERT_EQ(GetRegionsFromXMLString(trace_, text, 1036, &table), 1);
  EXPECT_EQ(table.records[1].name, u"Am\u00e9rique du Nord");
  for (const char* name : {"style.css", "dorvanenewlogo.jpg", "moreinfo.jpg", "background.jpg", "clockT.gif",
                           "all.gif", "menubgover.gif", "warning.gif", "Summary_SMC.gif", "Summary_UM.gif",
                           "dorvane_device_out.gif", "Summary_UM_Vista.gif", "Summary_SMC_Vista.gif"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(get(std::string("/kelva/gui/") + name).status, 200);
  }
  // An encoded "../" under /kelva/gui must not reach files outside the GUI folder.
  EXPECT_EQ(get("/kelva/gui/..%2Fcatalogue.ini").status, 404);
  EXPECT_EQ(get("/kelva/Config/Missing.xml").status, 404);
}

TEST_F(CatalogueServerTest, TestBytesShapesTheAnswerOnTheWire) {
  // With an empty catalogue folder the test endpoints are still served.
  start("");
  const int port = server_.port();
  struct Case {
    const char* name;
    std::string target;
    std::string statusLine;
    std::string lengthHeader;  // "" when none may be sent
    bool chunked;
    std::string body;  // the body bytes as they arrive (chunk framing included)
  };
  // declare overrides only the Content-Length header, cut sends that many body bytes and then
  // closes, and declare=none switches to chunked framing. In "chunked and cut", the chunk header
  // 28 is hex for 40, but only 4 bytes follow. drop closes without answering, and a missing n gets
  // a 400 with a text body.
  const std::vector<Case> cases = {
      {"plain", "/test/bytes?n=300", "HTTP/1.1 200 OK", "Content-Length: 300", false, pattern(300)},
      {"status", "/test/bytes?n=12&status=503", "HTTP/1.1 503", "Content-Length: 12", false, pattern(12)},
      {"declared longer", "/test/bytes?n=20&declare=999", "HTTP/1.1 200", "Content-Length: 999", false, pattern(20)},
      {"declared text", "/test/bytes?n=5&declare=abc", "HTTP/1.1 200", "Content-Length: abc", false, pattern(5)},
      {"cut", "/test/bytes?n=100000&cut=7", "HTTP/1.1 200", "Content-Length: 100000", false, pattern(7)},
      {"chunked", "/test/bytes?n=3&declare=none", "HTTP/1.1 200", "", true,
       "3\r\n" + pattern(3) + "\r\n0\r\n\r\n"},
      {"chunked and cut", "/test/bytes?n=40&declare=none&cut=4", "HTTP/1.1 200", "", true, "28\r\n" + pattern(4)},
      {"dropped", "/test/bytes?n=10&drop=1", "", "", false, ""},
      {"no size", "/test/bytes", "HTTP/1.1 400", "", false, "n=N (bytes) is required\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = rawGet(port, c.target);
    if (c.statusLine.empty()) {
      EXPECT_EQ(raw, "");
      continue;
    }
    const std::string head = headOf(raw);
    EXPECT_EQ(head.rfind(c.statusLine, 0), 0u) << head;
    if (!c.lengthHeader.empty()) {
      EXPECT_NE(head.find(c.lengthHeader + "\r\n"), std::string::npos) << head;
    }
    if (c.chunked) {
      EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
      EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    }
    // Bodies of 1000 bytes or more are not compared here; every case above expects a shorter body.
    if (c.body.size() < 1000) {
      EXPECT_EQ(bodyOf(raw), c.body);
    }
  }

  // A large body arrives whole and in pattern through a real client, also
  // over POST; the pauses between 16 KiB blocks add up.
  httplib::Client client("127.0.0.1", port);
  // 1000003 bytes do not divide evenly into 16 KiB blocks, so the final partial block is checked
  // as well.
  auto big = client.Post("/test/bytes?n=1000003", "x", "text/plain");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body, pattern(1000003));
  const auto before = Clock::now();
  // 49153 is 3 × 16384 + 1, so four blocks with three 40 ms pauses between them, after a 50 ms
  // delay: at least 170 ms in all.
  auto slow = client.Get("/test/bytes?n=49153&chunk_delay_ms=40&delay_ms=50");
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, pattern(49153));
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(50 + 3 * 40));
  // The body holds "&", "=" and an embedded NUL, so the explicit length of 7 is needed. The echo
  // must return it byte for byte with the same content type.
  auto echo = client.Post("/test/echo", std::string("a=b&c\0d", 7), "application/x-www-form-urlencoded");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, std::string("a=b&c\0d", 7));
  EXPECT_EQ(echo->get_header_value("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(CatalogueServerTest, FaultsBendMatchingAnswersAndExpire) {
  writeCatalogue();
  start(dir_);
  const int port = server_.port();

  // times = 1 makes the fault expire after one matching request, so the second fetch gets the real
  // 200.
  Fault once = Fault::withStatus(404);
  once.times = 1;
  server_.setFault("/download/tool", once);
  EXPECT_EQ(get("/download/tool/7za.exe").status, 404);
  EXPECT_EQ(get("/download/tool/7za.exe").status, 200);

  // A truncated fault keeps the real Content-Length of 1000 but sends only the first 5 body bytes.
  server_.setFault("/download/", Fault::truncated(5));
  std::string raw = rawGet(port, "/download/fw/fw.7z");
  EXPECT_NE(headOf(raw).find("Content-Length: 1000\r\n"), std::string::npos) << headOf(raw);
  EXPECT_EQ(bodyOf(raw), "FFFFF");
  // The longer prefix wins over "/download/".
  Fault declared;
  // The declared length replaces the header value, and FaultBody::Empty sends no body at all.
  declared.length = FaultLength::Declared;
  declared.declaredLength = "4";
  declared.body = FaultBody::Empty;
  server_.setFault("/download/man", declared);
  raw = rawGet(port, "/download/man/manual.pdf");
  EXPECT_NE(headOf(raw).find("Content-Length: 4\r\n"), std::string::npos) << raw;
  EXPECT_EQ(bodyOf(raw), "");
  server_.setFault("/cocoon/", Fault::dropConnection());
  EXPECT_EQ(rawGet(port, "/cocoon/bls/directory/get-project-details?project-id=KELVA"), "");
  Fault chunked;
  // With no length, the answer is sent chunked; this fault reshapes even the 404 for a missing
  // file.
  chunked.length = FaultLength::None;
  server_.setFault("/kelva/", chunked);
  raw = rawGet(port, "/kelva/gui/none.css");
  EXPECT_EQ(raw.rfind("HTTP/1.1 404", 0), 0u) << raw;
  EXPECT_NE(headOf(raw).find("Transfer-Encoding: chunked"), std::string::npos);

  // After clearFaults, every path is answered normally again.
  server_.clearFaults();
  EXPECT_EQ(get("/download/fw/fw.7z").body, std::string(1000, 'F'));
  EXPECT_EQ(value(get("/cocoon/bls/directory/get-project-details?project-id=KELVA").body, "status"), "ok");
}

TEST_F(CatalogueServerTest, RecordsEveryRequestWithItsHeadersBodyAndCatalogueKeys) {
  writeCatalogue();
  start(dir_);
  httplib::Client client("127.0.0.1", server_.port());
  // The client sends this User-Agent on every request; each record must capture it.
  const std::string agent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; KelvaUpdater)";
  client.set_default_headers({{"User-Agent", agent}});
  ASSERT_TRUE(client.Post("/test/echo", "k=v", "application/x-www-form-urlencoded"));
  ASSERT_TRUE(client.Get("/projects/KELVA/use-vk?guid=DOR00P52019f&vk=KLV03P5201E000000000"));
  ASSERT_TRUE(client.Get("/projects/KELVA/content-list?guid=DOR00P52019f"));
  server_.setFault("/gone", Fault::dropConnection());
  // The dropped connection makes the client call fail, yet the request is still recorded.
  EXPECT_FALSE(client.Get("/gone/away"));
  auto listing = client.Get("/test/requests");
  ASSERT_TRUE(listing);

  const std::vector<RecordedRequest> seen = server_.requests();
  // Five records: echo, use-vk, content-list, the dropped request, and the listing request itself,
  // which does not appear in the body it returns.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/test/echo");
  EXPECT_EQ(seen[0].userAgent, agent);
  EXPECT_EQ(seen[0].contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].header("user-agent"), agent);
  EXPECT_EQ(seen[0].body, "k=v");
  EXPECT_EQ(seen[0].bodyLength, 3u);
  // The query is kept raw. vk and guid are taken from it, so content-list, which carries no vk,
  // records an empty vk.
  EXPECT_EQ(seen[1].query, "guid=DOR00P52019f&vk=KLV03P5201E000000000");
  EXPECT_EQ(seen[1].vk, "KLV03P5201E000000000");
  EXPECT_EQ(seen[1].guid, "DOR00P52019f");
  EXPECT_EQ(seen[2].guid, "DOR00P52019f");
  EXPECT_EQ(seen[2].vk, "");
  EXPECT_EQ(seen[3].path, "/gone/away");  // recorded although never answered
  // One line per request: method and target, user agent, content type and body length, separated
  // by tabs; the empty fields stay as adjacent tabs.
  EXPECT_EQ(listing->body,
            "POST /test/echo\t" + agent + "\tapplication/x-www-form-urlencoded\t3\n"
            "GET /projects/KELVA/use-vk?guid=DOR00P52019f&vk=KLV03P5201E000000000\t" + agent + "\t\t0\n"
            "GET /projects/KELVA/content-list?guid=DOR00P52019f\t" + agent + "\t\t0\n"
            "GET /gone/away\t" + agent + "\t\t0\n");
  server_.clearRequests();
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CatalogueServerTest, StopEndsDelaysAndOpenConnectionsAtOnce) {
  start("");
  const int port = server_.port();
  // One request waits in a long delay, another connection idles in keep-alive.
  std::string delayed = "unset";
  // This request asks for a 60 s delay, so it can only end early if stop interrupts it.
  std::thread waiter([&] { delayed = rawGet(port, "/test/bytes?n=10&delay_ms=60000"); });
  httplib::Client idle("127.0.0.1", port);
  idle.set_keep_alive(true);
  ASSERT_TRUE(idle.Get("/test/bytes?n=1"));
  while (server_.requests().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // The wait above polls until both requests are recorded, so stop meets one delayed request and
  // one idle keep-alive connection.
  const auto before = Clock::now();
  server_.stop();
  // Stop must return in under 2 s even though one answer is set to wait 60 s.
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));
  waiter.join();
  // The delayed request ends without any bytes, not with a late answer.
  EXPECT_EQ(delayed, "");
  EXPECT_EQ(rawGet(port, "/test/bytes?n=1"), "");
  server_.stop();  // a second stop is harmless
  Server again;
  Options o;
  // A new server can bind the same port, so stop has closed the listening socket.
  o.port = port;  // the port is free again
  EXPECT_TRUE(again.start(o));
}

}  // namespace
}  // namespace kelva::catalogue_server

#endif  // _WIN32
