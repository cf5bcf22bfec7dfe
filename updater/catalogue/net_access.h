// What the catalogue and the device configuration need from the network: a
// text download, a file download and a reachability check.
//
// Every answer comes from a server and is untrusted, so each download carries
// a ceiling on the bytes it may take: a body that grows past it fails like any
// other failed request (and leaves no file behind), so a lying or endless
// answer never costs more than the ceiling in memory or on disk.
//
// HttpNetAccess is the program's implementation over the HTTP client; tests
// give the units a table of answers instead. Calls are synchronous; one
// object may be used from several threads when its client allows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/util/trace.h"

namespace kelva {

class HttpClient;

namespace platform {
class FileSystem;
}

// Ceilings for the answers the updater reads into memory. Real catalogue
// answers and configuration files are a few kilobytes.
inline constexpr std::size_t kMaxCatalogueAnswerBytes = 1u << 20;  // directory, use-vk, content list
inline constexpr std::size_t kMaxConfigFileBytes = 256u * 1024;    // MTPConfig.xml, RegionConfig*.xml
inline constexpr std::size_t kMaxSmallTextBytes = 64u * 1024;      // registration link, converter pointer
// Files that are only stored (the player's picture): the range the
// reachability check accepts anyway.
inline constexpr std::uint64_t kMaxStoredFileBytes = 200000000u;

class NetAccess {
 public:
  virtual ~NetAccess() = default;
  // The body as text; empty when the request failed, nothing arrived or the
  // body exceeded `maxBytes`.
  virtual std::string downloadUrlToString(std::string_view url, std::size_t maxBytes) = 0;
  // The body into `path` (replacing it). False when the request failed or the
  // body exceeded `maxBytes`; `path` is then removed.
  virtual bool downloadUrlToFile(std::string_view url, std::string_view path, std::uint64_t maxBytes) = 0;
  // The server answers the URL with 200 and an acceptable length.
  virtual bool checkUrlAvailable(std::string_view url) = 0;
};

class HttpNetAccess : public NetAccess {
 public:
  HttpNetAccess(HttpClient& client, platform::FileSystem& fs, platform::DebugOutput& debug);

  std::string downloadUrlToString(std::string_view url, std::size_t maxBytes) override;
  bool downloadUrlToFile(std::string_view url, std::string_view path, std::uint64_t maxBytes) override;
  bool checkUrlAvailable(std::string_view url) override;

 private:
  HttpClient& client_;
  platform::FileSystem& fs_;
  Trace trace_;
};

}  // namespace kelva
