// Processes started from a command line.
//
// Windows: CreateProcessA (no application name, no handle inheritance,
// CREATE_DEFAULT_ERROR_MODE, the caller's environment and current folder),
// WaitForSingleObject, GetExitCodeProcess, GetExitCodeThread on the main
// thread, TerminateProcess.
// Posix: the command line is split as Windows programs split theirs (quotes,
// backslashes), the program path is taken through the drive table like any
// other Windows path, and the program is started with posix_spawn; the exit
// code is the child's exit status (a child ended by a signal reports
// 128 + signal number, one ended by terminate() the code given to it).
//
// All members of a Process may be called from several threads at once (the
// dispatcher waits for its updater on one thread and ends it on another).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/error.h"
#include "platform/sync.h"

namespace kelva::platform {

inline constexpr std::uint32_t kStillActive = 259;  // STILL_ACTIVE

class Process {
 public:
  // Closes the handles; the process goes on running.
  virtual ~Process() = default;
  virtual std::uint32_t id() const = 0;
  // Waits for the process to end.
  virtual WaitStatus wait(std::uint32_t timeoutMs) = 0;
  // kStillActive while it runs. False when the query fails.
  virtual bool exitCode(std::uint32_t* code) = 0;
  // The exit code of the process's main thread (kStillActive while it runs).
  virtual bool mainThreadExitCode(std::uint32_t* code) = 0;
  // Ends the process by force; its exit code becomes `exitCode`. False when
  // it cannot be ended (also when it has ended already).
  virtual bool terminate(std::uint32_t exitCode) = 0;
};

class Processes {
 public:
  virtual ~Processes() = default;
  // Starts `commandLine` (the program path first, quoted when it has blanks).
  // nullptr on failure, *error (optional) tells why.
  virtual std::unique_ptr<Process> start(std::string_view commandLine, SysError* error) = 0;
};

}  // namespace kelva::platform
