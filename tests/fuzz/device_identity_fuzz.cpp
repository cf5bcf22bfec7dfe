// Fuzz target: the player's identity from untrusted input, the way detection
// meets it: a device instance path in the enumeration key and a version file
// on the player's drive.
//
// Input: byte 0 chooses the version file (its low 3 bits: one of the five
// candidate files; bit 3: an R700 player), the text up to the first line feed
// is the instance path, the rest is the version file.
#include <cctype>
#include <cstdint>
#include <string>

#include "platform/fake/fake_platform.h"
#include "platform/text_case.h"
#include "tests/fuzz/fuzz_support.h"
#include "updater/device/device_detection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelva;
  if (size < 1) return 0;
  const std::uint8_t selector = data[0];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nl = rest.find('\n');
  const std::string instancePath = nl == std::string::npos ? rest : rest.substr(0, nl);
  const std::string fileText = nl == std::string::npos ? std::string() : rest.substr(nl + 1);

  platform::fake::FakePlatform fake;
  {
    std::unique_ptr<platform::RegistryKey> key;
    bool created = false;
    fake.registry.createKey(platform::RegRoot::LocalMachine, enumkeys::kDiskEnum, &key, &created);
    key->setValue("0", platform::kRegSz, instancePath.c_str(), instancePath.size() + 1);
    const std::uint32_t one = 1;
    key->setValue("Count", platform::kRegDword, &one, 4);
  }
  // The player's disk and volume, so that the volume-based lookup finds E:.
  std::string instanceId = instancePath.substr(instancePath.rfind('\\') == std::string::npos
                                                   ? 0
                                                   : instancePath.rfind('\\') + 1);
  instanceId = platform::lowerAscii(instanceId);
  fake.devices.disks.push_back({"\\\\?\\usbstor#" + instanceId, 1, ""});
  fake.devices.children[1] = 2;
  fake.devices.volumes.push_back({"\\\\?\\storage#volume#2", 2, ""});
  fake.devices.volumeNames["\\\\?\\storage#volume#2\\"] = "\\\\?\\Volume{2}\\";
  fake.devices.volumeNames["E:\\"] = "\\\\?\\Volume{2}\\";
  fake.devices.addDrive('E', platform::kDriveRemovable);
  static const char* const files[] = {"SYS_CONF.DNC", "version.dvn", "CONFIG\\CONFIG.TCC", "VERSION.TXT",
                                      "SUB\\version.dvn"};
  fake.fs.addFile(std::string("E:\\") + files[(selector & 7) % 5], fileText);

  SettingsStore settings(fake.registry, fake.debug);
  DeviceState state;
  MscIdentification msc(fake.platform(), settings, state);
  MtpIdentificationUnavailable mtp(fake.debug);
  DeviceDetection detection(fake.platform(), settings, state, msc, mtp, "4B45");
  if (selector & 8) state.identity.series = "R700";
  const int mode = detection.CheckDeviceInfo();
  KELVA_FUZZ_CHECK(mode == kModeMsc || mode == kModeUnknownModel || mode == kModeNoPlayer);
  KELVA_FUZZ_CHECK(state.identity.region.size() <= 1);
  KELVA_FUZZ_CHECK(state.identity.controller >= 0 && state.identity.controller <= 9);
  fake.debug.clear();
  return 0;
}
