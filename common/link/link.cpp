#include "common/link/link.h"

#include <cstdint>

namespace kelva::link {

bool LinkEvents::create(platform::Sync& sync) {
  exec = sync.createNamedEvent(kExecEventName, false, false, nullptr);
  done = sync.createNamedEvent(kDoneEventName, false, false, nullptr);
  newAppReady = sync.createNamedEvent(kNewAppReadyEventName, false, false, nullptr);
  attached = sync.createNamedEvent(kAttachedEventName, false, false, nullptr);
  if (exec && done && newAppReady && attached) return true;
  release();
  return false;
}

void LinkEvents::release() {
  exec.reset();
  done.reset();
  newAppReady.reset();
  attached.reset();
}

int traceHandle(const platform::Event* event) {
  // Handles are small multiples of four; the object's address, folded into a
  // positive int, serves the same purpose of telling events apart.
  const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(event));
  return static_cast<int>((bits ^ (bits >> 32)) & 0x7FFFFFFFu);
}

}  // namespace kelva::link
