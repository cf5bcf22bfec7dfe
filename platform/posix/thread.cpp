// Threads: std::thread. The lock: a std::mutex made in the Mutex's storage.
#include "platform/thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace kelva::platform {
namespace {

class PosixThread final : public Thread {
 public:
  explicit PosixThread(std::thread t) : thread_(std::move(t)) {}
  ~PosixThread() override { join(); }
  void join() override {
    if (thread_.joinable()) thread_.join();
  }
  void detach() override {
    if (thread_.joinable()) thread_.detach();
  }

 private:
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Thread> startThread(std::function<void()> body, ThreadPriority priority) {
  try {
    return std::make_unique<PosixThread>(std::thread([b = std::move(body), priority] {
      if (priority == ThreadPriority::Highest) {
        // Per-thread nice value (Linux); without the right to lower it the
        // thread keeps the normal priority.
        const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
        for (int nice = -10; nice < 0; nice += 5) {
          if (::setpriority(PRIO_PROCESS, tid, nice) == 0) break;
        }
      }
      try {
        b();
      } catch (...) {
      }
    }));
  } catch (const std::system_error&) {
    return nullptr;
  }
}

static_assert(sizeof(std::mutex) <= 64, "Mutex::storage_ too small for std::mutex");
static_assert(alignof(std::mutex) <= alignof(std::max_align_t), "Mutex::storage_ misaligned");

namespace {
std::mutex* stdMutex(unsigned char* storage) { return std::launder(reinterpret_cast<std::mutex*>(storage)); }
}  // namespace

Mutex::Mutex() { new (storage_) std::mutex(); }
Mutex::~Mutex() { stdMutex(storage_)->~mutex(); }
// std::mutex::lock throws only for a deadlock the system detects or an
// invalid mutex, neither of which a correct holder meets.
void Mutex::lock() { stdMutex(storage_)->lock(); }
void Mutex::unlock() { stdMutex(storage_)->unlock(); }

}  // namespace kelva::platform
