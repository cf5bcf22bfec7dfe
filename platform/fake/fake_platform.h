// In-memory fakes of every seam interface, for unit tests.
//
// Fakes stay dumb: maps, queues and recorded calls. Faults are injected by
// naming a path or key and the system error it should give. Paths are compared
// like Windows paths: without regard to case, "\" and "/" alike.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/fake_devices.h"
#include "platform/fake/fake_http.h"
#include "platform/fake/fake_ipc.h"
#include "platform/platform.h"

namespace kelva::platform::fake {

// Starts at tick 0 and Unix time 1'800'000'000; sleeping advances both at once.
class FakeClock : public Clock {
 public:
  std::uint32_t tickCount() override;
  std::int64_t unixTime() override;
  LocalTime localTime() override;
  void sleepMs(std::uint32_t ms) override;

  void advance(std::uint32_t ms);
  std::vector<std::uint32_t> sleeps();  // every sleepMs argument, in order
  // Called after every sleep (tests use it to change the world meanwhile).
  std::function<void(std::uint32_t ms)> onSleep;

 private:
  std::mutex mu_;
  std::uint64_t nowMs_ = 0;
  std::vector<std::uint32_t> sleeps_;
};

class FakeDebugOutput : public DebugOutput {
 public:
  void write(std::string_view text) override;
  std::vector<std::string> lines();  // one entry per write
  std::string text();                // all writes joined
  bool contains(std::string_view needle);
  void clear();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class FakeEnvironment : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) override;
  bool set(std::string_view name, std::optional<std::string_view> value) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> vars_;  // folded name -> (name, value)
};

// UTF-8 as the code page, like the posix backend.
class FakeCodePage : public CodePage {
 public:
  std::u16string toUtf16(std::string_view narrow) override;
  std::string fromUtf16(std::u16string_view text, bool* usedDefault) override;
};

// Events made here wait on one lock and condition variable shared by all of
// them, so waitAny works across them; an event from elsewhere makes waitAny
// fail (-2).
class FakeSync : public Sync {
 public:
  FakeSync();
  ~FakeSync() override;
  std::unique_ptr<Event> createEvent(bool manualReset, bool initiallySignaled) override;
  int waitAny(const std::vector<Event*>& events, std::uint32_t timeoutMs) override;
  // Names are shared by every handle made by this FakeSync (one fake
  // "system"); waitAny refuses named events.
  std::unique_ptr<Event> createNamedEvent(std::string_view name, bool manualReset, bool initiallySignaled,
                                          bool* alreadyExisted) override;

  struct Core;  // shared with the events

 private:
  std::shared_ptr<Core> core_;
};

// Keys opened for Read refuse setValue, deleteValue and making sub-keys, and
// keys opened for Write refuse queries, enumeration and notification, with
// kErrAccessDenied (deleteSubKey ignores the parent's rights, as on Windows).
// A key object whose key was deleted answers kErrKeyDeleted. Enumeration
// follows the folded names.
// notifyChange signals the event (Event::set) at the next change; closing the
// key drops its registrations without signalling.
class FakeRegistry : public Registry {
 public:
  FakeRegistry();
  ~FakeRegistry() override;
  SysError openKey(RegRoot root, std::string_view path, RegAccess access,
                   std::unique_ptr<RegistryKey>* out) override;
  SysError createKey(RegRoot root, std::string_view path, std::unique_ptr<RegistryKey>* out,
                     bool* created) override;

  // Faults for `path` and every key below it, until cleared with kOk.
  // failOpen: openKey/openSubKey/createKey/createSubKey (any access) fail.
  // failWrite: setValue, deleteValue, createKey/createSubKey and deleteSubKey
  // fail; opening for Write still works, as on a registry that checks rights
  // per operation.
  void failOpen(RegRoot root, std::string_view path, SysError error);
  void failWrite(RegRoot root, std::string_view path, SysError error);
  // Direct inspection, bypassing faults: the stored value, if any.
  std::optional<RegValue> peek(RegRoot root, std::string_view path, std::string_view name);
  bool keyExists(RegRoot root, std::string_view path);

