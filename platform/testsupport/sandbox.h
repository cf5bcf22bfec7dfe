// A system platform for tests that must touch the real system, confined to
// a scratch area of its own.
//
// Posix: the posix backend on a fresh temporary root folder, so its registry
// store and drive table are private to the sandbox.
// Windows: the real backend; registry tests keep below a unique key
// (HKLM\Software\KelvaContractTests\<pid>-<random>), which the sandbox removes
// with everything under it when it is destroyed.
// Both: a fresh scratch folder for files, removed at the end.
//
// A child process reaches the same sandbox through token(): attach to it with
// attachSandboxPlatform; an attached sandbox leaves the clean-up to its owner.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace kelva::platform::testsupport {

class SandboxPlatform : public PlatformBackend {
 public:
  Platform& platform() override { return backend_->platform(); }

  RegRoot registryRoot() const { return RegRoot::LocalMachine; }
  // The key below registryRoot() that tests use as their base ("Software\...").
  const std::string& registryBase() const { return registryBase_; }
  // A fresh folder, as this system names it (no trailing separator).
  const std::string& scratchFolder() const { return scratch_; }
  // Posix: the backend's root folder; Windows: empty.
  const std::string& posixRoot() const { return root_; }
  // One command-line argument that names this sandbox to a child process.
  std::string token() const;

  ~SandboxPlatform() override;

 private:
  friend std::unique_ptr<SandboxPlatform> createSandboxPlatform();
  friend std::unique_ptr<SandboxPlatform> attachSandboxPlatform(const std::string& token);
  SandboxPlatform() = default;
  void cleanUp();

  std::unique_ptr<PlatformBackend> backend_;
  std::string registryBase_;
  std::string scratch_;
  std::string root_;
  std::string tempFolder_;  // everything the sandbox made on disk, below this
  bool owner_ = false;
};

// nullptr (with a line on stderr) when the scratch area cannot be made.
std::unique_ptr<SandboxPlatform> createSandboxPlatform();
std::unique_ptr<SandboxPlatform> attachSandboxPlatform(const std::string& token);

// Removes a key with all its sub-keys and values (depth first, through the
// seam). kOk also when it was not there.
SysError deleteKeyTree(RegistryKey& parent, const std::string& name);
// Removes a folder with everything in it (clearing read-only bits), through
// the seam. kOk also when it was not there.
SysError deleteFolderTree(FileSystem& fs, const std::string& path);

}  // namespace kelva::platform::testsupport
