// Logon tasks, step by step as the system's task scheduler takes them, so the
// registration tool keeps its own order and gives up at the step that fails.
// Every step answers a COM result (0 success, negative failure).
//
// Windows: Task Scheduler 2.0 (CoInitializeEx multithreaded, ITaskService
// created in-process, Connect with four empty arguments, ITaskFolder,
// ITaskDefinition, IRegistrationInfo, IPrincipal, ITaskSettings, ILogonTrigger,
// IExecAction, RegisterTaskDefinition).
// Posix: the desktop's logon start: a registered task is an autostart entry
// "<name>.desktop" in $XDG_CONFIG_HOME/autostart (default ~/.config/autostart)
// whose Exec line starts the action's program (its Windows path taken through
// the drive table); the entry also records the task's author, principal and
// trigger so a registration can be read back. Deleting a task removes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelva::platform {

using HResult = std::int32_t;
inline constexpr HResult kSOk = 0;
inline constexpr HResult kEFail = static_cast<HResult>(0x80004005u);
inline constexpr HResult kEFileNotFound = static_cast<HResult>(0x80070002u);  // no such task

// The numbers of the task scheduler's enumerations.
inline constexpr int kTaskLogonInteractiveToken = 3;
inline constexpr int kTaskRunLevelHighest = 1;
inline constexpr int kTaskTriggerLogon = 9;
inline constexpr int kTaskActionExec = 0;
inline constexpr int kTaskCreateOrUpdate = 6;

class TaskDefinition {
 public:
  virtual ~TaskDefinition() = default;
  virtual HResult setAuthor(std::string_view author) = 0;
  virtual HResult setPrincipal(std::string_view id, int logonType, int runLevel) = 0;
  virtual HResult setStartWhenAvailable(bool value) = 0;
  // An empty end boundary leaves the trigger without one.
  virtual HResult addLogonTrigger(std::string_view id, std::string_view startBoundary,
                                  std::string_view endBoundary) = 0;
  // Program path, no arguments, no working folder.
  virtual HResult addExecAction(std::string_view path) = 0;
};

class TaskFolder {
 public:
  virtual ~TaskFolder() = default;
  virtual HResult deleteTask(std::string_view name) = 0;
  // No user, no password, empty security descriptor.
  virtual HResult registerTask(std::string_view name, TaskDefinition& definition, int createFlags,
                               int logonType) = 0;
};

class TaskService {
 public:
  virtual ~TaskService() = default;
  // Connects to the local scheduler as the current user.
  virtual HResult connect() = 0;
  virtual std::unique_ptr<TaskFolder> folder(std::string_view path, HResult* result) = 0;
  virtual std::unique_ptr<TaskDefinition> newTask(HResult* result) = 0;
};

class TaskScheduler {
 public:
  virtual ~TaskScheduler() = default;
  // Initialises the component library for multithreaded use on this thread.
  virtual HResult initialize() = 0;
  virtual void uninitialize() = 0;
  virtual std::unique_ptr<TaskService> createService(HResult* result) = 0;
};

}  // namespace kelva::platform
