// Logon tasks and Run values on posix: XDG autostart entries.
//
// A task "<name>" of the root folder, and a Run value "<name>", is the desktop
// entry "$XDG_CONFIG_HOME/autostart/<name>.desktop" (XDG_CONFIG_HOME when it
// holds an absolute path, else $HOME/.config). Desktops that follow the
// autostart standard start its Exec line when the user logs on. The entry
// also keeps what the desktop has no use for (author, principal, trigger,
// settings; the Run value's command line) in "X-Kelva-*" keys, so a
// registration can be read back; the trigger's boundaries are recorded there
// only, the desktop starts the entry at every logon. Entries are replaced
// atomically (a temp file renamed over them); only the root folder "\"
// exists. See docs/platform.md.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/posix/ipc_command_line.h"
#include "platform/posix/posix_internal.h"

namespace kelva::platform::posix {

namespace {

constexpr HResult kEInvalidArg = static_cast<HResult>(0x80070057u);

HResult fromSysError(SysError e) {
  return e == kOk ? kSOk : static_cast<HResult>(0x80070000u | (e & 0xFFFFu));
}

// The outcome of `step` answering `code`: nothing failed when it succeeded.
TaskOutcome at(TaskStep step, HResult code) { return code >= 0 ? TaskOutcome{} : TaskOutcome{step, code}; }

// The program of a command line: a path in double quotes, or the whole text.
std::string_view programOf(std::string_view commandLine) {
  if (!commandLine.empty() && commandLine.front() == '"') {
    const std::size_t end = commandLine.find('"', 1);
    return end == std::string_view::npos ? commandLine.substr(1) : commandLine.substr(1, end - 1);
  }
  return commandLine;
}

class AutostartScheduler : public TaskScheduler {
 public:
  AutostartScheduler(Environment& env, DriveTable& drives) : env_(env), drives_(drives) {}

  TaskOutcome registerLogonTask(const LogonTask& task) override {
    if (task.folder != "\\") return {TaskStep::Connect, kEFileNotFound};
    if (task.program.empty()) return {TaskStep::Action, kEInvalidArg};
    std::string file;
    if (HResult r = entryFile(task.name, &file)) return {TaskStep::Register, r};
    // The task service takes a program path in double quotes as well (the
    // installer quotes paths with blanks).
    std::string exec;
    if (HResult r = execLine(task.program, &exec)) return {TaskStep::Register, r};
    std::string text = "[Desktop Entry]\nType=Application\n";
    text += "Name=" + desktopString(task.name) + "\n";
    text += "Exec=" + desktopString(exec) + "\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    text += "X-Kelva-Task-Author=" + desktopString(task.author) + "\n";
    text += "X-Kelva-Task-Principal=" + desktopString(task.principalId) + "\n";
    text += std::string("X-Kelva-Task-HighestRunLevel=") + (task.highestRunLevel ? "true" : "false") + "\n";
    text += std::string("X-Kelva-Task-StartWhenAvailable=") + (task.startWhenAvailable ? "true" : "false") + "\n";
    text += "X-Kelva-Task-LogonTrigger=" + desktopString(task.triggerId) + " " + desktopString(task.triggerStart) +
            " " + desktopString(task.triggerEnd) + "\n";
    text += "X-Kelva-Task-ExecAction=" + desktopString(task.program) + "\n";
    return at(TaskStep::Register, write(file, text));
  }

  TaskOutcome removeLogonTask(std::string_view folder, std::string_view name) override {
    if (folder != "\\") return {TaskStep::Connect, kEFileNotFound};
    return at(TaskStep::Remove, remove(name));
  }

  TaskOutcome setRunValue(std::string_view name, std::string_view commandLine) override {
    std::string file;
    if (HResult r = entryFile(name, &file)) return {TaskStep::RunKey, r};
    std::string exec;
    if (HResult r = execLine(commandLine, &exec)) return {TaskStep::RunValue, r};
    std::string text = "[Desktop Entry]\nType=Application\n";
    text += "Name=" + desktopString(name) + "\n";
    text += "Exec=" + desktopString(exec) + "\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    text += "X-Kelva-RunValue=" + desktopString(commandLine) + "\n";
    return at(TaskStep::RunValue, write(file, text));
  }

  TaskOutcome removeRunValue(std::string_view name) override { return at(TaskStep::RunValue, remove(name)); }

 private:
  // The Exec value that starts the program of `commandLine`.
  HResult execLine(std::string_view commandLine, std::string* exec) {
    std::string program;
    if (SysError e = drives_.map(programOf(commandLine), &program)) return fromSysError(e);
    *exec = execArgument(programFile(program));
    return kSOk;
  }

  HResult write(const std::string& file, const std::string& text) {
    if (SysError e = makeDirectories(parentOf(file))) return fromSysError(e);
    return fromSysError(writeFileAtomically(file, text, 0644));
  }

  HResult remove(std::string_view name) {
    std::string file;
    if (HResult r = entryFile(name, &file)) return r;
    if (::unlink(file.c_str()) != 0) {
      return errno == ENOENT || errno == ENOTDIR ? kEFileNotFound : fromSysError(sysErrorFromErrno(errno));
    }
    return kSOk;
  }

  // The entry of `name`; names that would leave the folder are refused.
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

}  // namespace

std::unique_ptr<TaskScheduler> makeTaskScheduler(Environment& env, DriveTable& drives) {
  return std::make_unique<AutostartScheduler>(env, drives);
}

}  // namespace kelva::platform::posix
