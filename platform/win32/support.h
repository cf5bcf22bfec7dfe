// Private to the Windows backend: handle and lock wrappers, path helpers, the
// event type the registry's change notification needs, and the factories
// that system_platform.cpp assembles.
//
// Only Win32 primitives here: the shipped 32-bit programs use mingw's win32
// thread model, which has no std::thread or std::mutex, and must load on
// Windows XP.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/text_case.h"

namespace kelva::platform::win32 {

// A kernel handle, closed when this goes. Empty is NULL; INVALID_HANDLE_VALUE
// (what CreateFile and FindFirstFile return on failure) is never stored.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  // Closes the handle; false (with the error in GetLastError) when that fails.
  bool reset() {
    if (h_ == nullptr) return true;
    HANDLE h = h_;
    h_ = nullptr;
    return CloseHandle(h) != FALSE;
  }

 private:
  HANDLE h_ = nullptr;
};

class CriticalSection {
 public:
  CriticalSection() { InitializeCriticalSection(&cs_); }
  ~CriticalSection() { DeleteCriticalSection(&cs_); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  void enter() { EnterCriticalSection(&cs_); }
  void leave() { LeaveCriticalSection(&cs_); }

 private:
  CRITICAL_SECTION cs_;
};

class ScopedLock {
 public:
  explicit ScopedLock(CriticalSection& cs) : cs_(cs) { cs_.enter(); }
  ~ScopedLock() { cs_.leave(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  CriticalSection& cs_;
};

// An event made by this backend's Sync. The registry downcasts the Event it
// is given for a change notification to reach the handle.
class Win32Event final : public Event {
 public:
  explicit Win32Event(HANDLE h) : handle_(h) {}
  HANDLE handle() const { return handle_.get(); }

  bool set() override { return SetEvent(handle_.get()) != FALSE; }
  bool reset() override { return ResetEvent(handle_.get()) != FALSE; }
  WaitStatus wait(std::uint32_t timeoutMs) override {
    switch (WaitForSingleObject(handle_.get(), timeoutMs)) {
      case WAIT_OBJECT_0: return WaitStatus::Signaled;
      case WAIT_TIMEOUT: return WaitStatus::Timeout;
      default: return WaitStatus::Failed;
    }
  }

 private:
  UniqueHandle handle_;
};

// "/" becomes "\": Windows takes either in most calls, but not in all of
// them, and not every program that gets a path from us does.
std::string nativePath(std::string_view path);

// Creates the folder and every missing folder above it; true when it exists
// afterwards.
bool createDirectories(const std::string& path);

// Functions that not every supported Windows exports are looked up at run
// time instead of imported, so that the loader starts the program on every
// system (NT 4.0, and 9x far enough to show its refusal); a caller that gets
// nullptr takes its failure path or an older call.
//
// `name` in a module the process has loaded already (kernel32, user32, ...);
// nullptr when the module or the function is missing.
FARPROC loadedModuleFunction(const char* module, const char* name);
// `name` in a system library loaded on first use and kept for the process's
// lifetime; nullptr when the library or the function is missing.
FARPROC libraryFunction(const char* library, const char* name);

template <typename Fn>
Fn kernel32Function(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(loadedModuleFunction("kernel32.dll", name)));
}

template <typename Fn>
Fn setupApiFunction(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(libraryFunction("setupapi.dll", name)));
}

std::unique_ptr<Clock> createClock();
std::unique_ptr<CodePage> createCodePage();
std::unique_ptr<DebugOutput> createDebugOutput();
std::unique_ptr<Environment> createEnvironment();
std::unique_ptr<FileSystem> createFileSystem();
std::unique_ptr<Registry> createRegistry();
std::unique_ptr<Resources> createResources();
std::unique_ptr<Shell> createShell();
std::unique_ptr<Sync> createSync();
std::unique_ptr<Devices> createDevices();
std::unique_ptr<OsInfo> createOsInfo();
std::unique_ptr<Http> createHttp();
std::unique_ptr<Processes> createProcesses();
std::unique_ptr<SharedMemories> createSharedMemories();
std::unique_ptr<MainWindows> createMainWindows();
std::unique_ptr<TaskScheduler> createTaskScheduler();
// The program check with the publisher pinned in the build (and its
// development switch, traced to `debug` when on).
std::unique_ptr<ProgramSignatures> createProgramSignatures(DebugOutput& debug);
// The same with a given pin (40 hex digits; empty: no publisher) and switch: for tests.
std::unique_ptr<ProgramSignatures> createProgramSignatures(DebugOutput& debug, const char* publisherKeySha1,
                                                           bool acceptUnsigned);

}  // namespace kelva::platform::win32
