// Debug output: standard error, or the file named by KELVA_TRACE_FILE.
//
// Each write is one write() call (O_APPEND for the file), so lines of several
// threads and processes never mix within a call.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix/posix_internal.h"

namespace kelva::platform::posix {

namespace {

class PosixDebugOutput : public DebugOutput {
 public:
  PosixDebugOutput() {
    // Read once: the trace target is chosen when the program starts.
    const char* file = std::getenv("KELVA_TRACE_FILE");
    if (file != nullptr && *file != '\0') {
      fd_ = UniqueFd(::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    }
  }

  void write(std::string_view text) override {
    if (text.empty()) return;
    const int fd = fd_.valid() ? fd_.get() : STDERR_FILENO;
    std::lock_guard<std::mutex> lock(mu_);
    // One call; a short write (a full pipe) is not retried so as not to split
    // the text among other writers' output.
    ssize_t n;
    do {
      n = ::write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
  }

 private:
  std::mutex mu_;
  UniqueFd fd_;
};

}  // namespace

std::unique_ptr<DebugOutput> makeDebugOutput() { return std::make_unique<PosixDebugOutput>(); }

}  // namespace kelva::platform::posix
