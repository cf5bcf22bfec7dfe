// Clock contract: ticks move with sleeps, and the local time is a real date.
#include <ctime>

#include "contract_env.h"

namespace kelva::contract {
namespace {

using ClockContract = ContractTest;

// Day of the week of a civil date (0 = Sunday), by Sakamoto's method.
int dayOfWeek(int y, int m, int d) {
  static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (m < 3) y -= 1;
  return (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
}

TEST_P(ClockContract, SleepingMovesTheTickCount) {
  auto& clock = p().clock;
  const std::uint32_t before = clock.tickCount();
  clock.sleepMs(50);
  const std::uint32_t elapsed = clock.tickCount() - before;  // wraps like GetTickCount
  // The Windows tick advances in steps of about 16 ms, so it may lag a step.
  EXPECT_GE(elapsed, 50u - 20u);
  EXPECT_LT(elapsed, 5000u);
}

TEST_P(ClockContract, LocalTimeIsAConsistentDate) {
  const auto t = p().clock.localTime();
  EXPECT_GE(t.year, 2020);
  EXPECT_GE(t.month, 1);
  EXPECT_LE(t.month, 12);
  EXPECT_GE(t.day, 1);
  EXPECT_LE(t.day, 31);
  EXPECT_GE(t.hour, 0);
  EXPECT_LE(t.hour, 23);
  EXPECT_GE(t.minute, 0);
  EXPECT_LE(t.minute, 59);
  EXPECT_GE(t.second, 0);
  EXPECT_LE(t.second, 60);
  EXPECT_GE(t.millisecond, 0);
  EXPECT_LE(t.millisecond, 999);
  EXPECT_EQ(t.dayOfWeek, dayOfWeek(t.year, t.month, t.day));
}

TEST_P(ClockContract, UnixTimeCountsSecondsSince1970) {
  const std::int64_t now = p().clock.unixTime();
  if (env().isFake()) {
    EXPECT_EQ(now, 1'800'000'000);  // the fake's documented start
    p().clock.sleepMs(2500);
    EXPECT_EQ(p().clock.unixTime(), 1'800'000'002);
    const auto t = p().clock.localTime();  // the fake's zone is UTC
    EXPECT_EQ(t.year, 2027);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 15);
    EXPECT_EQ(t.hour, 8);
    EXPECT_EQ(t.minute, 0);
    EXPECT_EQ(t.second, 2);
    EXPECT_EQ(t.millisecond, 500);
  } else {
    const std::int64_t reference = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_LE(now > reference ? now - reference : reference - now, 2);
  }
}

KELVA_CONTRACT_SUITE(ClockContract);

}  // namespace
}  // namespace kelva::contract
