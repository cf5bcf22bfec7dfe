// The posix backend's own entry points (the portable code uses
// createSystemPlatform; tests and tools use these to pick a root).
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace kelva::platform::posix {

struct PosixOptions {
  // The backend's state folder (registry store, drive table, drive folders).
  // Empty: $KELVA_ROOT, else ${XDG_STATE_HOME:-$HOME/.local/state}/kelva.
  std::string root;
};

std::unique_ptr<PlatformBackend> createPosixPlatform(const PosixOptions& options);

// The root a PosixOptions with an empty root resolves to.
std::string defaultRoot();

}  // namespace kelva::platform::posix
