#include "updater/catalogue/net_access.h"

#include <atomic>

#include "common/net/http_client.h"
#include "platform/file_system.h"

namespace kelva {

namespace {

// Shared by the transfer thread and the waiting caller of one download.
struct Ceiling {
  double maxBytes = 0;
  std::atomic<bool> exceeded{false};
};

// Stops the transfer once the body (or the length the server announces) goes
// past the ceiling. Calls of kind 0 come from the waiting caller and carry no
// byte count.
int stopAtCeiling(int callKind, int contentLength, double bytesSoFar, void* user, int, int) {
  Ceiling* ceiling = static_cast<Ceiling*>(user);
  if (callKind != 1) return 0;
  if (bytesSoFar > ceiling->maxBytes || static_cast<double>(contentLength) > ceiling->maxBytes) {
    ceiling->exceeded = true;
  }
  return ceiling->exceeded ? 1 : 0;
}

}  // namespace

HttpNetAccess::HttpNetAccess(HttpClient& client, platform::FileSystem& fs, platform::DebugOutput& debug)
    : client_(client), fs_(fs), trace_(debug) {}

std::string HttpNetAccess::downloadUrlToString(std::string_view url, std::size_t maxBytes) {
  Ceiling ceiling;
  ceiling.maxBytes = static_cast<double>(maxBytes);
  DownloadProgress progress;
  progress.callback = &stopAtCeiling;
  progress.user = &ceiling;
  DownloadOptions options;
  options.progress = &progress;
  std::string text = client_.downloadUrlToString(url, options);
  if (ceiling.exceeded || text.size() > maxBytes) {
    trace_.debugTrace("ERROR: answer of '%.*s' exceeds %llu bytes; ignored\n", static_cast<int>(url.size()),
                      url.data(), static_cast<unsigned long long>(maxBytes));
    return std::string();
  }
  return text;
}

bool HttpNetAccess::downloadUrlToFile(std::string_view url, std::string_view path, std::uint64_t maxBytes) {
  Ceiling ceiling;
  ceiling.maxBytes = static_cast<double>(maxBytes);
  DownloadProgress progress;
  progress.callback = &stopAtCeiling;
  progress.user = &ceiling;
  DownloadOptions options;
  options.progress = &progress;
  const bool ok = client_.downloadUrlToFile(url, path, options);
  if (ok && !ceiling.exceeded) return true;
  if (ceiling.exceeded) {
    trace_.debugTrace("ERROR: answer of '%.*s' exceeds %llu bytes; ignored\n", static_cast<int>(url.size()),
                      url.data(), static_cast<unsigned long long>(maxBytes));
  }
  // A partial file must not pass for a complete one later (the region
  // configuration is kept as a cache).
  fs_.deleteFile(path);
  return false;
}

bool HttpNetAccess::checkUrlAvailable(std::string_view url) { return client_.checkUrlAvailable(url); }

}  // namespace kelva
