// What every contract suite runs against: the fake of an interface and the
// system backend of this build (posix natively, win32 in the Windows build),
// so the fakes cannot drift from the real thing.
//
// Each test gets a fresh backend. The system one is a sandbox: its registry
// work stays below registryBase and its files in scratch, both removed after
// the test. Behaviour that legitimately differs between backends is asked of
// ContractEnv explicitly (isFake, isPosix, isWin32), never guessed.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/fake/fake_platform.h"
#include "platform/platform.h"
#include "platform/testsupport/sandbox.h"

namespace kelva::contract {

enum class Backend { Fake, System };

class ContractEnv {
 public:
  static std::unique_ptr<ContractEnv> make(Backend backend);

  platform::Platform& p() { return *platform_; }
  Backend backend() const { return backend_; }
  bool isFake() const { return backend_ == Backend::Fake; }
  bool isSystem() const { return backend_ == Backend::System; }
  // The system backend of this build.
  bool isPosix() const;
  bool isWin32() const;

  platform::RegRoot registryRoot() const { return platform::RegRoot::LocalMachine; }
  const std::string& registryBase() const { return registryBase_; }
  const std::string& scratch() const { return scratch_; }
  // scratch + separator + `relative` (whose own separators are kept as given).
  std::string path(std::string_view relative) const;
  // The folder separator the backend's own paths use.
  char separator() const;
  // The win32 backend running under Wine, which lacks a few Windows features
  // (tests name each one where they make room for it).
  bool underWine();

  platform::fake::FakePlatform* fake() { return fake_.get(); }
  platform::testsupport::SandboxPlatform* sandbox() { return sandbox_.get(); }

 private:
  Backend backend_ = Backend::Fake;
  std::unique_ptr<platform::fake::FakePlatform> fake_;
  std::unique_ptr<platform::testsupport::SandboxPlatform> sandbox_;
  platform::Platform* platform_ = nullptr;
  std::string registryBase_;
  std::string scratch_;
};

std::string backendName(const testing::TestParamInfo<Backend>& info);

// Base fixture of the suites: env() is ready in every test body.
class ContractTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override;
  ContractEnv& env() { return *env_; }
  platform::Platform& p() { return env_->p(); }
  bool ready() const { return env_ != nullptr; }

 private:
  std::unique_ptr<ContractEnv> env_;
};

// The backends a suite runs on.
testing::internal::ParamGenerator<Backend> contractBackends();

#define KELVA_CONTRACT_SUITE(Suite) \
  INSTANTIATE_TEST_SUITE_P(, Suite, ::kelva::contract::contractBackends(), ::kelva::contract::backendName)

// Polls `done` every 10 ms of real time until it holds or `timeoutMs` passes.
bool waitFor(const std::function<bool()>& done, int timeoutMs);

// Writes the program's own "BIN" resource `id` to `path` and loads it from
// there as a resource library, the way the updater does at start; nullptr
// (with a test failure) when any step fails.
std::unique_ptr<platform::ResourceLibrary> extractProgramLibrary(platform::Platform& p, std::uint32_t id,
                                                                 const std::string& path);

}  // namespace kelva::contract
