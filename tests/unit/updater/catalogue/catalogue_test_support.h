// Shared pieces of the catalogue tests: a table of server answers standing in
// for the network, and a builder for content lists.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/fake/fake_platform.h"
#include "updater/catalogue/net_access.h"

namespace kelva::testing_catalogue {

// Answers by URL. A URL without an answer fails; `available` lists the URLs
// the reachability check accepts. Every call is recorded.
class FakeNet : public NetAccess {
 public:
  // Only a reference to the file system is kept, so it must outlive this FakeNet;
  // downloadUrlToFile writes and deletes files through it.
  explicit FakeNet(platform::fake::FakeFileSystem& fs) : fs_(fs) {}

  // Keyed by the exact URL text; both download methods read this map through answer(), so a
  // pending entry in failures takes precedence over it.
  std::map<std::string, std::string> answers;
  // A URL that is missing here, or mapped to false, fails checkUrlAvailable; this map is
  // independent of answers, so a URL can be reachable with no answer, or answer while unreachable.
  std::map<std::string, bool> available;
  // URLs that fail this many more times before their answer is given.
  std::map<std::string, int> failures;
  std::vector<std::string> calls;  // "text <url>", "file <url> -> <path>", "check <url>"
  // An empty answer saved as an empty file counts as a download.
  bool emptyFileSucceeds = false;

  std::string downloadUrlToString(std::string_view url, std::size_t maxBytes) override {
    calls.push_back("text " + std::string(url));
    const std::string* body = answer(url);
    // A missing answer and one longer than maxBytes both come back as the empty string, the same
    // as an empty answer; a body of exactly maxBytes is returned.
    if (body == nullptr || body->size() > maxBytes) return std::string();
    return *body;
  }
  bool downloadUrlToFile(std::string_view url, std::string_view path, std::uint64_t maxBytes) override {
    calls.push_back("file " + std::string(url) + " -> " + std::string(path));
    const std::string* body = answer(url);
    // Every failure deletes the target path first, so a file left by an earlier call does not
    // remain; an empty body fails unless emptyFileSucceeds is set.
    if (body == nullptr || (body->empty() && !emptyFileSucceeds) || body->size() > maxBytes) {
      fs_.deleteFile(path);
      return false;
    }
    fs_.addFile(path, *body);
    return true;
  }
  bool checkUrlAvailable(std::string_view url) override {
    calls.push_back("check " + std::string(url));
    auto it = available.find(std::string(url));
    return it != available.end() && it->second;
  }

  // Counts recorded calls that begin with prefix, e.g. count("file ") gives the number of
  // downloadUrlToFile calls; calls shorter than the prefix never match.
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& c : calls) n += c.compare(0, prefix.size(), prefix) == 0;
    return n;
  }

 private:
  // Each lookup uses up one pending failure: with failures[url] = 2, the first two calls get
  // nullptr and the third gets the answer; the counter then stays at 0.
  const std::string* answer(std::string_view url) {
    auto f = failures.find(std::string(url));
    if (f != failures.end() && f->second > 0) {
      --f->second;
      return nullptr;
    }
    auto it = answers.find(std::string(url));
    return it == answers.end() ? nullptr : &it->second;
  }

  platform::fake::FakeFileSystem& fs_;
};

// URL-encodes everything the key/value form gives a meaning to.
inline std::string encode(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Escapes the form's separators, '%' itself, '+', '?', space, control bytes and bytes from
    // 0x7F up, each as '%' and two upper-case hex digits, e.g. '&' becomes "%26".
    if (c == '&' || c == '=' || c == '%' || c == '+' || c == '?' || c == ' ' || c < 0x20 || c >= 0x7F) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

inline std::string record(const Fields& fields) {
  std::string out;
  // Only values are encoded; keys go in as given, so a key must not contain '&' or '='.
  for (const auto& [k, v] : fields) out += "&" + k + "=" + encode(v);
  return out;
}

struct Entry {
  Fields meta;      // visible-meta
  Fields download;  // download
  // An empty eligibility makes entryRecord leave out the eligibility-status field altogether.
  std::string eligibility = "download";
};

inline std::string entryRecord(const Entry& e) {
  std::string out;
  if (!e.eligibility.empty()) out += "&eligibility-status=" + encode(e.eligibility);
  out += "&visible-meta=" + encode(record(e.meta));
  out += "&download=" + encode(record(e.download));
  return out;
}

// "&status=<status>&content_0=...&content_1=...", numbered from 0.
inline std::string contentList(const std::vector<Entry>& entries, const std::string& status = "ok") {
  std::string out = "&status=" + status;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The entry record is encoded once more here, so a value inside visible-meta ends up encoded
    // three times: by record, entryRecord and contentList.
    out += "&content_" + std::to_string(i) + "=" + encode(entryRecord(entries[i]));
  }
  return out;
}

// Common entries.
inline Entry application(const std::string& version, const std::string& url, const std::string& size = "1048576",
                         const std::string& publisher = "optional") {
  // Brace initialisation fills meta, then download; eligibility keeps its default of "download".
  return {{{"title", "application"}, {"publisher", publisher}, {"digital-edition", version},
           {"publication-date", "2026-11-02"}},
          {{"content-url", url}, {"content-size", size}}};
}
inline Entry firmware(const std::string& region, const std::string& version, const std::string& url,
                      const std::string& size = "3456789", const std::string& description = "") {
  return {{{"title", "FIRMWARE_PACKAGE"}, {"authors", region}, {"digital-edition", version},
           {"publication-date", "2026-10-01"}, {"description", description}},
          {{"content-url", url}, {"content-size", size}}};
}
inline Entry sevenZip(const std::string& url) {
  // This entry's meta holds only a title: no version, date or region.
  return {{{"title", "APPLICATION7ZA"}}, {{"content-url", url}, {"content-size", "589824"}}};
}
inline Entry manual(const std::string& language, const std::string& url, const std::string& mime = "application/pdf",
                    const std::string& name = "Kelva manual") {
  return {{{"title", "USER_MANUAL"}, {"authors", language}, {"digital-edition", "1.0"},
           {"publication-date", "2026-09-09"}, {"mime-content-type", mime}, {"publisher", name}},
          {{"content-url", url}, {"content-size", "2500000"}}};
}
inline Entry converter(const std::string& kind, const std::string& version, const std::string& url) {
  return {{{"title", "MEDIA_CONVERTER"}, {"authors", kind}, {"digital-edition", version},
           {"publication-date", "2026-08-08"}},
          {{"content-url", url}, {"content-size", "7340032"}}};
}

inline std::string readFixture(const std::string& name) {
  // Read in binary mode, so the fixture's bytes and line endings reach the test as stored.
  std::ifstream in(std::string(KELVA_TEST_DATA_DIR) + "/catalogue/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ASCII/UTF-8 (ASCII only here) text as little-endian UTF-16 bytes, as the
// vendor writes the region configuration.
inline std::string utf16le(const std::string& ascii) {
  // Each byte is followed by a zero byte, e.g. "E" becomes 'E', '\0'; no byte order mark is
  // written.
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

}  // namespace kelva::testing_catalogue
