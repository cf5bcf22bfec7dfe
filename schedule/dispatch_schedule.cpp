#include "schedule/dispatch_schedule.h"

#include <memory>

namespace kelva::schedule {

namespace {

bool failed(platform::HResult hr) { return hr < 0; }

// The connected task service and its root folder, or nothing.
struct Connection {
  std::unique_ptr<platform::TaskService> service;
  std::unique_ptr<platform::TaskFolder> root;
};

bool connect(platform::TaskScheduler& tasks, Connection* out) {
  platform::HResult hr = platform::kSOk;
  std::unique_ptr<platform::TaskService> service = tasks.createService(&hr);
  if (!service || failed(hr)) return false;
  if (failed(service->connect())) return false;
  std::unique_ptr<platform::TaskFolder> root = service->folder(kTaskFolder, &hr);
  if (!root || failed(hr)) return false;
  out->service = std::move(service);
  out->root = std::move(root);
  return true;
}

bool isVistaOrLater(platform::OsInfo& os) {
  platform::OsVersion version;
  return os.version(&version) && version.platformId == platform::kPlatformNt && version.major > 5;
}

std::string quoted(std::string_view path) {
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') return std::string(path);
  return "\"" + std::string(path) + "\"";
}

int byRunValue(platform::Platform& p, const Request& request) {
  const char* failure = request.action == Action::Install ? kInstallFailed : kUninstallFailed;
  std::unique_ptr<platform::RegistryKey> key;
  if (p.registry.openKey(platform::RegRoot::LocalMachine, kRunKey, platform::RegAccess::Write, &key) !=
      platform::kOk) {
    p.shell.messageBox(failure, kCaption, platform::kMbOk | platform::kMbIconError);
    return 0;
  }
  platform::SysError result = platform::kOk;
  if (request.action == Action::Install) {
    const std::string value = quoted(request.path);
    result = key->setValue(kRunValue, platform::kRegSz, value.c_str(), value.size() + 1);
  } else {
    result = key->deleteValue(kRunValue);
  }
  if (result != platform::kOk) p.shell.messageBox(failure, kCaption, platform::kMbOk | platform::kMbIconError);
  return 1;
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

int InstallByTask(platform::TaskScheduler& tasks, std::string_view dispatcherPath) {
  Connection c;
  if (!connect(tasks, &c)) return 0;
  // Registering creates or updates, and the old task goes first: installing
  // twice leaves one task.
  c.root->deleteTask(kTaskName);

  platform::HResult hr = platform::kSOk;
  std::unique_ptr<platform::TaskDefinition> task = c.service->newTask(&hr);
  if (!task || failed(hr)) return 0;
  if (failed(task->setAuthor(kTaskAuthor))) return 0;
  if (failed(task->setPrincipal(kPrincipalId, platform::kTaskLogonInteractiveToken, platform::kTaskRunLevelHighest))) {
    return 0;
  }
  if (failed(task->setStartWhenAvailable(true))) return 0;
  // No user id and no delay: the trigger fires at every user's logon.
  if (failed(task->addLogonTrigger(kTriggerId, kTriggerStart, kTriggerEnd))) return 0;
  if (failed(task->addExecAction(dispatcherPath))) return 0;
  if (failed(c.root->registerTask(kTaskName, *task, platform::kTaskCreateOrUpdate,
                                  platform::kTaskLogonInteractiveToken))) {
    return 0;
  }
  return 1;
}

int UninstallByTask(platform::TaskScheduler& tasks) {
  Connection c;
  if (!connect(tasks, &c)) return 0;
  c.root->deleteTask(kTaskName);  // a missing task is as good as a removed one
  return 1;
}

int ScheduleMain(platform::Platform& p, std::string_view commandLine) {
  const Request request = ParseCommandLine(commandLine);
  if (request.action == Action::None) return 1;

  if (!isVistaOrLater(p.os)) return byRunValue(p, request);

  if (failed(p.tasks.initialize())) return 0;
  const int result =
      request.action == Action::Install ? InstallByTask(p.tasks, request.path) : UninstallByTask(p.tasks);
  if (result == 0) {
    p.shell.messageBox(request.action == Action::Install ? kInstallFailed : kUninstallFailed, kCaption,
                    platform::kMbOk | platform::kMbIconError);
  }
  p.tasks.uninitialize();
  return result;
}

}  // namespace kelva::schedule
