// Assembles the posix backend.
#include "platform/posix/posix_platform.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/posix/device_table.h"
#include "platform/posix/posix_internal.h"

namespace kelva::platform::posix {

namespace {

class PosixBackend : public PlatformBackend {
 public:
  explicit PosixBackend(const std::string& root)
      : drives_(root),
        clock_(makeClock()),
        codePage_(makeCodePage()),
        debug_(makeDebugOutput()),
        env_(makeEnvironment()),
        fs_(makeFileSystem(drives_)),
        registry_(makeRegistry(root + "/registry")),
        resources_(makeResources(*env_, drives_)),
        shell_(makeShell(*env_, drives_, *debug_)),
        sync_(makeSync(ipcNamePrefix(root))),
        devices_(makeDevices(drives_)),
        os_(makeOsInfo(*env_)),
        http_(makeHttp()),
        processes_(makeProcesses(drives_)),
        sharedMemory_(makeSharedMemories(ipcNamePrefix(root))),
        windows_(makeMainWindows()),
        tasks_(makeTaskScheduler(*env_, drives_)),
        signatures_(makeProgramSignatures(drives_, *debug_)),
        platform_{*clock_, *codePage_,   *debug_,     *env_,          *fs_,      *registry_,
                  *resources_, *shell_, *sync_,      *devices_,     *os_,      *http_,
                  *processes_, *sharedMemory_, *windows_, *tasks_, *signatures_} {}

  Platform& platform() override { return platform_; }

 private:
  DriveTable drives_;
  std::unique_ptr<Clock> clock_;
  std::unique_ptr<CodePage> codePage_;
  std::unique_ptr<DebugOutput> debug_;
  std::unique_ptr<Environment> env_;
  std::unique_ptr<FileSystem> fs_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<Resources> resources_;
  std::unique_ptr<Shell> shell_;
  std::unique_ptr<Sync> sync_;
  std::unique_ptr<Devices> devices_;
  std::unique_ptr<OsInfo> os_;
  std::unique_ptr<Http> http_;
  std::unique_ptr<Processes> processes_;
  std::unique_ptr<SharedMemories> sharedMemory_;
  std::unique_ptr<MainWindows> windows_;
  std::unique_ptr<TaskScheduler> tasks_;
  std::unique_ptr<ProgramSignatures> signatures_;
  Platform platform_;
};

std::string nonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

std::string ipcNamePrefix(const std::string& root) {
  char resolved[PATH_MAX];
  const std::string key = ::realpath(root.c_str(), resolved) != nullptr ? std::string(resolved) : root;
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : key) {
    hash ^= c;
    hash *= 16777619u;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(hash));
  return "/kelva-" + std::to_string(static_cast<unsigned long>(::getuid())) + "-" + text + "-";
}

std::string defaultRoot() {
  std::string root = nonEmptyEnv("KELVA_ROOT");
  if (!root.empty()) return root;
  std::string state = nonEmptyEnv("XDG_STATE_HOME");
  if (state.empty() || state.front() != '/') {
    std::string home = nonEmptyEnv("HOME");
    if (home.empty()) {
      const struct passwd* pw = ::getpwuid(::getuid());
      home = (pw != nullptr && pw->pw_dir != nullptr) ? pw->pw_dir : "/tmp";
    }
    state = home + "/.local/state";
  }
  return state + "/kelva";
}

std::unique_ptr<PlatformBackend> createPosixPlatform(const PosixOptions& options) {
  std::string root = options.root.empty() ? defaultRoot() : options.root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Made here so that the registry, the drive table and drive C: can count
  // on it; a failure shows up at the first call that needs it.
  makeDirectories(root);
  // What killed programs of this user left in the shared-memory folder goes
  // when the next one starts, so it never piles up.
  sweepIpcLeftovers();
  return std::make_unique<PosixBackend>(root);
}

}  // namespace kelva::platform::posix

namespace kelva::platform {

std::unique_ptr<PlatformBackend> createSystemPlatform() { return posix::createPosixPlatform({}); }

}  // namespace kelva::platform
