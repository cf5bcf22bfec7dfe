// KelvaDispatch. What runs so far: it reads where the updater is installed
// from the settings and reports it. The watch loop and the link grow here.
#include <string>

#include "common/util/trace.h"
#include "platform/entry.h"
#include "updater/device/settings_store.h"

namespace kelva {

int kelvaMain(platform::Platform& p, const std::string&) {
  static constexpr char kTag[] = "KelvaDispatch";
  Trace trace(p.debug);
  SettingsStore store(p.registry, p.debug);
  const std::string path = store.updaterPath();
  const std::string app = store.RegGetStringValueFromKey(settings::kSettingsKey, settings::kUpdaterApp);
  if (path.empty()) {
    trace.debugTrace("%s - %s: Could not find Application Path in registry.\n", kTag, "GetApplicationPathFromReg");
    return 1;
  }
  trace.debugTrace("%s - %s: updater %s\\%s\n", kTag, "GetApplicationPathFromReg", path.c_str(), app.c_str());
  return 0;
}

}  // namespace kelva
