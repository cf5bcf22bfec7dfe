#include "contract_env.h"

#include <chrono>
#include <thread>
#include <vector>

namespace kelva::contract {

using platform::fake::FakePlatform;

std::unique_ptr<ContractEnv> ContractEnv::make(Backend backend) {
  auto env = std::make_unique<ContractEnv>();
  env->backend_ = backend;
  if (backend == Backend::Fake) {
    env->fake_ = std::make_unique<FakePlatform>();
    env->scratch_ = "C:\\Scratch";
    env->registryBase_ = "Software\\KelvaContractTests\\fake";
    env->fake_->fs.addDirectory(env->scratch_);
    std::unique_ptr<platform::RegistryKey> key;
    env->fake_->registry.createKey(env->registryRoot(), env->registryBase_, &key, nullptr);
    env->platform_ = &env->fake_->platform();
  } else {
    env->sandbox_ = platform::testsupport::createSandboxPlatform();
    if (!env->sandbox_) return nullptr;
    env->scratch_ = env->sandbox_->scratchFolder();
    env->registryBase_ = env->sandbox_->registryBase();
    env->platform_ = &env->sandbox_->platform();
  }
  return env;
}

bool ContractEnv::isPosix() const {
#ifdef _WIN32
  return false;
#else
  return isSystem();
#endif
}

bool ContractEnv::isWin32() const {
#ifdef _WIN32
  return isSystem();
#else
  return false;
#endif
}

bool ContractEnv::underWine() {
  if (!isWin32()) return false;
  std::unique_ptr<platform::RegistryKey> key;
  return p().registry.openKey(platform::RegRoot::LocalMachine, "Software\\Wine", platform::RegAccess::Read,
                              &key) == platform::kOk;
}

char ContractEnv::separator() const { return isPosix() ? '/' : '\\'; }

std::string ContractEnv::path(std::string_view relative) const {
  return scratch_ + separator() + std::string(relative);
}

std::string backendName(const testing::TestParamInfo<Backend>& info) {
  if (info.param == Backend::Fake) return "Fake";
#ifdef _WIN32
  return "Win32";
#else
  return "Posix";
#endif
}

void ContractTest::SetUp() {
  env_ = ContractEnv::make(GetParam());
  ASSERT_NE(env_, nullptr) << "no backend to test";
}

testing::internal::ParamGenerator<Backend> contractBackends() {
  return testing::Values(Backend::Fake, Backend::System);
}

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::unique_ptr<platform::ResourceLibrary> extractProgramLibrary(platform::Platform& p, std::uint32_t id,
                                                                 const std::string& path) {
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(p.resources.loadProgramResource("BIN", id, &bytes));
  std::unique_ptr<platform::File> f;
  EXPECT_EQ(p.fs.open(path, platform::FileAccess::Write, platform::FileDisposition::CreateAlways, {}, &f),
            platform::kOk);
  if (f == nullptr) return nullptr;
  std::size_t n = 0;
  EXPECT_EQ(f->write(bytes.data(), bytes.size(), &n), platform::kOk);
  EXPECT_EQ(f->close(), platform::kOk);
  return p.resources.loadLibrary(path);
}

}  // namespace kelva::contract