  struct State;  // shared with the key objects

 private:
  std::shared_ptr<State> state_;
};

// An in-memory file system. Drive paths ("C:\x") and posix paths ("/x") are
// both just names; parent folders must exist as on a real system (except for
// drive roots and "/", which always exist).
// It follows Windows where systems differ: an open file cannot be deleted or
// moved (kErrSharingViolation), a read-only file cannot be opened for writing,
// replaced or deleted (kErrAccessDenied), a listing of a missing folder is
// kErrPathNotFound, a cancelled copy gives ERROR_REQUEST_ABORTED (1235) and
// leaves no target. Progress is reported as (0, total) and then per 64 KiB.
// Free space is 100 GiB of 500 GiB unless setDiskSpace says otherwise.
// nativePath returns the path unchanged.
class FakeFileSystem : public FileSystem {
 public:
  FakeFileSystem();
  ~FakeFileSystem() override;
  SysError open(std::string_view path, FileAccess access, FileDisposition disposition,
                FileOptions options, std::unique_ptr<File>* out) override;
  SysError getInfo(std::string_view path, FileInfo* out) override;
  SysError setAttributes(std::string_view path, std::uint32_t attributes) override;
  SysError createDirectory(std::string_view path) override;
  SysError removeDirectory(std::string_view path) override;
  SysError deleteFile(std::string_view path) override;
  SysError moveFile(std::string_view from, std::string_view to, bool replaceExisting) override;
  SysError copyFile(std::string_view from, std::string_view to, bool failIfExists,
                    const CopyProgress& progress) override;
  SysError listDirectory(std::string_view path, std::vector<DirEntry>* out) override;
  SysError diskSpace(std::string_view path, DiskSpace* out) override;
  std::string nativePath(std::string_view path) override;

  // Set-up and inspection (create parent folders as needed).
  void addFile(std::string_view path, std::string_view contents);
  void addDirectory(std::string_view path);
  std::optional<std::string> contents(std::string_view path);
  bool exists(std::string_view path);
  void setDiskSpace(std::string_view pathPrefix, DiskSpace space);

  // Faults, each for one path, until cleared with kOk. failOpen also fails
  // copyFile from or to the path.
  void failOpen(std::string_view path, SysError error);
  void failWriteAfter(std::string_view path, std::size_t bytes, SysError error);  // a write crossing it fails
  void failFlush(std::string_view path, SysError error);
  void failClose(std::string_view path, SysError error);
  void failSeek(std::string_view path, SysError error);
  // Reads stop at this offset as if the file ended there (got < size, kOk).
  void shortRead(std::string_view path, std::size_t bytes);
  // Every write call's size per path, in order (to see buffering).
  std::vector<std::size_t> writeSizes(std::string_view path);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class FakeShell : public Shell {
 public:
  struct Execution {
    std::string verb, file, parameters, directory;
    bool showWindow = false;
  };
  struct Box {
    std::string text, caption;
    std::uint32_t style = 0;
  };
  bool specialFolderPath(int csidl, std::string* path) override;
  bool createShortcut(std::string_view linkPath, const ShortcutSpec& shortcut) override;
  std::string shortcutFile(std::string_view linkPath) override;
  std::intptr_t execute(std::string_view verb, std::string_view file, std::string_view parameters,
                        std::string_view directory, bool showWindow) override;
  std::string commandRunnerScript(bool pause) override;
  // Recorded and answered with `answer`; from any thread.
  int messageBox(std::string_view text, std::string_view caption, std::uint32_t style) override;
  std::vector<Box> boxes();

  std::map<int, std::string> folders;                  // csidl -> path
  std::map<std::string, ShortcutSpec> shortcuts;       // link path -> shortcut, as written
  bool failShortcuts = false;
  std::vector<Execution> executions;
  std::intptr_t executeResult = 42;
  // Called for each execute after it is recorded (a test plays the program).
  std::function<void(const Execution&)> onExecute;
  // When set (FakePlatform sets it): specialFolderPath creates the folder
  // there, and createShortcut writes shortcutFile(linkPath) there (with the
  // target as its text), creating missing folders. shortcutFile is linkPath.
  FakeFileSystem* fs = nullptr;
  // commandRunnerScript gives the Windows batch form.
  int answer = kIdOk;

 private:
  std::mutex boxesMu_;
  std::vector<Box> boxes_;
};

class FakeResources : public Resources {
 public:
  // A version resource as a map of sub-block (compared without case) to bytes.
  using VersionData = std::map<std::string, std::vector<std::uint8_t>>;

