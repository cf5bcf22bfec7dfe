// File and command helpers shared across the updater: whole-file reads and
// writes with detailed trace lines, size and existence tests, unique temporary
// file names, the batch-file command runner, forced removal of a folder tree,
// the updater's own version text, shell folders and shortcuts.
//
// Paths are narrow Windows-style paths in the system code page; every file
// access goes through platform::FileSystem. No helper shows a dialog: each
// returns its failure value and leaves a trace line.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/trace.h"
#include "platform/platform.h"

namespace kelva {

// Fixed file names of the command runner, all in the folder named by the
// "temp" environment value. The runner writes the batch file and deletes both
// markers before each run; the batch (Shell::commandRunnerScript) deletes the
// markers again and writes exactly one of them when the command has ended; the
// runner polls for them and deletes the one it found and the batch file.
// Only one command may run at a time.
inline constexpr char kCommandBatchFile[] = "~tmpcmd.bat";
inline constexpr char kCommandDoneOkFile[] = "~done.ok";
inline constexpr char kCommandDoneErrorFile[] = "~done.err";

// Whole-file reads and writes. Stateless; any thread.
class FileHelper {
 public:
  FileHelper(platform::FileSystem& fs, platform::DebugOutput& debug);

  // Writes `size` bytes to `path`, replacing the file: 1 on success, 0 on
  // failure (missing path, data or size included). With `commit` the data is
  // committed to the disk, except for paths on drive C, which are written
  // without commit.
  int writeMemoryToFile(std::string_view path, const void* data, std::size_t size, bool commit);
  int writeMemoryToFile(std::string_view path, std::string_view bytes, bool commit) {
    return writeMemoryToFile(path, bytes.data(), bytes.size(), commit);
  }

  // The file's bytes; nullopt when it cannot be opened, measured or held in
  // memory. A read that ends early gives the bytes that arrived (with a
  // warning). An empty file gives an empty buffer.
  std::optional<std::vector<std::uint8_t>> readFileToMemory(std::string_view path);
  // The file's bytes as text; empty when it cannot be read.
  std::string readFileToString(std::string_view path);
  // Size in bytes; 0 when the file cannot be opened or measured.
  std::uint64_t GetFileSize(std::string_view path);
  // True when the file can be opened for reading.
  bool fileExists(std::string_view path);

 private:
  platform::FileSystem& fs_;
  Trace trace_;
};

// Unique temporary file names: TEMP + "\~tmp" + the time in seconds, a
// pseudo-random number and a counter of this object (from 0), without
// separators. The file itself is not created.
class TempFileNames {
 public:
  // Defaults to the runtime's std::rand; tests pass their own.
  using RandomSource = std::function<int()>;

  TempFileNames(platform::Environment& env, platform::Clock& clock, platform::DebugOutput& debug,
                RandomSource random = nullptr);

  std::string makeTempFileName();

 private:
  platform::Environment& env_;
  platform::Clock& clock_;
  Trace trace_;
  RandomSource random_;
  std::atomic<long> counter_{0};
};

// Runs a command line through the generated batch file and learns its outcome
// from the marker files (see kCommandBatchFile). One command at a time.
class CommandRunner {
 public:
  // Sleep between polls for the markers; a time-out of n seconds is n * 20 polls.
  static constexpr std::uint32_t kPollMs = 50;
  static constexpr int kPollsPerSecond = 20;
  // Longer command lines are cut to this many characters.
  static constexpr std::size_t kMaxCommandLine = 4095;
  // How long (in polls) a finished batch may stay in use before the runner
  // gives up waiting for it to go.
  static constexpr int kBatchReleasePolls = 40;

  CommandRunner(platform::FileSystem& fs, platform::Environment& env, platform::Shell& shell,
                platform::Clock& clock, platform::DebugOutput& debug);

  // 1 when the command ended with exit level 0 (or was started, without
  // `wait`), 0 when it failed, could not be started or did not end within
  // `timeoutSeconds`. The command runs in the temp folder as the command
  // interpreter splits it, at most nine words.
  int runCommand(std::string_view commandLine, bool wait, int timeoutSeconds, bool showWindow);

  // Clears the attributes below `folder` and removes the tree, 15 seconds for
  // each step; the result of the removal. The path goes unquoted into the
  // command line, so it must not contain blanks.
  int forceRemoveDirectory(std::string_view folder, bool showWindow);

 private:
  void removeFinishedBatch(const std::string& batPath);

  platform::FileSystem& fs_;
  platform::Environment& env_;
  platform::Shell& shell_;
  platform::Clock& clock_;
  Trace trace_;
  FileHelper files_;
};

// The updater's own version text, "%d.%d%d%d" of its product version
// (1.6.0.2 gives "1.602"; no version resource gives "0.000"). Read once, when
// the object is made; read-only afterwards, so any thread may ask.
class ApplicationVersion {
 public:
  explicit ApplicationVersion(platform::Resources& resources);
  const std::string& GetApplicationVersion() const { return version_; }

 private:
  std::string version_;
};

// Shell folders and shortcuts.
class ShellFolders {
 public:
  ShellFolders(platform::Shell& shell, platform::Resources& resources, platform::CodePage& codePage,
               platform::DebugOutput& debug);

  // The folder of a shell folder identifier (platform::kCsidl*) with a
  // trailing "\"; false (and `path` untouched) when the system has none.
  bool GetSpecialFolderPath(int csidl, std::string* path);

  // Writes "<folder>\<linkName>.lnk" in the shell folder `csidl`, opening
  // `target` ("_this": the running program). An empty `iconPath` sets no icon.
  bool CreateShortCut(std::string_view target, std::string_view linkName, int csidl,
                      std::string_view description, std::string_view iconPath, int iconIndex);

 private:
  platform::Shell& shell_;
  platform::Resources& resources_;
  platform::CodePage& codePage_;
  Trace trace_;
};

}  // namespace kelva
