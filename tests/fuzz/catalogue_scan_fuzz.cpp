// The content list: the input is the list text, walked by the three passes
// of the update selection (with URLs of even length reachable), and by the
// entry index, which must agree with the plain path lookup.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/util/url_value.h"
#include "tests/fuzz/catalogue_fuzz_support.h"
#include "updater/catalogue/content_list.h"
#include "updater/catalogue/update_selection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelva;
  static fuzz::FuzzPlatform* fp = [] {
    auto* made = new fuzz::FuzzPlatform;
    made->fakes.fs.addDirectory("C:/Temp/KelvaUpdater");
    return made;
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);
  Trace trace(fp->null);

  ContentList list(trace, text);
  for (int n = 0; n < 4; ++n) {
    KELVA_FUZZ_CHECK(list.entry(n).record() ==
                     getValueFromUrlPath(trace, text, "/content_" + std::to_string(n), true));
  }

  fuzz::EchoNet net(fp->fakes.fs, "http://pointer.test/smc");
  SettingsStore store(fp->fakes.registry, fp->null);
  DeviceState device;
  device.deviceMode = kModeMsc;
  device.identity.type = "P520";
  device.identity.version = "1.00.03";
  device.identity.region = "E";
  device.identity.capacity = "8";
  CatalogueSessionConfig config;
  config.tempFolder = "C:/Temp/KelvaUpdater/";
  CatalogueSession session(net, store, fp->fakes.registry, fp->fakes.fs, fp->null, device, config,
                           [] { return std::string(32, 'f'); });
  session.restoreLista(text);

  DeviceConfigState deviceConfig;
  for (const char16_t* initial : {u"E", u"U", u"J"}) {
    RegionRecord r;
    r.initial = initial;
    r.firmwareIndex = -1;  // stays so when the firmware pass finds nothing
    deviceConfig.crossRegion.entries.push_back(r);
  }
  CatalogueResults results;
  std::string targetRegion = "E";
  SelectionConfig selectionConfig;
  selectionConfig.tempFolder = config.tempFolder;
  selectionConfig.applicationVersion = "1.602";
  UpdateSelection selection(fp->platform, session, net, store, device, deviceConfig, results, targetRegion,
                            selectionConfig);
  auto done = fp->fakes.sync.createEvent(false, false);
  selection.CheckForAllUpdates(*done);
  KELVA_FUZZ_CHECK(done->wait(0) == platform::WaitStatus::Signaled);

  const ContentRecords& rec = results.records;
  KELVA_FUZZ_CHECK(rec.manuals.size() == static_cast<std::size_t>(rec.manualCount));
  if (results.firmwareAvailable) {
    KELVA_FUZZ_CHECK(static_cast<std::size_t>(results.chosenFirmware) < rec.firmware.size());
  }
  for (const RegionRecord& r : deviceConfig.crossRegion.entries) {
    KELVA_FUZZ_CHECK(r.firmwareIndex == -1 || r.firmwareIndex == 999 ||
                     (r.firmwareIndex >= 0 && static_cast<std::size_t>(r.firmwareIndex) < rec.firmware.size()));
  }
  // The picture's name never leaves the temp folder.
  KELVA_FUZZ_CHECK(rec.deviceImage.find_first_of("/\\:") == std::string::npos);
  return 0;
}