  std::string programPath() override;
  std::unique_ptr<VersionResource> loadVersion(std::string_view filePath) override;
  std::uint16_t userDefaultLanguage() override;
  bool loadProgramResource(std::string_view type, std::uint32_t id, std::vector<std::uint8_t>* out) override;
  std::unique_ptr<ResourceLibrary> loadLibrary(std::string_view path) override;

  // A resource-only library as tables (fake_resources.cpp).
  struct LibraryData {
    std::map<std::uint32_t, std::u16string> strings;
    std::map<std::uint32_t, std::vector<MenuItem>> menus;
    std::map<std::uint32_t, std::vector<std::uint8_t>> iconGroups;  // id -> .ico file bytes
  };
  // The program's own resources: (type folded to lower case, id) -> bytes.
  std::map<std::pair<std::string, std::uint32_t>, std::vector<std::uint8_t>> programResources;
  // Libraries are found by the bytes of the file that is loaded (read from
  // `fs`), so a library written out of a program resource loads as what it
  // holds, and a deleted or rewritten file loads no more.
  std::map<std::string, LibraryData> libraries;  // file contents -> library
  FakeFileSystem* fs = nullptr;                    // FakePlatform sets it
  int librariesLoaded = 0;
  int librariesFreed = 0;
  std::vector<std::string> libraryPaths;  // every path given to loadLibrary

  std::string program = "C:\\Program Files\\Dorvane\\Kelva Updater\\KelvaUpdater.exe";
  std::map<std::string, VersionData> versions;  // file path -> resource
  std::uint16_t language = 1033;
  int loadCount = 0;

  // Helpers that build the usual blocks.
  static std::vector<std::uint8_t> fixedInfo(std::uint16_t a, std::uint16_t b, std::uint16_t c,
                                             std::uint16_t d);  // file and product version a.b.c.d
  static std::vector<std::uint8_t> translations(
      const std::vector<std::pair<std::uint16_t, std::uint16_t>>& pairs);
};

// Verdicts set by the test per path (default: Trusted); every check is
// recorded in order.
class FakeProgramSignatures : public ProgramSignatures {
 public:
  SignatureVerdict verifyProgram(std::string_view path) override {
    std::lock_guard<std::mutex> lock(mu_);
    checked.emplace_back(path);
    auto it = verdicts.find(std::string(path));
    return it == verdicts.end() ? fallback : it->second;
  }
  const char* detachedSignatureSuffix() const override { return detachedSuffix.c_str(); }
  std::vector<std::string> checkedPaths() {
    std::lock_guard<std::mutex> lock(mu_);
    return checked;
  }

  std::map<std::string, SignatureVerdict> verdicts;
  SignatureVerdict fallback = SignatureVerdict::Trusted;
  std::string detachedSuffix;  // "" as on Windows; ".sig" plays the posix check

 private:
  std::mutex mu_;
  std::vector<std::string> checked;
};

// All fakes together; the shell writes into the fake file system.
class FakePlatform : public PlatformBackend {
 public:
  FakePlatform();
  Platform& platform() override { return platform_; }

  FakeClock clock;
  FakeCodePage codePage;
  FakeDebugOutput debug;
  FakeEnvironment env;
  FakeFileSystem fs;
  FakeRegistry registry;
  FakeResources resources;
  FakeShell shell;
  FakeSync sync;
  FakeDevices devices;
  FakeOsInfo os;
  FakeHttp http;
  FakeProcesses processes;
  FakeSharedMemories sharedMemory;
  FakeMainWindows windows;
  FakeTaskScheduler tasks;
  FakeProgramSignatures signatures;

 private:
  Platform platform_;
};

}  // namespace kelva::platform::fake
