// The Windows backend as one PlatformBackend, plus the small helpers the
// other files of the backend share.
#include <cctype>

#include "platform/win32/support.h"

namespace kelva::platform {
namespace win32 {

std::string nativePath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

bool createDirectories(const std::string& path) {
  std::string native = nativePath(path);
  // Each prefix ending before a separator is tried in turn; the ones that
  // cannot be made ("C:", "\\server", existing folders) fail harmlessly, and
  // the final check tells whether the whole path is a folder now.
  for (std::size_t i = 1; i < native.size(); ++i) {
    if (native[i] == '\\' && native[i - 1] != '\\' && native[i - 1] != ':') {
      CreateDirectoryA(native.substr(0, i).c_str(), nullptr);
    }
  }
  CreateDirectoryA(native.c_str(), nullptr);
  DWORD attributes = GetFileAttributesA(native.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

FARPROC loadedModuleFunction(const char* module, const char* name) {
  HMODULE handle = GetModuleHandleA(module);
  return handle == nullptr ? nullptr : GetProcAddress(handle, name);
}

FARPROC libraryFunction(const char* library, const char* name) {
  // Loaded once and never freed: the functions stay callable until the
  // process ends, and the loader counts a second load of the same library
  // anyway. From the system folder only, never from the program's folder.
  HMODULE handle = GetModuleHandleA(library);
  if (handle == nullptr) {
    char folder[MAX_PATH + 1] = {};
    const UINT n = GetSystemDirectoryA(folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return nullptr;
    std::string path(folder, n);
    if (path.back() != '\\') path += '\\';
    path += library;
    handle = LoadLibraryA(path.c_str());
  }
  return handle == nullptr ? nullptr : GetProcAddress(handle, name);
}

namespace {

class Win32Backend final : public PlatformBackend {
 public:
  Win32Backend()
      : clock_(createClock()),
        codePage_(createCodePage()),
        debug_(createDebugOutput()),
        env_(createEnvironment()),
        fs_(createFileSystem()),
        registry_(createRegistry()),
        resources_(createResources()),
        shell_(createShell()),
        sync_(createSync()),
        devices_(createDevices()),
        os_(createOsInfo()),
        http_(createHttp()),
        processes_(createProcesses()),
        sharedMemory_(createSharedMemories()),
        windows_(createMainWindows()),
        tasks_(createTaskScheduler()),
        signatures_(createProgramSignatures(*debug_)),
        platform_{*clock_, *codePage_,   *debug_,     *env_,          *fs_,      *registry_,
                  *resources_, *shell_, *sync_,      *devices_,     *os_,      *http_,
                  *processes_, *sharedMemory_, *windows_, *tasks_, *signatures_} {}

  Platform& platform() override { return platform_; }

 private:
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

}  // namespace
}  // namespace win32

std::unique_ptr<PlatformBackend> createSystemPlatform() {
  return std::make_unique<win32::Win32Backend>();
}

}  // namespace kelva::platform
