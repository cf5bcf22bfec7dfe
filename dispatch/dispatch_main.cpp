// KelvaDispatch: the background process of the user session that starts and
// ends the updater as players come and go.
#include <string>
#include <vector>

#include "common/config/build_settings.h"
#include "common/util/trace.h"
#include "dispatch/kelva_service.h"
#include "platform/entry.h"

namespace kelva {

int kelvaMain(platform::Platform& p, const std::string&) {
  Trace trace(p.debug);
  std::vector<std::string> problems;
  const BuildSettings build = BuildSettings::load(p.env, &problems);
  for (const std::string& problem : problems) trace.debugTrace("WARNING: build setting %s\n", problem.c_str());
  CKelvaService service(p, build);
  return service.WinMain();
}

}  // namespace kelva
