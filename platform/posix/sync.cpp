// Events on eventfd.
//
// An event is signalled while its eventfd counter is above zero. set() adds
// one (several sets before a wait still make one signal, since a read takes
// the whole counter). An auto-reset wait consumes the signal by reading the
// counter, which is atomic: of two waiters woken together only one read
// succeeds, the other goes back to waiting.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/posix/posix_internal.h"

namespace kelva::platform::posix {

// named_event.cpp
std::unique_ptr<Event> makeNamedEvent(const std::string& prefix, std::string_view name, bool manualReset,
                                      bool initiallySignaled, bool* alreadyExisted);

namespace {

std::uint64_t nowMs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

class PosixEvent : public Event {
 public:
  PosixEvent(UniqueFd fd, bool manualReset) : fd_(std::move(fd)), manualReset_(manualReset) {}

  bool set() override {
    const std::uint64_t one = 1;
    for (;;) {
      if (::write(fd_.get(), &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return true;
      if (errno == EINTR) continue;
      return errno == EAGAIN;  // counter at its maximum: signalled anyway
    }
  }

  bool reset() override {
    return drain() || errno == EAGAIN;
  }

  WaitStatus wait(std::uint32_t timeoutMs) override {
    PosixEvent* self = this;
    switch (waitOn(&self, 1, timeoutMs)) {
      case 0: return WaitStatus::Signaled;
      case -1: return WaitStatus::Timeout;
      default: return WaitStatus::Failed;
    }
  }

  int fd() const { return fd_.get(); }
  bool manualReset() const { return manualReset_; }

  // Takes the signal: true when this caller got it.
  bool tryConsume() {
    if (manualReset_) return true;
    return drain();
  }

  // The shared wait of Event::wait and Sync::waitAny: the index of the first
  // signalled event, -1 on time-out, -2 on failure.
  static int waitOn(PosixEvent* const* events, std::size_t count, std::uint32_t timeoutMs) {
    std::vector<struct pollfd> fds(count);
    for (std::size_t i = 0; i < count; ++i) {
      fds[i].fd = events[i]->fd();
      fds[i].events = POLLIN;
    }
    const std::uint64_t deadline = timeoutMs == kInfinite ? 0 : nowMs() + timeoutMs;
    for (;;) {
      int wait = -1;
      if (timeoutMs != kInfinite) {
        const std::uint64_t now = nowMs();
        wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
      }
      const int n = ::poll(fds.data(), fds.size(), wait);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -2;
      }
      for (std::size_t i = 0; i < count; ++i) {
        if ((fds[i].revents & (POLLERR | POLLNVAL)) != 0) return -2;
        if ((fds[i].revents & POLLIN) != 0 && events[i]->tryConsume()) return static_cast<int>(i);
      }
      // Nothing taken: a time-out, or another waiter consumed the signal.
      if (n == 0 || (timeoutMs != kInfinite && nowMs() >= deadline)) return -1;
    }
  }

 private:
  bool drain() {
    std::uint64_t value;
    for (;;) {
      if (::read(fd_.get(), &value, sizeof value) == static_cast<ssize_t>(sizeof value)) return true;
      if (errno != EINTR) return false;
    }
  }

  UniqueFd fd_;
  const bool manualReset_;
};

class PosixSync : public Sync {
 public:
  explicit PosixSync(std::string prefix) : prefix_(std::move(prefix)) {}

  std::unique_ptr<Event> createEvent(bool manualReset, bool initiallySignaled) override {
    UniqueFd fd(::eventfd(initiallySignaled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd.valid()) return nullptr;
    return std::make_unique<PosixEvent>(std::move(fd), manualReset);
  }

  std::unique_ptr<Event> createNamedEvent(std::string_view name, bool manualReset, bool initiallySignaled,
                                          bool* alreadyExisted) override {
    return makeNamedEvent(prefix_, name, manualReset, initiallySignaled, alreadyExisted);
  }

  int waitAny(const std::vector<Event*>& events, std::uint32_t timeoutMs) override {
    if (events.empty()) return -2;
    std::vector<PosixEvent*> mine;
    mine.reserve(events.size());
    for (Event* e : events) {
      auto* pe = dynamic_cast<PosixEvent*>(e);
      if (pe == nullptr) return -2;
      mine.push_back(pe);
    }
    return PosixEvent::waitOn(mine.data(), mine.size(), timeoutMs);
  }

 private:
  std::string prefix_;
};

}  // namespace

std::unique_ptr<Sync> makeSync(const std::string& ipcPrefix) { return std::make_unique<PosixSync>(ipcPrefix); }

}  // namespace kelva::platform::posix
