#include "common/util/file_util.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>

namespace kelva {

using platform::File;
using platform::FileAccess;
using platform::FileDisposition;
using platform::FileOptions;
using platform::SeekFrom;

namespace {

std::unique_ptr<File> openForReading(platform::FileSystem& fs, std::string_view path) {
  std::unique_ptr<File> file;
  if (fs.open(path, FileAccess::Read, FileDisposition::OpenExisting, FileOptions{}, &file) != platform::kOk)
    return nullptr;
  return file;
}

}  // namespace

// ---------------------------------------------------------------------------
// FileHelper

FileHelper::FileHelper(platform::FileSystem& fs, platform::DebugOutput& debug) : fs_(fs), trace_(debug) {}

int FileHelper::writeMemoryToFile(std::string_view path, const void* data, std::size_t size, bool commit) {
  if (path.empty() || data == nullptr || size == 0) {
    trace_.debugTrace("----> writeMemoryToFile: one of the params is NULL");
    return 0;
  }
  const std::string name(path);
  const long bytes = static_cast<long>(size);
  // Committing every write to the system drive made installs crawl; files
  // there are written through the cache.
  if (name[0] == 'c' || name[0] == 'C') commit = false;

  FileOptions options;
  options.writeThrough = commit;
  std::unique_ptr<File> file;
  if (fs_.open(path, FileAccess::Write, FileDisposition::CreateAlways, options, &file) != platform::kOk) {
    trace_.debugTrace("----> writeMemoryToFile: file '%s' (%ld bytes) could not be opened for writing",
                      name.c_str(), bytes);
    return 0;
  }

  std::size_t written = 0;
  if (file->write(data, size, &written) != platform::kOk || written < size) {
    trace_.debugTrace("----> writeMemoryToFile: file '%s' (%ld bytes) could not be written to. %ld bytes written.",
                      name.c_str(), bytes, static_cast<long>(written));
    file->close();
    return 0;
  }

  if (file->flush() != platform::kOk) {
    trace_.debugTrace("Content NOT flushed successfully, trying to close file anyway.");
  } else {
    trace_.debugTrace("Content flushed%s.", commit ? " to disk" : "");
  }

  if (file->close() != platform::kOk) {
    trace_.debugTrace("----> writeMemoryToFile: file '%s' (%ld bytes) could not be closed after writing",
                      name.c_str(), bytes);
    return 0;
  }
  trace_.debugTrace("----> writeMemoryToFile: file '%s' (%ld bytes) written successfully.", name.c_str(), bytes);
  return 1;
}

std::optional<std::vector<std::uint8_t>> FileHelper::readFileToMemory(std::string_view path) {
  const std::string name(path);
  std::unique_ptr<File> file = openForReading(fs_, path);
  if (!file) {
    trace_.debugTrace("ERROR: readFileToMemory: couldn't open file '%s'\n", name.c_str());
    return std::nullopt;
  }
  std::uint64_t size = 0;
  if (file->seek(0, SeekFrom::End, &size) != platform::kOk) {
    trace_.debugTrace("ERROR: readFileToMemory: couldn't seek file '%s'\n", name.c_str());
    return std::nullopt;
  }
  std::uint64_t start = 0;
  if (file->seek(0, SeekFrom::Begin, &start) != platform::kOk) {
    trace_.debugTrace("ERROR: readFileToMemory: couldn't reset file '%s'\n", name.c_str());
    return std::nullopt;
  }

  std::vector<std::uint8_t> buffer;
  try {
    if (size > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
    buffer.resize(static_cast<std::size_t>(size));
  } catch (const std::exception&) {
    trace_.debugTrace("ERROR: readFileToMemory: couldn't allocate mem \n");
    return std::nullopt;
  }

  std::size_t total = 0;
  while (total < buffer.size()) {
    std::size_t got = 0;
    platform::SysError rc = file->read(buffer.data() + total, buffer.size() - total, &got);
    total += got;
    if (rc != platform::kOk || got == 0) break;
  }
  if (total < buffer.size()) {
    trace_.debugTrace(
        "WARNING: readFileToMemory: num bytes read differs from reported file size (but returning the buffer "
        "anyway)\n");
    buffer.resize(total);
  }
  return buffer;
}

std::string FileHelper::readFileToString(std::string_view path) {
  std::optional<std::vector<std::uint8_t>> bytes = readFileToMemory(path);
  if (!bytes) return std::string();
  return std::string(bytes->begin(), bytes->end());
}

std::uint64_t FileHelper::GetFileSize(std::string_view path) {
  const std::string name(path);
  std::unique_ptr<File> file = openForReading(fs_, path);
  if (!file) {
    trace_.debugTrace("ERROR: GetFileSize: couldn't open file '%s'\n", name.c_str());
    return 0;
  }
  std::uint64_t size = 0;
  if (file->seek(0, SeekFrom::End, &size) != platform::kOk) {
    trace_.debugTrace("ERROR: GetFileSize: couldn't seek file '%s'\n", name.c_str());
    return 0;
  }
  return size;
}

bool FileHelper::fileExists(std::string_view path) { return openForReading(fs_, path) != nullptr; }

// ---------------------------------------------------------------------------
// TempFileNames

TempFileNames::TempFileNames(platform::Environment& env, platform::Clock& clock, platform::DebugOutput& debug,
                             RandomSource random)
    : env_(env), clock_(clock), trace_(debug), random_(std::move(random)) {
  if (!random_) random_ = [] { return std::rand(); };
}

std::string TempFileNames::makeTempFileName() {
  // The low 32 bits of the time, read as signed, as the name has always shown them.
  const auto seconds = static_cast<std::int32_t>(static_cast<std::uint32_t>(clock_.unixTime() & 0xFFFFFFFF));
  const long count = counter_.fetch_add(1);
  std::string name = env_.get("TEMP").value_or(std::string());
  name += "\\~tmp";
  name += std::to_string(seconds);
  name += std::to_string(random_());
  name += std::to_string(count);
  trace_.debugTrace("tmp file name generated: '%s'\n", name.c_str());
  return name;
}

// ---------------------------------------------------------------------------
// CommandRunner

CommandRunner::CommandRunner(platform::FileSystem& fs, platform::Environment& env, platform::Shell& shell,
                             platform::Clock& clock, platform::DebugOutput& debug)
    : fs_(fs), env_(env), shell_(shell), clock_(clock), trace_(debug), files_(fs, debug) {}

int CommandRunner::runCommand(std::string_view commandLine, bool wait, int timeoutSeconds, bool showWindow) {
  const std::string command(commandLine.substr(0, kMaxCommandLine));
  std::optional<std::string> temp = env_.get("temp");
  if (!temp) {
    trace_.debugTrace("---> no temp folder for '%s'\n", command.c_str());
    return 0;
  }
  const std::string folder = *temp;
  const std::string batPath = folder + "/" + kCommandBatchFile;
  const std::string okPath = folder + "/" + kCommandDoneOkFile;
  const std::string errPath = folder + "/" + kCommandDoneErrorFile;

  fs_.deleteFile(okPath);
  fs_.deleteFile(errPath);

  // Starting a batch file that was not written would run whatever an earlier
  // run left there, or nothing, and then wait for markers that never come.
  const std::string script = shell_.commandRunnerScript(showWindow);
  std::unique_ptr<File> bat;
  std::size_t written = 0;
  if (fs_.open(batPath, FileAccess::Write, FileDisposition::CreateAlways, FileOptions{}, &bat) != platform::kOk ||
      bat->write(script.data(), script.size(), &written) != platform::kOk || bat->close() != platform::kOk) {
    trace_.debugTrace("---> could not write '%s' for '%s'\n", batPath.c_str(), command.c_str());
    return 0;
  }
  bat.reset();

  const std::intptr_t result = shell_.execute("open", batPath, " " + command, folder, showWindow);
  clock_.sleepMs(kPollMs);
  if (result <= 32) {
    trace_.debugTrace("shellexec failed (%d)\n", static_cast<int>(result));
    fs_.deleteFile(batPath);
    return 0;
  }

  if (!wait) {
    trace_.debugTrace("---> command run exit without waiting: '%s'\n", command.c_str());
    return 1;
  }

  const std::int64_t polls = static_cast<std::int64_t>(timeoutSeconds) * kPollsPerSecond;
  for (std::int64_t poll = 1; poll <= polls; ++poll) {
    clock_.sleepMs(kPollMs);
    trace_.debugTrace("---> waiting %d for '%s'\n", static_cast<int>(poll), command.c_str());
    if (files_.fileExists(errPath)) {
      fs_.deleteFile(errPath);
      removeFinishedBatch(batPath);
      trace_.debugTrace("---> command Error: '%s'\n", command.c_str());
      return 0;
    }
    if (files_.fileExists(okPath)) {
      fs_.deleteFile(okPath);
      removeFinishedBatch(batPath);
      trace_.debugTrace("---> command OK: '%s'\n", command.c_str());
      return 1;
    }
  }
  trace_.debugTrace("---> command Timeout: '%s'\n", command.c_str());
  return 0;
}

// The marker appears while the interpreter may still be reading the batch's
// last lines. Where a deleted file that is still open lingers until it is
// closed (cmd.exe under Wine does this), the next run's batch, written over the
// lingering one, would vanish with it and the start would fail with "file not
// found"; where open files cannot be deleted, the next run could not write it.
// So the batch must really be gone before the runner reports.
void CommandRunner::removeFinishedBatch(const std::string& batPath) {
  for (int attempt = 0;; ++attempt) {
    fs_.deleteFile(batPath);
    platform::FileInfo info;
    const platform::SysError rc = fs_.getInfo(batPath, &info);
    if (rc == platform::kErrFileNotFound || rc == platform::kErrPathNotFound) return;
    if (attempt == kBatchReleasePolls) {
      trace_.debugTrace("---> '%s' is still in use\n", batPath.c_str());
      return;
    }
    clock_.sleepMs(kPollMs);
  }
}

int CommandRunner::forceRemoveDirectory(std::string_view folder, bool showWindow) {
  const std::string path(folder);
  trace_.debugTrace("forceRemoveDirectory ('%s')", path.c_str());
  runCommand("attrib -S -R -H /S /D " + path, true, 15, showWindow);
  return runCommand("rmdir /S /Q " + path, true, 15, showWindow);
}

// ---------------------------------------------------------------------------
// ApplicationVersion

namespace {

// The fixed block VerQueryValue returns for "\": 13 little-endian DWORDs.
constexpr std::size_t kFixedInfoSize = 52;
constexpr std::size_t kProductVersionMsOffset = 16;
constexpr std::size_t kProductVersionLsOffset = 20;

std::uint32_t littleEndian32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

}  // namespace

ApplicationVersion::ApplicationVersion(platform::Resources& resources) {
  std::uint32_t ms = 0, ls = 0;
  std::unique_ptr<platform::VersionResource> resource = resources.loadVersion(resources.programPath());
  std::vector<std::uint8_t> fixed;
  if (resource && resource->query("\\", &fixed) && fixed.size() == kFixedInfoSize) {
    ms = littleEndian32(fixed, kProductVersionMsOffset);
    ls = littleEndian32(fixed, kProductVersionLsOffset);
  }
  char text[64];
  std::snprintf(text, sizeof text, "%d.%d%d%d", static_cast<int>(ms >> 16), static_cast<int>(ms & 0xFFFF),
                static_cast<int>(ls >> 16), static_cast<int>(ls & 0xFFFF));
  version_ = text;
}

// ---------------------------------------------------------------------------
// ShellFolders

namespace {
// The link file's name goes to the shell as UTF-16 in a buffer of 260 units,
// terminator included.
constexpr std::size_t kMaxLinkPathUnits = 260;
}  // namespace

ShellFolders::ShellFolders(platform::Shell& shell, platform::Resources& resources, platform::CodePage& codePage,
                           platform::DebugOutput& debug)
    : shell_(shell), resources_(resources), codePage_(codePage), trace_(debug) {}

bool ShellFolders::GetSpecialFolderPath(int csidl, std::string* path) {
  std::string folder;
  if (!shell_.specialFolderPath(csidl, &folder)) return false;
  *path = folder + "\\";
  return true;
}

bool ShellFolders::CreateShortCut(std::string_view target, std::string_view linkName, int csidl,
                                  std::string_view description, std::string_view iconPath, int iconIndex) {
  std::string folder;
  if (!GetSpecialFolderPath(csidl, &folder)) return false;
  const std::string linkPath = folder + std::string(linkName) + "." + "lnk";

  platform::ShortcutSpec shortcut;
  shortcut.target = target == "_this" ? resources_.programPath() : std::string(target);
  shortcut.description = std::string(description);
  shortcut.iconPath = std::string(iconPath);
  shortcut.iconIndex = iconIndex;

  const bool fits = codePage_.toUtf16(linkPath).size() < kMaxLinkPathUnits;
  if (fits && shell_.createShortcut(linkPath, shortcut)) {
    trace_.debugTrace("Lnk Written!\n");
    return true;
  }
  trace_.debugTrace("Lnk NOT Written! CreateShortCut(...) failed!\n");
  return false;
}

}  // namespace kelva
