// KelvaUpdater. What runs so far: the build settings are read, the program's
// own version is reported, the settings key is made sure of (as the updater
// does before its first catalogue check) and the settings it starts with are
// traced. The start-up sequence proper grows here.
#include <string>
#include <vector>

#include "common/config/build_settings.h"
#include "common/util/file_util.h"
#include "common/util/trace.h"
#include "platform/entry.h"
#include "updater/device/settings_store.h"

namespace kelva {

int kelvaMain(platform::Platform& p, const std::string& commandLine) {
  static constexpr char kUnit[] = "TrayIcon";
  static constexpr char kFunction[] = "WinMain";
  Trace trace(p.debug);
  std::vector<std::string> problems;
  const BuildSettings build = BuildSettings::load(p.env, &problems);
  for (const std::string& problem : problems) trace.debugTrace("WARNING: build setting %s\n", problem.c_str());

  const ApplicationVersion version(p.resources);
  trace.debugTrace("%s--%s: KelvaUpdater %s, command line '%s', directory server %s\n", kUnit, kFunction,
                   version.GetApplicationVersion().c_str(), commandLine.c_str(), build.directoryServer.c_str());

  SettingsStore store(p.registry, p.debug);
  const std::uint32_t created = store.RegCreateUpdaterKey();
  trace.debugTrace("%s--%s: RegCreateUpdaterKey = %u\n", kUnit, kFunction, static_cast<unsigned>(created));
  trace.debugTrace("%s--%s: CheckForUpdatesAuto= %u, CurrentLanguage= %u, UPDATERPATH= '%s'\n", kUnit, kFunction,
                   static_cast<unsigned>(store.RegGetDWORDValueFromKey(settings::kSettingsKey,
                                                                       settings::kCheckForUpdatesAuto)),
                   static_cast<unsigned>(store.RegGetDWORDValueFromKey(settings::kSettingsKey,
                                                                       settings::kCurrentLanguage)),
                   store.updaterPath().c_str());
  store.RegGetProjectIDKey();
  return 0;
}

}  // namespace kelva
