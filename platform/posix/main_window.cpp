// The hidden main window on posix: no window at all, only the program's main
// loop and the requests that end it.
//
// Each window has an eventfd that close() and quit() poke after recording the
// first request (later ones change nothing, as the quit message that is
// already queued decides on Windows). SIGTERM, SIGINT and SIGHUP stand for
// the desktop closing the window: while any window exists, handlers installed
// with sigaction write one byte per signal to a non-blocking self-pipe (write
// is async-signal-safe; nothing else happens in the handler). A running loop
// polls both descriptors; a signal closes the window whose loop reads it.
// A signal that comes before run() waits in the pipe, as WM_CLOSE would wait
// in the queue. When the last window goes, the previous handlers come back
// (and a signal then does what it did before the first window).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "platform/posix/posix_internal.h"

namespace kelva::platform::posix {

namespace {

constexpr int kCloseSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The self-pipe's write end, read by the handler. A handler may only touch
// lock-free state, hence a plain global; it is set before the handlers go in
// and cleared after they are gone.
volatile sig_atomic_t gSignalPipe = -1;

extern "C" void onCloseSignal(int) {
  const int saved = errno;
  const int fd = gSignalPipe;
  if (fd >= 0) {
    const char byte = 1;
    (void)!::write(fd, &byte, 1);  // a full pipe already holds a request
  }
  errno = saved;
}

// Signals belong to the whole process, so there is one hub per process (not
// per backend): it installs the handlers for the first window and restores
// the old ones after the last. The pipe stays open for the life of the
// process, so a handler that runs late never writes into a reused descriptor;
// stale bytes are drained when the handlers go in again.
class SignalHub {
 public:
  static SignalHub& instance() {
    static SignalHub* hub = new SignalHub;  // never destroyed: handlers may outlive static destruction
    return *hub;
  }

  SysError acquire() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!readEnd_.valid()) {
      int fds[2];
      if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return sysErrorFromErrno(errno);
      readEnd_ = UniqueFd(fds[0]);
      writeEnd_ = UniqueFd(fds[1]);
    }
    if (users_ == 0) {
      char buffer[64];
      while (::read(readEnd_.get(), buffer, sizeof buffer) > 0) {
      }
      gSignalPipe = writeEnd_.get();
      struct sigaction sa {};
      sa.sa_handler = onCloseSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      for (std::size_t i = 0; i < kSignalCount; ++i) ::sigaction(kCloseSignals[i], &sa, &previous_[i]);
    }
    ++users_;
    return kOk;
  }

  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--users_ != 0) return;
    for (std::size_t i = 0; i < kSignalCount; ++i) ::sigaction(kCloseSignals[i], &previous_[i], nullptr);
    gSignalPipe = -1;
  }

  int readFd() {
    std::lock_guard<std::mutex> lock(mu_);
    return readEnd_.get();
  }

 private:
  static constexpr std::size_t kSignalCount = sizeof kCloseSignals / sizeof kCloseSignals[0];
  SignalHub() = default;

  std::mutex mu_;
  int users_ = 0;
  UniqueFd readEnd_, writeEnd_;
  struct sigaction previous_[kSignalCount] {};
};

class PosixMainWindow : public MainWindow {
 public:
  PosixMainWindow(SignalHub& hub, UniqueFd wake) : hub_(hub), wake_(std::move(wake)) {}
  PosixMainWindow(const PosixMainWindow&) = delete;
  PosixMainWindow& operator=(const PosixMainWindow&) = delete;
  ~PosixMainWindow() override { hub_.release(); }

  int run() override {
    const int signalFd = hub_.readFd();
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (code_) return *code_;
      }
      struct pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {signalFd, POLLIN, 0}};
      const int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        // The loop cannot wait any more: end as a failed GetMessage would.
        std::lock_guard<std::mutex> lock(mu_);
        if (!code_) code_ = -1;
        continue;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        char byte;
        if (::read(signalFd, &byte, 1) == 1) request(0);
      }
      if ((fds[0].revents & POLLIN) != 0) {
        std::uint64_t n;
        (void)!::read(wake_.get(), &n, sizeof n);
      }
    }
  }

  void close() override { request(0); }
  void quit(int code) override { request(code); }

 private:
  void request(int code) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (code_) return;
      code_ = code;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  SignalHub& hub_;
  UniqueFd wake_;
  std::mutex mu_;
  std::optional<int> code_;
};

class PosixMainWindows : public MainWindows {
 public:
  std::unique_ptr<MainWindow> create(std::string_view className, SysError* error) override {
    auto fail = [&](SysError e) -> std::unique_ptr<MainWindow> {
      if (error != nullptr) *error = e;
      return nullptr;
    };
    if (className.empty()) return fail(kErrInvalidParameter);
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return fail(sysErrorFromErrno(errno));
    SignalHub& hub = SignalHub::instance();
    if (SysError e = hub.acquire()) return fail(e);
    return std::make_unique<PosixMainWindow>(hub, std::move(wake));
  }
};

}  // namespace

std::unique_ptr<MainWindows> makeMainWindows() { return std::make_unique<PosixMainWindows>(); }

}  // namespace kelva::platform::posix
