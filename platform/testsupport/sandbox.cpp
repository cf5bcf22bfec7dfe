#include "platform/testsupport/sandbox.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/posix/posix_platform.h"
#endif

namespace kelva::platform::testsupport {

namespace {

constexpr char kTestsKey[] = "Software\\KelvaContractTests";

#ifdef _WIN32
constexpr char kSep = '\\';
unsigned long processId() { return GetCurrentProcessId(); }
#else
constexpr char kSep = '/';
unsigned long processId() { return static_cast<unsigned long>(getpid()); }
#endif

std::string uniqueName() {
  std::random_device device;
  std::mt19937 gen(device() ^ static_cast<unsigned>(
                                  std::chrono::steady_clock::now().time_since_epoch().count()));
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%lu-%08x", processId(), static_cast<unsigned>(gen()));
  return buffer;
}

// Makes a fresh folder below the system's temporary folder.
bool makeTempFolder(const std::string& name, std::string* out) {
#ifdef _WIN32
  char temp[MAX_PATH + 1];
  DWORD n = GetTempPathA(sizeof temp, temp);
  if (n == 0 || n > MAX_PATH) return false;
  std::string path = std::string(temp, n) + "kelva-contract-" + name;
  if (!CreateDirectoryA(path.c_str(), nullptr)) return false;
  *out = path;
  return true;
#else
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                        "/kelva-contract-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return false;
  *out = buffer.data();
  (void)name;
  return true;
#endif
}

std::unique_ptr<PlatformBackend> makeBackend(const std::string& root) {
#ifdef _WIN32
  (void)root;
  return createSystemPlatform();
#else
  posix::PosixOptions options;
  options.root = root;
  return posix::createPosixPlatform(options);
#endif
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

SysError deleteKeyTree(RegistryKey& parent, const std::string& name) {
  std::unique_ptr<RegistryKey> key;
  SysError e = parent.openSubKey(name, RegAccess::ReadWrite, &key);
  if (e == kErrFileNotFound) return kOk;
  if (e != kOk) return e;
  std::string child;
  while (key->enumSubKey(0, &child) == kOk) {
    e = deleteKeyTree(*key, child);
    if (e != kOk) return e;
  }
  key.reset();
  return parent.deleteSubKey(name);
}

SysError deleteFolderTree(FileSystem& fs, const std::string& path) {
  FileInfo info;
  SysError e = fs.getInfo(path, &info);
  if (e == kErrFileNotFound || e == kErrPathNotFound) return kOk;
  if (e != kOk) return e;
  if (!info.isDirectory()) {
    fs.setAttributes(path, 0);
    return fs.deleteFile(path);
  }
  std::vector<DirEntry> entries;
  e = fs.listDirectory(path, &entries);
  if (e != kOk) return e;
  for (const auto& entry : entries) {
    e = deleteFolderTree(fs, path + kSep + entry.name);
    if (e != kOk) return e;
  }
  fs.setAttributes(path, 0);
  return fs.removeDirectory(path);
}

std::unique_ptr<SandboxPlatform> createSandboxPlatform() {
  std::unique_ptr<SandboxPlatform> sandbox(new SandboxPlatform());
  const std::string name = uniqueName();
  if (!makeTempFolder(name, &sandbox->tempFolder_)) {
    std::fprintf(stderr, "sandbox: no temporary folder\n");
    return nullptr;
  }
  sandbox->owner_ = true;
#ifdef _WIN32
  sandbox->scratch_ = sandbox->tempFolder_;
#else
  sandbox->root_ = sandbox->tempFolder_ + "/root";
  sandbox->scratch_ = sandbox->tempFolder_ + "/scratch";
  std::error_code ec;
  std::filesystem::create_directories(sandbox->root_, ec);
  std::filesystem::create_directories(sandbox->scratch_, ec);
  if (ec) {
    std::fprintf(stderr, "sandbox: cannot make %s\n", sandbox->tempFolder_.c_str());
    return nullptr;
  }
#endif
  sandbox->backend_ = makeBackend(sandbox->root_);
  if (!sandbox->backend_) {
    std::fprintf(stderr, "sandbox: no system platform\n");
    return nullptr;
  }
  sandbox->registryBase_ = std::string(kTestsKey) + "\\" + name;
  std::unique_ptr<RegistryKey> base;
  SysError e = sandbox->platform().registry.createKey(sandbox->registryRoot(),
                                                      sandbox->registryBase_, &base, nullptr);
  if (e != kOk) {
    std::fprintf(stderr, "sandbox: cannot create the registry key (%u)\n", e);
    return nullptr;
  }
  return sandbox;
}

std::unique_ptr<SandboxPlatform> attachSandboxPlatform(const std::string& token) {
  const auto parts = split(token, '|');
  if (parts.size() != 3) return nullptr;
  std::unique_ptr<SandboxPlatform> sandbox(new SandboxPlatform());
  sandbox->root_ = parts[0];
  sandbox->registryBase_ = parts[1];
  sandbox->scratch_ = parts[2];
  sandbox->backend_ = makeBackend(sandbox->root_);
  if (!sandbox->backend_) return nullptr;
  return sandbox;
}

std::string SandboxPlatform::token() const { return root_ + "|" + registryBase_ + "|" + scratch_; }

SandboxPlatform::~SandboxPlatform() {
  if (owner_) cleanUp();
}

void SandboxPlatform::cleanUp() {
  if (backend_) {
    Platform& p = backend_->platform();
    std::unique_ptr<RegistryKey> tests;
    if (p.registry.openKey(registryRoot(), kTestsKey, RegAccess::ReadWrite, &tests) == kOk) {
      const std::string leaf = registryBase_.substr(registryBase_.rfind('\\') + 1);
      if (SysError e = deleteKeyTree(*tests, leaf)) {
        std::fprintf(stderr, "sandbox: registry clean-up failed (%u)\n", e);
      }
      tests.reset();
      // Other runs may still be using it; then it stays.
      std::unique_ptr<RegistryKey> software;
      if (p.registry.openKey(registryRoot(), "Software", RegAccess::ReadWrite, &software) == kOk) {
        software->deleteSubKey("KelvaContractTests");
      }
    }
    if (SysError e = deleteFolderTree(p.fs, scratch_)) {
      std::fprintf(stderr, "sandbox: cannot remove %s (%u)\n", scratch_.c_str(), e);
    }
  }
  backend_.reset();
#ifndef _WIN32
  std::error_code ec;
  std::filesystem::remove_all(tempFolder_, ec);
#endif
}

}  // namespace kelva::platform::testsupport
