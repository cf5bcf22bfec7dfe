// Threads: CreateThread, joined with WaitForSingleObject. The lock: a
// critical section made in the Mutex's storage.
#include "platform/thread.h"

#include <new>

#include "platform/win32/support.h"

namespace kelva::platform {
namespace {

DWORD WINAPI threadEntry(LPVOID param) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(param));
  try {
    (*body)();
  } catch (...) {
    // A body must not throw; nothing can be reported from here.
  }
  return 0;
}

class Win32Thread final : public Thread {
 public:
  explicit Win32Thread(HANDLE h) : handle_(h) {}
  ~Win32Thread() override { join(); }
  void join() override {
    if (!handle_) return;
    WaitForSingleObject(handle_.get(), INFINITE);
    handle_.reset();
  }
  void detach() override { handle_.reset(); }

 private:
  win32::UniqueHandle handle_;
};

}  // namespace

std::unique_ptr<Thread> startThread(std::function<void()> body, ThreadPriority priority) {
  auto* param = new std::function<void()>(std::move(body));
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, 0, threadEntry, param, CREATE_SUSPENDED, &id);
  if (h == nullptr) {
    delete param;
    return nullptr;
  }
  if (priority == ThreadPriority::Highest) SetThreadPriority(h, THREAD_PRIORITY_HIGHEST);
  ResumeThread(h);
  return std::make_unique<Win32Thread>(h);
}

static_assert(sizeof(CRITICAL_SECTION) <= 64, "Mutex::storage_ too small for CRITICAL_SECTION");
static_assert(alignof(CRITICAL_SECTION) <= alignof(std::max_align_t), "Mutex::storage_ misaligned");

namespace {
CRITICAL_SECTION* section(unsigned char* storage) {
  return std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage));
}
}  // namespace

// InitializeCriticalSection raises only when memory is exhausted on Windows
// 2000 and older (a spin count is not asked for, so none is allocated on
// later systems).
Mutex::Mutex() { InitializeCriticalSection(new (storage_) CRITICAL_SECTION); }
Mutex::~Mutex() { DeleteCriticalSection(section(storage_)); }
void Mutex::lock() { EnterCriticalSection(section(storage_)); }
void Mutex::unlock() { LeaveCriticalSection(section(storage_)); }

}  // namespace kelva::platform
