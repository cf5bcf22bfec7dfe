// Named shared memory: one zero-filled block behind every handle of a name,
// "already exists" for the second creator, open failing with
// ERROR_FILE_NOT_FOUND once no process holds the block (also after its last
// holder was killed), and values that another process sees.
#include <atomic>
#include <chrono>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "contract_env.h"
#include "platform/testsupport/child_process.h"

namespace kelva::contract {
namespace {

namespace ts = platform::testsupport;
using platform::SharedMemory;
using platform::SysError;

// Process id used in block names, so concurrent test runs never share a name.
int ownPid() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

// Fixture for named blocks; the same tests run on the fake and the system backend, and the
// cross-process tests skip the fake.
class SharedMemoryContract : public ContractTest {
 protected:
  // A name no other test, test run or concurrent run uses.
  std::string name(const char* suffix) {
    // The counter is per process, so each call gets a new number; process 4120's third call on the
    // system backend with suffix "share" ends in "-4120-3-sys-share".
    static int counter = 0;
    return "KelvaContractShm-" + std::to_string(ownPid()) + "-" + std::to_string(++counter) + "-" +
           (env().isFake() ? "fake-" : "sys-") + suffix;
  }
};

// Two creators and an opener of one name must see the same zero-filled memory, and any remaining
// handle must keep the block alive.
TEST_P(SharedMemoryContract, TheSecondCreatorAndAnOpenerShareTheZeroFilledBlock) {
  const std::string n = name("share");
  // Starts at the opposite of the expected answer, so the check shows that create really set it.
  bool existed = true;
  SysError error = platform::kOk;
  auto first = p().sharedMemory.create(n, 64, &existed, &error);
  ASSERT_NE(first, nullptr) << error;
  EXPECT_FALSE(existed);
  EXPECT_EQ(first->size(), 64u);
  for (std::size_t offset = 0; offset < 64; offset += 4) EXPECT_EQ(first->load32(offset), 0) << offset;
  first->store32(0, 0x12345678);
  // Writes the last aligned word, bytes 60 to 63, so the block's end is usable and a negative
  // value comes back whole.
  first->store32(60, -2);

  // The second create of the name must hand back the existing block, contents included, and report
  // that it existed.
  auto second = p().sharedMemory.create(n, 64, &existed, &error);
  ASSERT_NE(second, nullptr) << error;
  EXPECT_TRUE(existed);
  EXPECT_EQ(second->load32(0), 0x12345678);
  EXPECT_EQ(second->load32(60), -2);

  // Asks for only 4 of the block's 64 bytes; size() reports the size asked for, not the block's.
  auto opened = p().sharedMemory.open(n, 4, &error);
  ASSERT_NE(opened, nullptr) << error;
  EXPECT_EQ(opened->size(), 4u);
  EXPECT_EQ(opened->load32(0), 0x12345678);
  // A store through one handle must show through the other two, because all three map the same
  // memory.
  opened->store32(0, 3);
  EXPECT_EQ(first->load32(0), 3);
  EXPECT_EQ(second->load32(0), 3);

  // Any one handle keeps the block.
  first.reset();
  second.reset();
  // `opened` still holds the block, so opening succeeds even after both creators are gone.
  auto again = p().sharedMemory.open(n, 4, &error);
  ASSERT_NE(again, nullptr) << error;
  EXPECT_EQ(again->load32(0), 3);
}

TEST_P(SharedMemoryContract, ABlockWithoutHoldersIsGone) {
  const std::string n = name("gone");
  SysError error = platform::kOk;
  // Before any create, opening fails with file-not-found.
  EXPECT_EQ(p().sharedMemory.open(n, 4, &error), nullptr);
  EXPECT_EQ(error, platform::kErrFileNotFound);
  {
    auto block = p().sharedMemory.create(n, 4, nullptr, &error);
    ASSERT_NE(block, nullptr) << error;
    block->store32(0, 99);
  }
  error = platform::kOk;
  // The only handle ended with the scope above, so the name must be gone again.
  EXPECT_EQ(p().sharedMemory.open(n, 4, &error), nullptr);
  EXPECT_EQ(error, platform::kErrFileNotFound);
  bool existed = true;
  auto fresh = p().sharedMemory.create(n, 4, &existed, &error);
  ASSERT_NE(fresh, nullptr) << error;
  EXPECT_FALSE(existed);
  // A new block under the same name must be zero-filled, not hold the 99 written earlier.
  EXPECT_EQ(fresh->load32(0), 0) << "the new block kept the old contents";
}

TEST_P(SharedMemoryContract, ASizeOfZeroIsRefused) {
  SysError error = platform::kOk;
  bool existed = false;
  // A zero-byte block must be refused with some error; the test does not fix which code.
  EXPECT_EQ(p().sharedMemory.create(name("zero"), 0, &existed, &error), nullptr);
  EXPECT_NE(error, platform::kOk);
}

// The writer stores increasing values in two words without a lock; the reader checks the order in
// which they become visible.
TEST_P(SharedMemoryContract, ValuesPassBetweenThreadsWithoutALock) {
  auto block = p().sharedMemory.create(name("threads"), 8, nullptr, nullptr);
  ASSERT_NE(block, nullptr);
  // The writer publishes a payload and then a flag; a reader that sees the
  // flag must see the payload (sequential consistency).
  std::atomic<int> torn{0};
  std::thread writer([&] {
    for (std::int32_t i = 1; i <= 20000; ++i) {
      // Payload first, then the flag with the same value.
      block->store32(0, i);
      block->store32(4, i);
    }
  });
  std::int32_t last = 0;
  // Ends when the reader sees the final flag 20000, which the writer always stores.
  while (last < 20000) {
    // The flag is read before the payload; since the writer stores the payload first and values
    // only grow, a payload below the flag, or a flag that drops, means a store was seen out of
    // order.
    const std::int32_t flag = block->load32(4);
    const std::int32_t payload = block->load32(0);
    if (payload < flag || flag < last) ++torn;
    last = flag;
  }
  writer.join();
  EXPECT_EQ(torn.load(), 0);
}

// --- across processes (system backend only) ---------------------------------

// Helper, in the sandbox args[0]: creates the block args[1] (it must be new),
// writes 77 and waits for the parent to write 78. With args[2] == "hold" it
// then holds the block until it is killed. 0 when all went so.
int shmHolder(const std::vector<std::string>& args) {
  // Exit codes 10 to 13 tell the parent which setup step failed.
  if (args.size() != 3) return 10;
  auto sandbox = ts::attachSandboxPlatform(args[0]);
  if (!sandbox) return 11;
  bool existed = true;
  auto block = sandbox->platform().sharedMemory.create(args[1], 4, &existed, nullptr);
  if (!block) return 12;
  // 13 means the name was already in use, so this child was not the creator.
  if (existed) return 13;
  block->store32(0, 77);
  if (args[2] == "hold") {
    // Never returns; the parent kills the child.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // Polls every 10 ms, 2000 times, so about 20 seconds, for the parent's 78.
  for (int i = 0; i < 2000 && block->load32(0) != 78; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return block->load32(0) == 78 ? 0 : 1;
}

// Registers shmHolder under "shm-holder", the name startHelper passes to run it in a child
// process.
ts::HelperRegistration registerShmHolder("shm-holder", shmHolder);

// Waits until the block `n` can be opened and holds 77.
std::unique_ptr<SharedMemory> openWhenReady(platform::SharedMemories& memories, const std::string& n) {
  std::unique_ptr<SharedMemory> block;
  waitFor(
      [&] {
        // Each attempt replaces the previous handle, so a block that is not ready yet is released
        // before the next try.
        block = memories.open(n, 4, nullptr);
        return block != nullptr && block->load32(0) == 77;
      },
      20000);
  return block;
}

TEST_P(SharedMemoryContract, AnotherProcessesBlockIsSeenAndShared) {
  if (env().isFake()) GTEST_SKIP() << "the fake lives in one process";
  const std::string n = name("cross");
  // "answer" mode: the child waits for the parent's 78 and then exits, instead of holding the
  // block.
  auto child = ts::startHelper("shm-holder", {env().sandbox()->token(), n, "answer"});
  ASSERT_TRUE(child->started());
  auto opened = openWhenReady(p().sharedMemory, n);
  ASSERT_NE(opened, nullptr) << "the child's block never showed up";
  bool existed = false;
  // Creating a name another process created must return that block and report that it existed.
  auto created = p().sharedMemory.create(n, 4, &existed, nullptr);
  ASSERT_NE(created, nullptr);
  EXPECT_TRUE(existed);
  // The child polls for this value and exits with 0 once it sees it.
  created->store32(0, 78);
  int code = -1;
  ASSERT_TRUE(child->wait(20000, &code));
  EXPECT_EQ(code, 0) << "13: the child found the block already there; 1: it never saw the parent's value";
  // The child is gone, our handles keep the block.
  EXPECT_EQ(opened->load32(0), 78);
  opened.reset();
  created.reset();
  SysError error = platform::kOk;
  // With the child gone and both local handles dropped, no process holds the block any more.
  EXPECT_EQ(p().sharedMemory.open(n, 4, &error), nullptr);
  EXPECT_EQ(error, platform::kErrFileNotFound);
}

TEST_P(SharedMemoryContract, AKilledHolderLeavesNoLiveBlock) {
  if (env().isFake()) GTEST_SKIP() << "the fake lives in one process";
  const std::string n = name("killed");
  // "hold" keeps the child alive, and its handle open, until the test kills it.
  auto child = ts::startHelper("shm-holder", {env().sandbox()->token(), n, "hold"});
  ASSERT_TRUE(child->started());
  {
    auto opened = openWhenReady(p().sharedMemory, n);
    ASSERT_NE(opened, nullptr) << "the child's block never showed up";
  }
  // The checks that follow require the killed process's handle to be released by the time kill()
  // returns.
  child->kill();
  SysError error = platform::kOk;
  EXPECT_EQ(p().sharedMemory.open(n, 4, &error), nullptr);
  EXPECT_EQ(error, platform::kErrFileNotFound);
  bool existed = true;
  auto fresh = p().sharedMemory.create(n, 4, &existed, &error);
  ASSERT_NE(fresh, nullptr) << error;
  EXPECT_FALSE(existed) << "the dead holder's block was taken for a live one";
  EXPECT_EQ(fresh->load32(0), 0);
}

// --- the fake's own controls ------------------------------------------------

TEST(FakeSharedMemories, FaultsHoldersAndDirectAccess) {
  // Exercises the fake's own controls: forced create and open errors, counts of holders, reads and
  // writes that bypass handles, counts of bad accesses and the log of calls.
  platform::fake::FakeSharedMemories fake;
  fake.failCreate("Blocked", platform::kErrAccessDenied);
  SysError error = platform::kOk;
  EXPECT_EQ(fake.create("Blocked", 4, nullptr, &error), nullptr);
  EXPECT_EQ(error, platform::kErrAccessDenied);
  // Passing kOk clears the forced error for the name; failOpen below works the same way.
  fake.failCreate("Blocked", platform::kOk);
  auto a = fake.create("Blocked", 4, nullptr, &error);
  ASSERT_NE(a, nullptr);
  fake.failOpen("Blocked", platform::kErrNotEnoughMemory);
  EXPECT_EQ(fake.open("Blocked", 4, &error), nullptr);
  EXPECT_EQ(error, platform::kErrNotEnoughMemory);
  fake.failOpen("Blocked", platform::kOk);
  auto b = fake.open("Blocked", 4, &error);
  ASSERT_NE(b, nullptr);
  // Counts the live handles on the name: a from create and b from open.
  EXPECT_EQ(fake.holders("Blocked"), 2);
  EXPECT_EQ(fake.open("blocked", 4, &error), nullptr) << "names are case-sensitive";
  // Asking for 8 bytes of a 4-byte block fails with an invalid-parameter error.
  EXPECT_EQ(fake.open("Blocked", 8, &error), nullptr) << "larger than the block";
  EXPECT_EQ(error, platform::kErrInvalidParameter);

  // poke32 and peek32 reach the block by name, without a handle.
  EXPECT_TRUE(fake.poke32("Blocked", 0, 5));
  EXPECT_EQ(a->load32(0), 5);
  b->store32(0, 6);
  EXPECT_EQ(fake.peek32("Blocked", 0), 6);
  // Offset 4 lies past the 4-byte block and offset 2 runs over its end; each counts as one bad
  // access, giving the 2 checked below.
  EXPECT_EQ(a->load32(4), 0);
  a->store32(2, 1);
  EXPECT_EQ(fake.badAccesses(), 2);
  a.reset();
  b.reset();
  // Dropping both handles removes the block, so peek32 finds nothing.
  EXPECT_FALSE(fake.exists("Blocked"));
  EXPECT_EQ(fake.peek32("Blocked", 0), std::nullopt);
  // The log records each call with its name and size; the first one is the create that was
  // refused.
  EXPECT_EQ(fake.calls().front(), "create Blocked 4");
}

KELVA_CONTRACT_SUITE(SharedMemoryContract);

}  // namespace
}  // namespace kelva::contract
