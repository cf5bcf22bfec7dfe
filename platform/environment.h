// Process environment variables.
//
// Names compare without regard to case, as on Windows ("temp" finds TEMP).
// The posix backend supplies the Windows variables that a Linux session lacks
// (TEMP, TMP, SystemDrive, ...): see docs/platform.md.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelva::platform {

class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(std::string_view name) = 0;
  // Sets (or with nullopt removes) a variable of this process.
  virtual bool set(std::string_view name, std::optional<std::string_view> value) = 0;
};

}  // namespace kelva::platform
