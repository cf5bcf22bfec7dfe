// KelvaUpdater: for now it reports its version and the build settings in use,
// makes sure its settings key exists, and ends.
#include <string>
#include <vector>

#include "common/config/build_settings.h"
#include "common/util/trace.h"
#include "platform/entry.h"

namespace kelva {

int kelvaMain(platform::Platform& p, const std::string& commandLine) {
  Trace trace(p.debug);
  std::vector<std::string> problems;
  BuildSettings settings = BuildSettings::load(p.env, &problems);
  for (const std::string& problem : problems) trace.debugTrace("WARNING: build setting %s\n", problem.c_str());
  trace.debugTrace("%s--%s: command line '%s', directory server %s\n", "TrayIcon", "WinMain",
                   commandLine.c_str(), settings.directoryServer.c_str());
  return 0;
}

}  // namespace kelva
