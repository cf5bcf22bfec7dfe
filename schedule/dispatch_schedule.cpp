#include "schedule/dispatch_schedule.h"

#include <memory>

namespace kelva::schedule {

namespace {

bool isVistaOrLater(platform::OsInfo& os) {
  platform::OsVersion version;
  return os.version(&version) && version.platformId == platform::kPlatformNt && version.major > 5;
}

std::string quoted(std::string_view path) {
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') return std::string(path);
  return "\"" + std::string(path) + "\"";
}

void failureBox(platform::Platform& p, const Request& request) {
  p.shell.messageBox(request.action == Action::Install ? kInstallFailed : kUninstallFailed, kCaption,
                  platform::kMbOk | platform::kMbIconError);
}

// Older systems: 1 once the Run key is open, even when the value could not be
// written or deleted (the box says so); 0 without the key.
int byRunValue(platform::Platform& p, const Request& request) {
  const platform::TaskOutcome r = request.action == Action::Install
                                      ? p.tasks.setRunValue(kRunValue, quoted(request.path))
                                      : p.tasks.removeRunValue(kRunValue);
  if (r.ok()) return 1;
  failureBox(p, request);
  return r.step == platform::TaskStep::RunKey ? 0 : 1;
}

}  // namespace

Request ParseCommandLine(std::string_view commandLine) {
  Request request;
  std::string_view switchText;
  if (commandLine.substr(0, 3) == kInstallSwitch) {
    request.action = Action::Install;
    switchText = kInstallSwitch;
  } else if (commandLine.substr(0, 3) == kUninstallSwitch) {
    request.action = Action::Uninstall;
    switchText = kUninstallSwitch;
  } else {
    return request;
  }
  const std::size_t start = commandLine.find_first_not_of(switchText);
  request.path = start == std::string_view::npos ? std::string() : std::string(commandLine.substr(start));
  return request;
}

platform::LogonTask DispatcherTask(std::string_view dispatcherPath) {
  platform::LogonTask task;
  task.folder = kTaskFolder;
  task.name = kTaskName;
  task.author = kTaskAuthor;
  task.principalId = kPrincipalId;
  task.highestRunLevel = true;
  task.startWhenAvailable = true;
  // No user id and no delay: the trigger fires at every user's logon.
  task.triggerId = kTriggerId;
  task.triggerStart = kTriggerStart;
  task.triggerEnd = kTriggerEnd;
  task.program.assign(dispatcherPath);
  return task;
}

platform::TaskOutcome InstallByTask(platform::TaskScheduler& tasks, std::string_view dispatcherPath) {
  // Registering replaces a task of the same name, and the old task goes
  // first all the same: installing twice leaves one task.
  tasks.removeLogonTask(kTaskFolder, kTaskName);
  return tasks.registerLogonTask(DispatcherTask(dispatcherPath));
}

platform::TaskOutcome UninstallByTask(platform::TaskScheduler& tasks) {
  platform::TaskOutcome r = tasks.removeLogonTask(kTaskFolder, kTaskName);
  // A missing task is as good as a removed one.
  if (r.step == platform::TaskStep::Remove) r = platform::TaskOutcome{};
  return r;
}

int ScheduleMain(platform::Platform& p, std::string_view commandLine) {
  const Request request = ParseCommandLine(commandLine);
  if (request.action == Action::None) return 1;

  if (!isVistaOrLater(p.os)) return byRunValue(p, request);

  const platform::TaskOutcome r =
      request.action == Action::Install ? InstallByTask(p.tasks, request.path) : UninstallByTask(p.tasks);
  if (r.ok()) return 1;
  // Without the component library there is nothing to report to.
  if (r.step != platform::TaskStep::Start) failureBox(p, request);
  return 0;
}

}  // namespace kelva::schedule
