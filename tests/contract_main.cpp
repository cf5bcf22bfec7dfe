// The contract tests' main: the program doubles as the helper process of
// its own cross-process cases ("--kelva-helper=<name> ...").
#include <gtest/gtest.h>

#include "platform/testsupport/child_process.h"

int main(int argc, char** argv) {
  int exitCode = 0;
  if (kelva::platform::testsupport::runHelperIfRequested(argc, argv, &exitCode)) return exitCode;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
