// KelvaDispatch: for now it starts, reports itself and ends.
#include <string>

#include "common/util/trace.h"
#include "platform/entry.h"

namespace kelva {

int kelvaMain(platform::Platform& p, const std::string&) {
  Trace trace(p.debug);
  trace.debugTrace("%s : started.\n", "KelvaDispatch");
  return 0;
}

}  // namespace kelva
