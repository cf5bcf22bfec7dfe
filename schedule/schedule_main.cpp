// KelvaDispatchSchedule: registers the dispatcher to start at logon ("-i "
// and its path) or removes the registration ("-u ").
#include <string>

#include "platform/entry.h"
#include "schedule/dispatch_schedule.h"

namespace kelva {

int kelvaMain(platform::Platform& p, const std::string& commandLine) {
  return schedule::ScheduleMain(p, commandLine);
}

}  // namespace kelva
