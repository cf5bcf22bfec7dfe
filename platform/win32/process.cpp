// Processes: CreateProcessA, and the process and main-thread handles it
// gives back. The handles are set once, before the object is handed out, and
// only read afterwards, so every member may run on several threads at once.
#include <vector>

#include "platform/win32/support.h"

namespace kelva::platform::win32 {
namespace {

class Win32Process final : public Process {
 public:
  explicit Win32Process(const PROCESS_INFORMATION& info)
      : process_(info.hProcess), thread_(info.hThread), id_(info.dwProcessId) {}

  std::uint32_t id() const override { return id_; }

  WaitStatus wait(std::uint32_t timeoutMs) override {
    switch (WaitForSingleObject(process_.get(), timeoutMs)) {
      case WAIT_OBJECT_0: return WaitStatus::Signaled;
      case WAIT_TIMEOUT: return WaitStatus::Timeout;
      default: return WaitStatus::Failed;
    }
  }

  bool exitCode(std::uint32_t* code) override {
    DWORD value = 0;
    if (!GetExitCodeProcess(process_.get(), &value)) return false;
    *code = value;
    return true;
  }

  bool mainThreadExitCode(std::uint32_t* code) override {
    DWORD value = 0;
    if (!GetExitCodeThread(thread_.get(), &value)) return false;
    *code = value;
    return true;
  }

  bool terminate(std::uint32_t exitCode) override {
    // Windows refuses to end a process that has ended (access denied), Wine
    // says yes and keeps the old exit code; asking first gives the same
    // answer on both.
    if (WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    return TerminateProcess(process_.get(), exitCode) != FALSE;
  }

 private:
  UniqueHandle process_;
  UniqueHandle thread_;
  std::uint32_t id_;
};

class Win32Processes final : public Processes {
 public:
  std::unique_ptr<Process> start(std::string_view commandLine, SysError* error) override {
    // CreateProcessA may write into the command line, so it gets its own
    // writable, terminated copy.
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info;
    ZeroMemory(&info, sizeof info);
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_DEFAULT_ERROR_MODE, nullptr,
                        nullptr, &startup, &info)) {
      if (error != nullptr) *error = static_cast<SysError>(GetLastError());
      return nullptr;
    }
    if (error != nullptr) *error = kOk;
    return std::make_unique<Win32Process>(info);
  }
};

}  // namespace

std::unique_ptr<Processes> createProcesses() { return std::make_unique<Win32Processes>(); }

}  // namespace kelva::platform::win32
