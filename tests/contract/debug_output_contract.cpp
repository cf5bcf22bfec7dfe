// Debug output contract: every write arrives whole, even from many threads,
// and none is lost when several programs share one trace file.
#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "contract_env.h"
#include "platform/testsupport/child_process.h"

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

// --- across processes (system backend only) ---------------------------------

namespace ts = platform::testsupport;

constexpr int kProgramLines = 1500;

std::string programLine(const std::string& tag, int i) {
  return "kelva-contract program " + tag + " line " + std::to_string(i) + " " +
         std::string(static_cast<std::size_t>(30 + i % 40), 'y') + "\n";
}

// Helper: reaches the parent's sandbox (whose environment names the trace
// file), sets the event `args[1]` and waits for `args[2]`, so that all
// helpers write at the same time; then writes kProgramLines lines tagged
// `args[3]`. 0 when it wrote them all.
int traceLinesHelper(const std::vector<std::string>& args) {
  if (args.size() != 4) return 10;
  auto sandbox = ts::attachSandboxPlatform(args[0]);
  if (!sandbox) return 11;
  platform::Platform& p = sandbox->platform();
  auto ready = p.sync.createNamedEvent(args[1], false, false, nullptr);
  auto go = p.sync.createNamedEvent(args[2], true, false, nullptr);
  if (!ready || !go) return 12;
  if (!ready->set()) return 13;
  if (go->wait(60000) != platform::WaitStatus::Signaled) return 14;
  for (int i = 0; i < kProgramLines; ++i) p.debug.write(programLine(args[3], i));
  return 0;
}

ts::HelperRegistration registerTraceLines("trace-lines", traceLinesHelper);

// The dispatcher and the updater write one trace file at the same time; a
// line written while the other program appends must not overwrite it.
TEST_P(DebugOutputContract, ProgramsSharingOneTraceFileLoseNoLine) {
  if (env().isFake()) GTEST_SKIP() << "the fake lives in one process";
  const std::string traceFile = env().path("shared-trace.log");
  std::string owner = env().sandbox()->token();
  for (char& c : owner) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  const std::string go = "KelvaContract-" + owner + "-trace-go";
  auto goEvent = p().sync.createNamedEvent(go, true, false, nullptr);
  ASSERT_NE(goEvent, nullptr);

  const std::vector<std::string> tags = {"a", "b", "c"};
  std::vector<std::unique_ptr<platform::Event>> ready;
  std::vector<std::unique_ptr<ts::ChildProcess>> children;
  // The children take the trace file from the environment they inherit.
  ASSERT_TRUE(p().env.set("KELVA_TRACE_FILE", std::string_view(traceFile)));
  for (const std::string& tag : tags) {
    const std::string name = "KelvaContract-" + owner + "-trace-ready-" + tag;
    ready.push_back(p().sync.createNamedEvent(name, false, false, nullptr));
    ASSERT_NE(ready.back(), nullptr);
    children.push_back(ts::startHelper("trace-lines", {env().sandbox()->token(), name, go, tag}));
    ASSERT_TRUE(children.back()->started());
  }
  p().env.set("KELVA_TRACE_FILE", std::nullopt);
  for (std::size_t i = 0; i < tags.size(); ++i) {
    ASSERT_EQ(ready[i]->wait(60000), platform::WaitStatus::Signaled) << "program " << tags[i] << " did not start";
  }
  ASSERT_TRUE(goEvent->set());
  for (std::size_t i = 0; i < tags.size(); ++i) {
    int code = -1;
    ASSERT_TRUE(children[i]->wait(120000, &code)) << "program " << tags[i] << " did not end";
    ASSERT_EQ(code, 0) << "program " << tags[i];
  }

  std::unique_ptr<platform::File> f;
  ASSERT_EQ(p().fs.open(traceFile, platform::FileAccess::Read, platform::FileDisposition::OpenExisting, {}, &f),
            platform::kOk);
  std::string all;
  char buffer[8192];
  std::size_t got = 0;
  while (f->read(buffer, sizeof buffer, &got) == platform::kOk && got > 0) all.append(buffer, got);
  std::map<std::string, int> next;
  std::size_t start = 0;
  for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = all.substr(start, nl + 1 - start);
    // What a backend announces when it is made (a development build's notice).
    if (line.rfind("*** WARNING: ", 0) == 0) continue;
    char tag[8] = {};
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "kelva-contract program %7s line %d", tag, &i), 2) << "torn: " << line;
    ASSERT_EQ(line, programLine(tag, i)) << "torn";
    EXPECT_EQ(i, next[tag]) << "program " << tag << ": a line lost or out of order before " << line;
    next[tag] = i + 1;
  }
  EXPECT_EQ(start, all.size()) << "text after the last line end";
  for (const std::string& tag : tags) EXPECT_EQ(next[tag], kProgramLines) << "program " << tag;
}

KELVA_CONTRACT_SUITE(DebugOutputContract);

}  // namespace
}  // namespace kelva::contract
