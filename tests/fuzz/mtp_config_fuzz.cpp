// The MTP configuration: the input is the downloaded file. The first byte
// picks the player's series, region and version.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/fuzz/catalogue_fuzz_support.h"
#include "updater/device/device_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelva;
  static fuzz::FuzzPlatform* fp = [] {
    auto* made = new fuzz::FuzzPlatform;
    made->fakes.fs.addDirectory("C:/Temp/KelvaUpdater");
    return made;
  }();
  if (size == 0) return 0;
  static const char* const kSeries[] = {"P300", "P500", "T900", ""};
  static const char* const kRegions[] = {"E", "U", "J", ""};
  static const char* const kVersions[] = {"1.02.03", "1.01.09", "99999999999.9", ""};
  DeviceState device;
  device.deviceMode = kModeMtpIdentified;
  device.identity.series = kSeries[data[0] % 4];
  device.identity.region = kRegions[(data[0] >> 2) % 4];
  device.identity.version = kVersions[(data[0] >> 4) % 4];

  // The configuration's address has an even length: it answers.
  fuzz::EchoNet net(fp->fakes.fs, std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  DeviceConfigState state;
  DeviceConfiguration config(fp->platform, net, device, state, "http://support.test", "C:/Temp/KelvaUpdater/");
  config.IsMTPModeAllowed();
  fp->fakes.fs.deleteFile("C:/Temp/KelvaUpdater/MTPConfig.xml");
  return 0;
}
