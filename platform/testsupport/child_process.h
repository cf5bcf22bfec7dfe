// Child processes for cross-process tests: the test program starts itself
// again in a helper mode ("--kelva-helper=<name> args..."), which a custom
// main dispatches before GoogleTest sees the command line.
//
// Posix: posix_spawn + waitpid. Windows: CreateProcessA + WaitForSingleObject
// + GetExitCodeProcess; arguments are quoted the way the C runtime splits them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelva::platform::testsupport {

// The full path of the running program.
std::string ownProgramPath();

// A started child. The destructor ends a child still running and reaps it.
class ChildProcess {
 public:
  // Starts `program` with `args`; started() tells whether it ran.
  ChildProcess(const std::string& program, const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const;
  // True with the exit code when the child ended within the time-out.
  bool wait(std::uint32_t timeoutMs, int* exitCode);
  // Ends the child at once (it exits with a non-zero code).
  void kill();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts this program in helper mode `name` with `args`.
std::unique_ptr<ChildProcess> startHelper(const std::string& name,
                                          const std::vector<std::string>& args);

// Runs a helper to its end. The exit code, or -1 when it could not start and
// -2 when it did not end within the time-out (it is killed then).
int runHelper(const std::string& name, const std::vector<std::string>& args,
              std::uint32_t timeoutMs);

// Helper modes, registered at static initialisation by the test files:
//   static kelva::platform::testsupport::HelperRegistration reg("name", fn);
using HelperFunction = int (*)(const std::vector<std::string>& args);

struct HelperRegistration {
  HelperRegistration(const char* name, HelperFunction function);
};

// For main(): when argv[1] is "--kelva-helper=<name>", runs that helper with
// the remaining arguments, stores its exit code and returns true (an unknown
// name exits with 99).
bool runHelperIfRequested(int argc, char** argv, int* exitCode);

}  // namespace kelva::platform::testsupport
