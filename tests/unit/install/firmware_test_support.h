// Shared pieces of the firmware package and installation tests: a player and
// a catalogue entry as detection and the catalogue leave them, and a package
// work folder to put files into.
#pragma once

#include <atomic>
#include <string>

#include "common/settings/settings_store.h"
#include "platform/fake/fake_platform.h"
#include "updater/catalogue/update_selection.h"
#include "updater/device/device_identity.h"
#include "updater/install/firmware_package.h"
#include "updater/install/install_state.h"

namespace kelva::install::testing {

inline constexpr char kWork[] = "C:\\Temp\\KelvaPackage1";
inline constexpr char kAppFolder[] = "C:\\Program Files\\Dorvane\\Kelva Updater\\";
inline constexpr char kPackageFile[] = "C:\\Temp\\pkg.7z";

// A mass-storage player "P310" with firmware 1.00.03 of region E on E:, and
// the catalogue's firmware 1.02.00 for region E chosen.
struct FirmwareWorld {
  FirmwareWorld() : settings(fp.registry, fp.debug) {
    device.deviceMode = kModeMsc;
    device.identity.drive = "E:\\";
    device.identity.type = "P310";
    device.identity.version = "1.00.03";
    device.identity.region = "E";
    FirmwareEntry entry;
    entry.version = "1.02.00";
    entry.region = "E";
    results.records.firmware.push_back(entry);
    results.chosenFirmware = 0;
    install.applicationFolder = kAppFolder;
    install.packageWorkFolder = kWork;
    install.packageFile = kPackageFile;
    fp.fs.addDirectory(kWork);
    fp.fs.addDirectory("E:\\");
    setFreeBytes(1000000);
  }

  void setFreeBytes(std::uint64_t bytes) {
    platform::DiskSpace space;
    space.freeBytesAvailable = bytes;
    space.totalFreeBytes = bytes;
    space.totalBytes = 4000000000ull;
    fp.fs.setDiskSpace("E:\\", space);
  }
  void header(const std::string& text) { fp.fs.addFile(std::string(kWork) + "\\header.txt", text); }
  void unpacked(const std::string& name, const std::string& contents) {
    fp.fs.addFile(std::string(kWork) + "\\" + name, contents);
  }
  FirmwareEntry& entry() { return results.records.firmware[0]; }

  platform::fake::FakePlatform fp;
  SettingsStore settings;
  DeviceState device;
  CatalogueResults results;
  InstallState install;
  std::atomic<int> errorCode{0};
};

}  // namespace kelva::install::testing
