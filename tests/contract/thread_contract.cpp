// Thread contract: platform::startThread and platform::Mutex of the system
// backend of this build (a critical section on Windows, std::mutex on posix).
// Threads and the lock have no fake: unit tests use the real ones too. The
// threads are the seam's own, so this suite is what the win32 thread model
// runs.
#include <atomic>

#include "contract_env.h"
#include "platform/thread.h"

namespace kelva::contract {
namespace {

using platform::Mutex;
using platform::MutexGuard;

// Generous: a loaded machine or Wine may keep a thread from running for a while.
constexpr int kWaitMs = 30000;

TEST(MutexContract, KeepsTwoThreadsOutOfEachOther) {
  Mutex mu;
  // Changed under the lock only; a plain int, so that a lost update shows
  // (and a race detector sees any unguarded access).
  long counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  constexpr long kRounds = 200000;

  auto body = [&] {
    ++ready;
    // Both threads start hammering at the same moment.
    while (!go.load()) {
    }
    for (long i = 0; i < kRounds; ++i) {
      MutexGuard lock(mu);
      if (inside.fetch_add(1) != 0) overlapped = true;
      counter = counter + 1;
      inside.fetch_sub(1);
    }
  };
  std::unique_ptr<platform::Thread> a = platform::startThread(body);
  std::unique_ptr<platform::Thread> b = platform::startThread(body);
  const bool bothReady = a && b && waitFor([&] { return ready.load() == 2; }, kWaitMs);
  // Released in every case, so that a started thread always ends.
  go = true;
  if (a) a->join();
  if (b) b->join();
  ASSERT_TRUE(bothReady) << "the threads did not start";

  EXPECT_FALSE(overlapped.load()) << "two threads held the lock at once";
  EXPECT_EQ(counter, 2 * kRounds);
}

TEST(MutexContract, HeldElsewhereBlocksUntilReleased) {
  Mutex mu;
  std::atomic<bool> trying{false};
  std::atomic<bool> acquired{false};
  std::unique_ptr<platform::Thread> other;
  {
    MutexGuard held(mu);
    other = platform::startThread([&] {
      trying = true;
      MutexGuard lock(mu);
      acquired = true;
    });
    ASSERT_NE(other, nullptr);
    // The thread has reached the lock; while it is held here it must not
    // get past it.
    ASSERT_TRUE(waitFor([&] { return trying.load(); }, kWaitMs));
    EXPECT_FALSE(waitFor([&] { return acquired.load(); }, 200));
  }
  EXPECT_TRUE(waitFor([&] { return acquired.load(); }, kWaitMs)) << "the lock was not handed on after release";
  other->join();
}

TEST(MutexContract, CanBeTakenAgainAfterRelease) {
  Mutex mu;
  for (int i = 0; i < 3; ++i) {
    MutexGuard lock(mu);
  }
  // Another thread takes it after this one let go.
  std::atomic<bool> acquired{false};
  std::unique_ptr<platform::Thread> other = platform::startThread([&] {
    MutexGuard lock(mu);
    acquired = true;
  });
  ASSERT_NE(other, nullptr);
  other->join();
  EXPECT_TRUE(acquired.load());
}

}  // namespace
}  // namespace kelva::contract
