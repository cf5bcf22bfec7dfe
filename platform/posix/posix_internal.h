// Pieces the posix backend's files share. Not part of the seam: nothing
// outside platform/posix/, its tools and its tests includes this.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_platform.h"
#include "platform/text_case.h"

namespace kelva::platform::posix {

// Windows numbers that error.h does not name (yet); kept here so the mapping
// stays in one place.
inline constexpr SysError kErrNotSameDevice = 17;     // ERROR_NOT_SAME_DEVICE
inline constexpr SysError kErrDirectory = 267;        // ERROR_DIRECTORY

// errno -> Windows error number, the one place where that mapping lives.
SysError sysErrorFromErrno(int err);
// The same, with ENOENT refined as Windows reports it: kErrFileNotFound when
// the last component is missing, kErrPathNotFound when a folder on the way is.
SysError sysErrorForPath(int err, const std::string& nativePath);

// ASCII case folding (the registry's and the environment's rule) is
// platform/text_case.h: lowerAscii, equalsNoCase, endsWithNoCase.

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor; returns close()'s errno, 0 on success.
  int reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An exclusive flock on a lock file (created when missing), held for one
// read-modify-write of a shared table; the destructor releases it.
class ExclusiveFileLock {
 public:
  explicit ExclusiveFileLock(const std::string& path);
  SysError error() const { return error_; }

 private:
  UniqueFd fd_;
  SysError error_ = kOk;
};

// flock, retried when a signal interrupts it.
int flockRetrying(int fd, int op);

// An exclusive flock on the POSIX shared-memory object `shmName`, held while
// the object lives: the guard of a namespace's create/open/close decisions
// for named events and shared memory. The object exists only while someone
// holds or waits for the guard: it is made when missing, and the holder
// removes it when it lets go. A waiter that was queued on a removed object
// finds, once it gets the lock, that the name no longer leads to it, and
// starts again; so two holders never overlap, and nothing stays behind.
class ShmGuard {
 public:
  explicit ShmGuard(const std::string& shmName);
  ~ShmGuard();
  ShmGuard(const ShmGuard&) = delete;
  ShmGuard& operator=(const ShmGuard&) = delete;
  bool held() const { return fd_.valid(); }
  SysError error() const { return error_; }

 private:
  std::string name_;
  UniqueFd fd_;  // closing it drops the lock
  SysError error_ = kOk;
};

// Whether `fd` is still the object that the shared-memory name `shmName`
// leads to (false when the name is gone or leads to another object).
bool shmNameLeadsTo(const std::string& shmName, int fd);

// Removes what processes of this user that ended without closing (killed,
// crashed) left in the shared-memory folder, in every namespace: named-event
// and shared-memory objects without a live handle, and guards nobody holds.
// Each namespace's objects are judged under its guard, exactly as a create
// would judge them. Programs call it once when their backend is made.
void sweepIpcLeftovers();

// Reads a whole file; errno-based SysError on failure.
SysError readWholeFile(const std::string& path, std::string* out);
// Replaces `path` crash-safely: a temp file beside it, fsync, rename over,
// fsync of the folder. Readers see the old or the new content, never a mix.
SysError writeFileAtomically(const std::string& path, std::string_view contents, mode_t mode);
// mkdir -p; kOk when the folder exists afterwards.
SysError makeDirectories(const std::string& path);
// The folder part of a posix path ("/a/b" -> "/a", "b" -> ".").
std::string parentOf(const std::string& path);

// The drive table of one root (see posix_platform.h). Thread-safe. The file is
// read again whenever it changes on disk.
class DriveTable {
 public:
  explicit DriveTable(std::string root);

  // "X:\a\b", "X:/a/b", "X:a" -> the drive's folder + "/a/b"; "X:" -> the
  // folder. Any other path: backslashes become "/". kErrPathNotFound for an
  // unmapped drive letter (*out untouched).
  SysError map(std::string_view path, std::string* out);
  std::vector<DriveMapping> drives();
  const std::string& root() const { return root_; }

 private:
  void refreshLocked();

  std::string root_;
  std::mutex mu_;
  std::vector<DriveMapping> table_;
  bool loaded_ = false;
  struct timespec stamp_ = {0, 0};
  ino_t inode_ = 0;
  off_t size_ = -1;
};

// Parses the drive table file text; lines that do not parse are skipped
// and described in *problems.
std::vector<DriveMapping> parseDriveTable(std::string_view text, std::vector<std::string>* problems);
std::string formatDriveTable(const std::vector<DriveMapping>& drives);

// Windows command-line splitting as the command interpreter does it for %1..%9:
// blanks (space, tab) separate words, double quotes group and are dropped.
std::vector<std::string> splitCommandInterpreterLine(std::string_view line);
// The command line kelvaMain receives on posix, made of argv[1..] (the rule
// is in docs/platform.md): the words joined by single blanks, a word that a
// blank would split (or an empty one) in double quotes, blanks at the end of
// a word kept as they are, and one blank after a final one-letter switch.
std::string joinCommandLine(const std::vector<std::string>& args);

// Desktop entries (shortcuts, autostart entries): a value of type string,
// and one argument of an Exec key (quoted, the characters reserved inside
// quotes escaped, "%" doubled). An Exec key is a string value too, so its
// arguments go through desktopString as well.
std::string desktopString(std::string_view text);
std::string execArgument(std::string_view arg);

// Factories of the single interfaces.
std::unique_ptr<Clock> makeClock();
std::unique_ptr<CodePage> makeCodePage();
std::unique_ptr<DebugOutput> makeDebugOutput();
std::unique_ptr<Environment> makeEnvironment();
std::unique_ptr<FileSystem> makeFileSystem(DriveTable& drives);
std::unique_ptr<Registry> makeRegistry(const std::string& storeFolder);
std::unique_ptr<Resources> makeResources(Environment& env, DriveTable& drives);
std::unique_ptr<Shell> makeShell(Environment& env, DriveTable& drives, DebugOutput& debug);
// Named events and shared memory live in one namespace per user and root:
// "/kelva-<uid>-<hash of the root>-". A root stands for one machine, so the
// programs of two roots (two test sandboxes, a demo beside a user's own
// root) never meet through a name.
std::string ipcNamePrefix(const std::string& root);
std::unique_ptr<Sync> makeSync(const std::string& ipcPrefix);
std::unique_ptr<Http> makeHttp();
// Tests only: the connect and receive time-outs of the requests started from
// now on, in milliseconds (the receive time-out counts in whole seconds);
// 0 restores the defaults (30 s each). The programs never call it.
void setHttpTimeoutsForTests(long connectMs, long receiveMs);
std::unique_ptr<Processes> makeProcesses(DriveTable& drives);
std::unique_ptr<SharedMemories> makeSharedMemories(const std::string& ipcPrefix);
std::unique_ptr<MainWindows> makeMainWindows();
std::unique_ptr<TaskScheduler> makeTaskScheduler(Environment& env, DriveTable& drives);
// The program check with the publisher key pinned in the build (and its
// development switch, traced to `debug` when on).
std::unique_ptr<ProgramSignatures> makeProgramSignatures(DriveTable& drives, DebugOutput& debug);
// The same with a given key (the base64 line of a minisign public key; empty:
// no publisher, every program is refused) and switch: for tests.
std::unique_ptr<ProgramSignatures> makeProgramSignatures(DriveTable& drives, DebugOutput& debug,
                                                         std::string_view publisherKey, bool acceptUnsigned);

}  // namespace kelva::platform::posix
