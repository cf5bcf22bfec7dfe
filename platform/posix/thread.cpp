// Threads: std::thread.
#include "platform/thread.h"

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

 private:
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Thread> startThread(std::function<void()> body) {
  try {
    return std::make_unique<PosixThread>(std::thread([b = std::move(body)] {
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
