// The region configuration: the input is the cached file (UTF-16, any byte
// count). The first byte picks the player's region and the language; a
// previous cross-region list is in place, as after a language switch.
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
  static const char* const kRegions[] = {"E", "U", "J", "K", "", "EU"};
  static const int kLanguages[] = {1033, 1031, 1036, 0};
  DeviceState device;
  device.identity.series = "P500";
  device.identity.controller = 1;
  device.identity.region = kRegions[data[0] % 6];
  const int language = kLanguages[(data[0] >> 3) % 4];

  fuzz::EchoNet net(fp->fakes.fs, std::string());  // the cached file is all there is
  DeviceConfigState state;
  for (int k = 0; k < (data[0] >> 5); ++k) {
    RegionRecord r;
    r.initial = u"E";
    r.firmwareIndex = k;
    state.crossRegion.entries.push_back(r);
  }
  // The last entry: a shorter new list no longer reaches it.
  state.crossRegion.chosen = (data[0] >> 5) > 0 ? (data[0] >> 5) - 1 : 0;
  DeviceConfiguration config(fp->platform, net, device, state, "http://support.test", "C:/Temp/KelvaUpdater/");
  fp->fakes.fs.addFile(config.RegionConfigPath(),
                       std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  const bool choice = config.GetRegionConfig(language);

  const CrossRegionList& list = state.crossRegion;
  if (!list.entries.empty()) {
    KELVA_FUZZ_CHECK(list.chosen >= 0 && static_cast<std::size_t>(list.chosen) < list.entries.size());
  }
  if (choice) {
    KELVA_FUZZ_CHECK(list.entries.size() >= 2);
    for (const RegionRecord& r : list.entries) {
      KELVA_FUZZ_CHECK(r.initial.size() <= 1);
      KELVA_FUZZ_CHECK(r.name.size() < kRegionNameUnits);
    }
  }
  config.RemoveRegionConfigFile();
  return 0;
}
