// Threads: std::thread.
#include "platform/thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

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

}  // namespace kelva::platform
