#include "updater/install/application_scramble.h"

#include <memory>
#include <string>

#include "common/util/trace.h"

namespace kelva::install {

namespace {
constexpr char kSource[] = "URLDownloadPackage";
constexpr std::size_t kChunk = 64 * 1024;
}  // namespace

bool XORTheApplication(platform::FileSystem& fs, platform::DebugOutput& debug, std::string_view source,
                       std::string_view destination, std::uint8_t key) {
  Trace trace(debug);
  std::unique_ptr<platform::File> in;
  if (fs.open(source, platform::FileAccess::Read, platform::FileDisposition::OpenExisting, {}, &in) != platform::kOk ||
      !in) {
    trace.debugTrace("%s - %s: Error opening file.\n", kSource, "XORTheApplication");
    return false;
  }
  std::unique_ptr<platform::File> out;
  if (fs.open(destination, platform::FileAccess::Write, platform::FileDisposition::CreateAlways, {}, &out) !=
          platform::kOk ||
      !out) {
    trace.debugTrace("%s - %s: Error opening file.\n", kSource, "XORTheApplication");
    return false;
  }

  // The same byte-by-byte combination, done a chunk at a time.
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kChunk]);
  bool ok = true;
  for (;;) {
    std::size_t got = 0;
    if (in->read(buffer.get(), kChunk, &got) != platform::kOk) {
      ok = false;
      break;
    }
    for (std::size_t i = 0; i < got; ++i) buffer[i] = static_cast<std::uint8_t>(buffer[i] ^ key);
    std::size_t written = 0;
    if (got > 0 && out->write(buffer.get(), got, &written) != platform::kOk) {
      ok = false;
      break;
    }
    if (got < kChunk) break;
  }
  in->close();
  if (out->close() != platform::kOk) ok = false;
  out.reset();
  if (!ok) {
    trace.debugTrace("%s - %s: Error writing '%s'; removed.\n", kSource, "XORTheApplication",
                     std::string(destination).c_str());
    fs.deleteFile(destination);
  }
  return ok;
}

}  // namespace kelva::install
