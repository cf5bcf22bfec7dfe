#include "platform/testsupport/child_process.h"

#include <cstdio>
#include <map>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
extern char** environ;
#endif

namespace kelva::platform::testsupport {

namespace {

std::map<std::string, HelperFunction>& helpers() {
  static std::map<std::string, HelperFunction> table;
  return table;
}

const char kHelperFlag[] = "--kelva-helper=";

}  // namespace

HelperRegistration::HelperRegistration(const char* name, HelperFunction function) {
  helpers()[name] = function;
}

bool runHelperIfRequested(int argc, char** argv, int* exitCode) {
  if (argc < 2) return false;
  const std::string first = argv[1];
  if (first.compare(0, sizeof kHelperFlag - 1, kHelperFlag) != 0) return false;
  const std::string name = first.substr(sizeof kHelperFlag - 1);
  std::vector<std::string> args(argv + 2, argv + argc);
  auto it = helpers().find(name);
  if (it == helpers().end()) {
    std::fprintf(stderr, "unknown helper mode '%s'\n", name.c_str());
    *exitCode = 99;
    return true;
  }
  *exitCode = it->second(args);
  return true;
}

std::unique_ptr<ChildProcess> startHelper(const std::string& name,
                                          const std::vector<std::string>& args) {
  std::vector<std::string> all;
  all.reserve(args.size() + 1);
  all.push_back(kHelperFlag + name);
  all.insert(all.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>(ownProgramPath(), all);
}

int runHelper(const std::string& name, const std::vector<std::string>& args,
              std::uint32_t timeoutMs) {
  auto child = startHelper(name, args);
  if (!child->started()) return -1;
  int code = 0;
  if (!child->wait(timeoutMs, &code)) {
    child->kill();
    return -2;
  }
  return code;
}

#ifdef _WIN32

namespace {

// The quoting that CommandLineToArgvW and the C runtime undo.
std::string quoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

}  // namespace

std::string ownProgramPath() {
  char buffer[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  return std::string(buffer, n < sizeof buffer ? n : 0);
}

struct ChildProcess::Impl {
  HANDLE process = nullptr;
  bool done = false;
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args)
    : impl_(std::make_unique<Impl>()) {
  std::string commandLine = quoteArgument(program);
  for (const auto& a : args) commandLine += " " + quoteArgument(a);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &si, &pi)) {
    std::fprintf(stderr, "CreateProcessA failed: %lu\n", GetLastError());
    return;
  }
  CloseHandle(pi.hThread);
  impl_->process = pi.hProcess;
}

ChildProcess::~ChildProcess() {
  if (impl_->process == nullptr) return;
  if (!impl_->done) {
    TerminateProcess(impl_->process, 1);
    WaitForSingleObject(impl_->process, 5000);
  }
  CloseHandle(impl_->process);
}

bool ChildProcess::started() const { return impl_->process != nullptr; }

bool ChildProcess::wait(std::uint32_t timeoutMs, int* exitCode) {
  if (impl_->process == nullptr) return false;
  if (WaitForSingleObject(impl_->process, timeoutMs) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  if (!GetExitCodeProcess(impl_->process, &code)) return false;
  impl_->done = true;
  *exitCode = static_cast<int>(code);
  return true;
}

void ChildProcess::kill() {
  if (impl_->process == nullptr || impl_->done) return;
  TerminateProcess(impl_->process, 1);
  WaitForSingleObject(impl_->process, 5000);
  impl_->done = true;
}

#else

std::string ownProgramPath() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

struct ChildProcess::Impl {
  pid_t pid = -1;
  bool done = false;
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args)
    : impl_(std::make_unique<Impl>()) {
  std::vector<std::string> all;
  all.push_back(program);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    std::fprintf(stderr, "posix_spawn failed: %d\n", rc);
    return;
  }
  impl_->pid = pid;
}

ChildProcess::~ChildProcess() { kill(); }

bool ChildProcess::started() const { return impl_->pid > 0; }

bool ChildProcess::wait(std::uint32_t timeoutMs, int* exitCode) {
  if (impl_->pid <= 0 || impl_->done) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(impl_->pid, &status, WNOHANG);
    if (r == impl_->pid) {
      impl_->done = true;
      if (WIFEXITED(status)) {
        *exitCode = WEXITSTATUS(status);
      } else {
        *exitCode = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
      }
      return true;
    }
    if (r < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    struct timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

void ChildProcess::kill() {
  if (impl_->pid <= 0 || impl_->done) return;
  ::kill(impl_->pid, SIGKILL);
  int status = 0;
  while (waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  impl_->done = true;
}

#endif

}  // namespace kelva::platform::testsupport
