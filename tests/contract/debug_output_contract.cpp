// Debug output contract: every write arrives whole, even from many threads.
#include <set>
#include <thread>

#include "contract_env.h"

namespace kelva::contract {
namespace {

using DebugOutputContract = ContractTest;

TEST_P(DebugOutputContract, ConcurrentWritesArriveWholeAndInOrderPerThread) {
  if (env().isWin32()) GTEST_SKIP() << "the debugger channel cannot be read back from inside";

  // The posix backend picks its trace file when it is made: make a second one
  // on the same sandbox after naming the file.
  platform::DebugOutput* out = &p().debug;
  std::unique_ptr<platform::testsupport::SandboxPlatform> traced;
  const std::string traceFile = env().path("trace.log");
  if (env().isPosix()) {
    ASSERT_TRUE(p().env.set("KELVA_TRACE_FILE", std::string_view(traceFile)));
    traced = platform::testsupport::attachSandboxPlatform(env().sandbox()->token());
    p().env.set("KELVA_TRACE_FILE", std::nullopt);
    ASSERT_NE(traced, nullptr);
    out = &traced->platform().debug;
  }

  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([out, t] {
      for (int i = 0; i < kLines; ++i) {
        out->write("kelva-contract thread " + std::to_string(t) + " line " + std::to_string(i) +
                   " " + std::string(static_cast<std::size_t>(40 + i % 50), 'x') + "\n");
      }
    });
  }
  for (auto& th : threads) th.join();

  std::vector<std::string> lines;
  if (env().isFake()) {
    lines = env().fake()->debug.lines();
  } else {
    std::unique_ptr<platform::File> f;
    ASSERT_EQ(p().fs.open(traceFile, platform::FileAccess::Read, platform::FileDisposition::OpenExisting,
                          {}, &f),
              platform::kOk);
    std::string all;
    char buffer[8192];
    std::size_t got = 0;
    while (f->read(buffer, sizeof buffer, &got) == platform::kOk && got > 0) all.append(buffer, got);
    std::size_t start = 0;
    for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(all.substr(start, nl + 1 - start));
    }
    EXPECT_EQ(start, all.size()) << "text after the last line end";
  }

  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  int next[kThreads] = {};
  for (const auto& line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "kelva-contract thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]) << "out of order: " << line;
    next[t] = i + 1;
    const std::string tail = line.substr(line.find(' ', line.find("line ") + 5) + 1);
    EXPECT_EQ(tail, std::string(static_cast<std::size_t>(40 + i % 50), 'x') + "\n") << "torn: " << line;
  }
}

KELVA_CONTRACT_SUITE(DebugOutputContract);

}  // namespace
}  // namespace kelva::contract
