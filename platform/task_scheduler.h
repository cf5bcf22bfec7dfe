// Starting a program when a user logs on: a logon task (systems with a task
// scheduler), or the machine-wide Run value of older systems. Each operation
// is whole; when it fails it says at which step and with which result code
// (0 success, negative failure), so that the registration tool can tell "the
// scheduler is not there" from "it refused the task".
//
// Windows: Task Scheduler 2.0 through its COM objects (a logon trigger for
// every user, an interactive-token principal, an exec action, registered in
// the given folder, creating or updating), and the value under the machine's
// Run key; platform/win32/task_scheduler.cpp.
// Posix: the desktop's logon start: a task, and a Run value, is an autostart
// entry "<name>.desktop" in $XDG_CONFIG_HOME/autostart (default
// ~/.config/autostart) whose Exec line starts the program (its Windows path
// taken through the drive table); the entry also records the task's fields
// so that a registration can be read back. See docs/platform.md.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelva::platform {

using HResult = std::int32_t;
inline constexpr HResult kSOk = 0;
inline constexpr HResult kEFail = static_cast<HResult>(0x80004005u);
inline constexpr HResult kEFileNotFound = static_cast<HResult>(0x80070002u);  // no such task or value

// A logon task as the registration tool describes it.
struct LogonTask {
  std::string folder;  // "\": the root folder
  std::string name;
  std::string author;
  // The principal: the user who logs on, interactively; `highestRunLevel`
  // asks for the highest rights that user has.
  std::string principalId;
  bool highestRunLevel = false;
  // Start a run that was missed as soon as possible.
  bool startWhenAvailable = false;
  // The logon trigger (fires at every user's logon): its id and boundaries
  // (local time, "YYYY-MM-DDThh:mm:ss"); an empty end leaves it without one.
  std::string triggerId;
  std::string triggerStart;
  std::string triggerEnd;
  // What it starts: a program path (in double quotes or not), no arguments,
  // no working folder.
  std::string program;
};

// The steps of the operations, in their order.
enum class TaskStep {
  None,       // nothing failed
  Start,      // starting the system's component library on this thread
  Connect,    // reaching the scheduler and the task's folder
  Remove,     // removing the task (a missing one: kEFileNotFound)
  Author,     // the task's fields, one step each
  Principal,
  Settings,
  Trigger,
  Action,
  Register,   // registering the task, replacing one of the same name
  RunKey,     // opening the machine's Run key
  RunValue,   // writing or deleting the value in it (a missing one: kEFileNotFound)
};

struct TaskOutcome {
  TaskStep step = TaskStep::None;  // the step that failed
  HResult code = kSOk;
  bool ok() const { return code >= 0; }
};

class TaskScheduler {
 public:
  virtual ~TaskScheduler() = default;
  // Registers the task, or replaces the one of the same name.
  virtual TaskOutcome registerLogonTask(const LogonTask& task) = 0;
  virtual TaskOutcome removeLogonTask(std::string_view folder, std::string_view name) = 0;
  // Older systems: the value `name` under the machine's Run key, a command
  // line started at every user's logon.
  virtual TaskOutcome setRunValue(std::string_view name, std::string_view commandLine) = 0;
  virtual TaskOutcome removeRunValue(std::string_view name) = 0;
};

}  // namespace kelva::platform
