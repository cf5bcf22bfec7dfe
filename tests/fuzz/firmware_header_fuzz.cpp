// The firmware package's "header.txt", through the whole compatibility check
// on the in-memory platform: the input is the header's bytes. Files the
// header names do not exist, so "SIZE: 0" groups pass and the check reaches
// the message, note, launch and space steps.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/settings/settings_store.h"
#include "platform/fake/fake_platform.h"
#include "tests/fuzz/catalogue_fuzz_support.h"
#include "tests/fuzz/fuzz_support.h"
#include "updater/install/firmware_package.h"

namespace {

// No part of a path the check hands on may climb, change drive or root.
bool stepsOnlyDown(std::string_view rest) {
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    if (part.empty() && end != rest.size()) return false;
    if (part == "." || part == ".." || part.find(':') != std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelva;
  using namespace kelva::install;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const FirmwareHeader h = ParseFirmwareHeader(bytes);
  KELVA_FUZZ_CHECK(h.groups.size() <= static_cast<std::size_t>(kMaxFirmwareFiles));
  KELVA_FUZZ_CHECK(h.fault != HeaderFault::None || h.groups.size() == static_cast<std::size_t>(h.fileCount));
  KELVA_FUZZ_CHECK(h.region.size() <= 1);

  // One system for the run; a fresh file system per input.
  static fuzz::FuzzPlatform shared;
  platform::fake::FakeFileSystem files;
  platform::Platform p = shared.platform;
  platform::Platform fp{p.clock, p.codePage, p.debug, p.env, files, p.registry, p.resources, p.shell, p.sync,
                        p.devices, p.os, p.http, p.processes, p.sharedMemory, p.windows, p.tasks, p.signatures};
  static SettingsStore settings(shared.platform.registry, shared.platform.debug);
  fuzz::EchoNet net(files, std::string());
  DeviceState device;
  device.deviceMode = kModeMsc;
  device.identity.drive = "E:\\";
  device.identity.type = "P310";
  device.identity.version = "1.00.03";
  device.identity.region = "E";
  CatalogueResults results;
  FirmwareEntry entry;
  entry.version = h.version;  // let the check go past the version and region
  entry.region = h.region;
  results.records.firmware.push_back(entry);
  InstallState install;
  install.packageWorkFolder = "C:\\Work";
  files.addFile("C:\\Work\\header.txt", bytes);
  std::atomic<int> errorCode{0};
  FirmwarePackage package(fp, net, settings, device, results, install, errorCode);

  const int usable = package.IsFirmwarePackageCompatible(0);
  KELVA_FUZZ_CHECK(usable == 0 || usable == 1);
  if (usable == 1) {
    for (const FirmwareFile& f : install.firmwareFiles) {
      KELVA_FUZZ_CHECK(IsSafePackageName(f.fileName));
      KELVA_FUZZ_CHECK(f.targetPath.compare(0, 3, "E:\\") == 0 && stepsOnlyDown(f.targetPath.substr(3)));
    }
  } else {
    KELVA_FUZZ_CHECK(install.firmwareFiles.empty());
  }
  if (install.launch) KELVA_FUZZ_CHECK(IsSafePackageName(LaunchProgram(install.launchCommand)));
  KELVA_FUZZ_CHECK(results.records.firmware[0].messageText.size() < kFirmwareMessageUnits);
  // Nothing outside the work folder was made or moved.
  std::vector<platform::DirEntry> top;
  KELVA_FUZZ_CHECK(files.listDirectory("C:\\", &top) == platform::kOk && top.size() == 1);
  return 0;
}
