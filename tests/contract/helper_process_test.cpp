// The helper-process machinery the cross-process cases stand on: arguments
// arrive as given (blanks, quotes, backslashes), exit codes come back, and a
// helper that hangs is ended at the time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/testsupport/child_process.h"

namespace kelva::contract {
namespace {

namespace ts = platform::testsupport;

const std::vector<std::string> kTrickyArgs = {
    "plain", "with blank", "", "quote\"inside", "C:\\dir with blank\\", "back\\\\slashes\\\"q", "|a|b|"};

// Exit 0 when the arguments are exactly kTrickyArgs, else the index + 1 of the
// first difference (or 50 on a count mismatch).
int echoArgsHelper(const std::vector<std::string>& args) {
  if (args.size() != kTrickyArgs.size()) return 50;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != kTrickyArgs[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}

int exitWithHelper(const std::vector<std::string>& args) { return args.empty() ? 99 : std::stoi(args[0]); }

int hangHelper(const std::vector<std::string>&) {
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}

ts::HelperRegistration registerEcho("echo-args", echoArgsHelper);
ts::HelperRegistration registerExit("exit-with", exitWithHelper);
ts::HelperRegistration registerHang("hang", hangHelper);

TEST(HelperProcess, ArgumentsArriveAsGivenAndExitCodesComeBack) {
  EXPECT_EQ(ts::runHelper("echo-args", kTrickyArgs, 20000), 0);
  for (int code : {0, 1, 7, 200}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(ts::runHelper("exit-with", {std::to_string(code)}, 20000), code);
  }
  EXPECT_EQ(ts::runHelper("no-such-helper", {}, 20000), 99);
}

TEST(HelperProcess, AHangingHelperIsEndedAtTheTimeOut) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ts::runHelper("hang", {}, 300), -2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace kelva::contract
