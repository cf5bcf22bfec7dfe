// Logon tasks on posix: XDG autostart entries.
//
// A task "<name>" of the root folder is the desktop entry
// "$XDG_CONFIG_HOME/autostart/<name>.desktop" (XDG_CONFIG_HOME when it holds
// an absolute path, else $HOME/.config). Desktops that follow the autostart
// standard start its Exec line when the user logs on. The entry also keeps
// what the desktop has no use for (author, principal, triggers, flags) in
// "X-Kelva-Task-*" keys, so a registration can be read back; the trigger's
// boundaries are recorded there only, the desktop starts the entry at every
// logon. Entries are replaced atomically (a temp file renamed over them).
// The steps answer as Task Scheduler does: folder and newTask need connect,
// only the root folder "\" exists, deleting a missing task answers
// kEFileNotFound, registering needs TASK_CREATE for a new task and
// TASK_UPDATE for an existing one. See docs/platform.md.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/posix/ipc_command_line.h"
#include "platform/posix/posix_internal.h"

namespace kelva::platform::posix {

namespace {

constexpr HResult kEInvalidArg = static_cast<HResult>(0x80070057u);
constexpr HResult kENotConnected = static_cast<HResult>(0x800704E3u);  // ERROR_ONLY_IF_CONNECTED
constexpr HResult kEAlreadyExists = static_cast<HResult>(0x800700B7u);
constexpr int kTaskCreate = 2;
constexpr int kTaskUpdate = 4;

HResult fromSysError(SysError e) {
  return e == kOk ? kSOk : static_cast<HResult>(0x80070000u | (e & 0xFFFFu));
}

struct Definition {
  std::string author;
  std::string principalId;
  int principalLogonType = 0;
  int runLevel = 0;
  bool startWhenAvailable = false;
  struct Trigger {
    std::string id, start, end;
  };
  std::vector<Trigger> triggers;
  std::vector<std::string> actions;
};

class PosixTaskDefinition : public TaskDefinition {
 public:
  HResult setAuthor(std::string_view author) override {
    d.author.assign(author);
    return kSOk;
  }
  HResult setPrincipal(std::string_view id, int logonType, int runLevel) override {
    d.principalId.assign(id);
    d.principalLogonType = logonType;
    d.runLevel = runLevel;
    return kSOk;
  }
  HResult setStartWhenAvailable(bool value) override {
    d.startWhenAvailable = value;
    return kSOk;
  }
  HResult addLogonTrigger(std::string_view id, std::string_view startBoundary, std::string_view endBoundary) override {
    d.triggers.push_back({std::string(id), std::string(startBoundary), std::string(endBoundary)});
    return kSOk;
  }
  HResult addExecAction(std::string_view path) override {
    if (path.empty()) return kEInvalidArg;
    d.actions.emplace_back(path);
    return kSOk;
  }

  Definition d;
};

class AutostartFolder : public TaskFolder {
 public:
  AutostartFolder(Environment& env, DriveTable& drives) : env_(env), drives_(drives) {}

  HResult deleteTask(std::string_view name) override {
    std::string file;
    if (HResult r = entryFile(name, &file)) return r;
    if (::unlink(file.c_str()) != 0) {
      return errno == ENOENT || errno == ENOTDIR ? kEFileNotFound : fromSysError(sysErrorFromErrno(errno));
    }
    return kSOk;
  }

