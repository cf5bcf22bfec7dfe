// Clock: CLOCK_MONOTONIC for ticks, the C library for calendar time.
#include <cerrno>
#include <ctime>

#include "platform/posix/posix_internal.h"

namespace kelva::platform::posix {

namespace {

class PosixClock : public Clock {
 public:
  std::uint32_t tickCount() override {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                             static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);  // wraps after 49.7 days, like GetTickCount
  }

  std::int64_t unixTime() override { return static_cast<std::int64_t>(::time(nullptr)); }

  LocalTime localTime() override {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    const time_t secs = ts.tv_sec;
    ::localtime_r(&secs, &tm);
    LocalTime t;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;  // a leap second reads as :59, like SYSTEMTIME
    t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
    t.dayOfWeek = tm.tm_wday;
    return t;
  }

  void sleepMs(std::uint32_t ms) override {
    struct timespec left;
    left.tv_sec = static_cast<time_t>(ms / 1000u);
    left.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
    // A signal must not cut the pause short.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
};

}  // namespace

std::unique_ptr<Clock> makeClock() { return std::make_unique<PosixClock>(); }

}  // namespace kelva::platform::posix
