// Sync contract: manual and auto reset, waits on several events, time-outs.
#include <atomic>
#include <chrono>
#include <thread>

#include "contract_env.h"

namespace kelva::contract {
namespace {

using platform::Event;
using platform::kInfinite;
using platform::WaitStatus;

class SyncContract : public ContractTest {
 protected:
  std::unique_ptr<Event> make(bool manual, bool signaled) {
    auto e = p().sync.createEvent(manual, signaled);
    EXPECT_NE(e, nullptr);
    return e;
  }
};

TEST_P(SyncContract, ManualResetStaysSignalledUntilReset) {
  auto e = make(true, false);
  EXPECT_EQ(e->wait(0), WaitStatus::Timeout);
  ASSERT_TRUE(e->set());
  EXPECT_EQ(e->wait(0), WaitStatus::Signaled);
  EXPECT_EQ(e->wait(0), WaitStatus::Signaled);
  ASSERT_TRUE(e->reset());
  EXPECT_EQ(e->wait(20), WaitStatus::Timeout);

  auto initially = make(true, true);
  EXPECT_EQ(initially->wait(0), WaitStatus::Signaled);
  EXPECT_EQ(initially->wait(0), WaitStatus::Signaled);
}

TEST_P(SyncContract, AutoResetReleasesOneWaitPerSet) {
  auto e = make(false, false);
  ASSERT_TRUE(e->set());
  ASSERT_TRUE(e->set());  // still one signal
  EXPECT_EQ(e->wait(0), WaitStatus::Signaled);
  EXPECT_EQ(e->wait(20), WaitStatus::Timeout);

  auto initially = make(false, true);
  EXPECT_EQ(initially->wait(0), WaitStatus::Signaled);
  EXPECT_EQ(initially->wait(0), WaitStatus::Timeout);
}

TEST_P(SyncContract, WaitAnyTakesTheLowestSignalledIndex) {
  auto a = make(false, false);
  auto b = make(false, false);
  auto c = make(true, false);
  const std::vector<Event*> all = {a.get(), b.get(), c.get()};

  EXPECT_EQ(p().sync.waitAny(all, 20), -1);
  c->set();
  b->set();
  EXPECT_EQ(p().sync.waitAny(all, 0), 1);
  EXPECT_EQ(p().sync.waitAny(all, 0), 2) << "the auto-reset event was consumed";
  EXPECT_EQ(p().sync.waitAny(all, 0), 2) << "the manual-reset one was not";
  a->set();
  EXPECT_EQ(p().sync.waitAny(all, 0), 0);
  c->reset();
  EXPECT_EQ(p().sync.waitAny(all, 0), -1);
}

TEST_P(SyncContract, WaitsEndWhenAnotherThreadSets) {
  auto a = make(false, false);
  auto b = make(false, false);
  // `a` is set only after the first wait has returned, so a slow start of
  // the wait (a loaded machine) cannot see both signalled.
  std::atomic<bool> firstWaitDone{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    b->set();
    while (!firstWaitDone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    a->set();
  });
  EXPECT_EQ(p().sync.waitAny({a.get(), b.get()}, 5000), 1);
  firstWaitDone = true;
  EXPECT_EQ(a->wait(5000), WaitStatus::Signaled);
  setter.join();
}

TEST_P(SyncContract, TimeOutsLastAboutAsLongAsAsked) {
  auto e = make(true, false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(e->wait(100), WaitStatus::Timeout);
  const auto mid = std::chrono::steady_clock::now();
  EXPECT_EQ(p().sync.waitAny({e.get()}, 100), -1);
  const auto end = std::chrono::steady_clock::now();
  using std::chrono::milliseconds;
  // Windows timers may end a wait up to one tick (~16 ms) early.
  EXPECT_GE(std::chrono::duration_cast<milliseconds>(mid - start).count(), 80);
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(mid - start).count(), 2000);
  EXPECT_GE(std::chrono::duration_cast<milliseconds>(end - mid).count(), 80);
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(end - mid).count(), 2000);
}

KELVA_CONTRACT_SUITE(SyncContract);

}  // namespace
}  // namespace kelva::contract
