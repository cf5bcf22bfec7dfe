// Clock: GetTickCount (not GetTickCount64, which XP lacks), the system time
// as a file time, the local time, and Sleep.
#include "platform/win32/support.h"

namespace kelva::platform::win32 {
namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000LL;

class Win32Clock final : public Clock {
 public:
  std::uint32_t tickCount() override { return GetTickCount(); }

  std::int64_t unixTime() override {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    std::int64_t t = static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                               ft.dwLowDateTime);
    return (t - kUnixEpochAsFileTime) / 10000000;
  }

  LocalTime localTime() override {
    SYSTEMTIME st;
    GetLocalTime(&st);
    LocalTime t;
    t.year = st.wYear;
    t.month = st.wMonth;
    t.day = st.wDay;
    t.hour = st.wHour;
    t.minute = st.wMinute;
    t.second = st.wSecond;
    t.millisecond = st.wMilliseconds;
    t.dayOfWeek = st.wDayOfWeek;
    return t;
  }

  void sleepMs(std::uint32_t ms) override { Sleep(ms); }
};

}  // namespace

std::unique_ptr<Clock> createClock() { return std::make_unique<Win32Clock>(); }

}  // namespace kelva::platform::win32
