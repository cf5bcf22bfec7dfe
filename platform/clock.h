// Clock and sleep.
//
// Every wait the programs make goes through this interface, so the fixed
// pauses of the workflow are real in the programs and instant in unit tests
// (the fake clock advances by the requested amount when asked to sleep).
// All members may be called from any thread.
#pragma once

#include <cstdint>

namespace kelva::platform {

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  int dayOfWeek = 0;  // 0 = Sunday
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary start; monotonic; wraps like GetTickCount.
  virtual std::uint32_t tickCount() = 0;
  // Seconds since 1970-01-01 UTC, like time().
  virtual std::int64_t unixTime() = 0;
  virtual LocalTime localTime() = 0;
  virtual void sleepMs(std::uint32_t ms) = 0;
};

}  // namespace kelva::platform