  HResult registerTask(std::string_view name, TaskDefinition& definition, int createFlags, int logonType) override {
    auto* def = dynamic_cast<PosixTaskDefinition*>(&definition);
    if (def == nullptr || def->d.actions.empty()) return kEInvalidArg;
    std::string file;
    if (HResult r = entryFile(name, &file)) return r;
    const bool exists = ::access(file.c_str(), F_OK) == 0;
    if (exists && (createFlags & kTaskUpdate) == 0) return kEAlreadyExists;
    if (!exists && (createFlags & kTaskCreate) == 0) return kEFileNotFound;

    // The task service takes a program path in double quotes as well (the
    // installer quotes paths with blanks).
    std::string_view action = def->d.actions.front();
    if (action.size() >= 2 && action.front() == '"' && action.back() == '"') {
      action = action.substr(1, action.size() - 2);
    }
    std::string program;
    if (SysError e = drives_.map(action, &program)) return fromSysError(e);
    program = programFile(program);
    const Definition& d = def->d;
    std::string text = "[Desktop Entry]\nType=Application\n";
    text += "Name=" + desktopString(name) + "\n";
    text += "Exec=" + desktopString(execArgument(program)) + "\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    text += "X-Kelva-Task-Author=" + desktopString(d.author) + "\n";
    text += "X-Kelva-Task-Principal=" + desktopString(d.principalId) + " " + std::to_string(d.principalLogonType) +
            " " + std::to_string(d.runLevel) + "\n";
    text += std::string("X-Kelva-Task-StartWhenAvailable=") + (d.startWhenAvailable ? "true" : "false") + "\n";
    for (const Definition::Trigger& t : d.triggers) {
      text += "X-Kelva-Task-LogonTrigger=" + desktopString(t.id) + " " + desktopString(t.start) + " " +
              desktopString(t.end) + "\n";
    }
    for (const std::string& a : d.actions) text += "X-Kelva-Task-ExecAction=" + desktopString(a) + "\n";
    text += "X-Kelva-Task-Registration=" + std::to_string(createFlags) + " " + std::to_string(logonType) + "\n";
    if (SysError e = makeDirectories(parentOf(file))) return fromSysError(e);
    return fromSysError(writeFileAtomically(file, text, 0644));
  }

 private:
  // The entry of task `name`; names that would leave the folder are refused.
  HResult entryFile(std::string_view name, std::string* file) {
    if (name.empty() || name.find_first_of("/\\") != std::string_view::npos || name == "." || name == "..") {
      return kEInvalidArg;
    }
    std::string config;
    if (auto v = env_.get("XDG_CONFIG_HOME"); v && !v->empty() && v->front() == '/') {
      config = *v;
    } else {
      std::string home;
      if (auto h = env_.get("HOME"); h && !h->empty()) {
        home = *h;
      } else if (const struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        home = pw->pw_dir;
      } else {
        return fromSysError(kErrPathNotFound);
      }
      config = home + "/.config";
    }
    while (config.size() > 1 && config.back() == '/') config.pop_back();
    *file = config + "/autostart/" + std::string(name) + ".desktop";
    return kSOk;
  }

  Environment& env_;
  DriveTable& drives_;
};

class AutostartService : public TaskService {
 public:
  AutostartService(Environment& env, DriveTable& drives) : env_(env), drives_(drives) {}

  HResult connect() override {
    connected_ = true;
    return kSOk;
  }

  std::unique_ptr<TaskFolder> folder(std::string_view path, HResult* result) override {
    HResult r = !connected_ ? kENotConnected : path != "\\" ? kEFileNotFound : kSOk;
    if (result != nullptr) *result = r;
    if (r != kSOk) return nullptr;
    return std::make_unique<AutostartFolder>(env_, drives_);
  }

  std::unique_ptr<TaskDefinition> newTask(HResult* result) override {
    if (!connected_) {
      if (result != nullptr) *result = kENotConnected;
      return nullptr;
    }
    if (result != nullptr) *result = kSOk;
    return std::make_unique<PosixTaskDefinition>();
  }

 private:
  Environment& env_;
  DriveTable& drives_;
  bool connected_ = false;
};

class AutostartScheduler : public TaskScheduler {
 public:
  AutostartScheduler(Environment& env, DriveTable& drives) : env_(env), drives_(drives) {}

  // No component library to start here.
  HResult initialize() override { return kSOk; }
  void uninitialize() override {}

  std::unique_ptr<TaskService> createService(HResult* result) override {
    if (result != nullptr) *result = kSOk;
    return std::make_unique<AutostartService>(env_, drives_);
  }

 private:
  Environment& env_;
  DriveTable& drives_;
};

}  // namespace

std::unique_ptr<TaskScheduler> makeTaskScheduler(Environment& env, DriveTable& drives) {
  return std::make_unique<AutostartScheduler>(env, drives);
}

}  // namespace kelva::platform::posix
