// Environment: the process's own variables (GetEnvironmentVariableA /
// SetEnvironmentVariableA); Windows compares their names without case.
#include <vector>

#include "platform/win32/support.h"

namespace kelva::platform::win32 {
namespace {

class Win32Environment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) override {
    std::string key(name);
    if (key.empty()) return std::nullopt;
    std::vector<char> buffer(256);
    // The value may change between calls; the loop follows it.
    for (int attempt = 0; attempt < 8; ++attempt) {
      SetLastError(ERROR_SUCCESS);
      DWORD n = GetEnvironmentVariableA(key.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
      if (n == 0) {
        // Zero is both "missing" and "set to the empty text".
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
      }
      if (n < buffer.size()) return std::string(buffer.data(), n);
      buffer.resize(n + 1);  // n is the size needed, terminator included
    }
    return std::nullopt;
  }

  bool set(std::string_view name, std::optional<std::string_view> value) override {
    std::string key(name);
    if (key.empty() || key.find('=') != std::string::npos) return false;
    if (!value) return SetEnvironmentVariableA(key.c_str(), nullptr) != FALSE;
    return SetEnvironmentVariableA(key.c_str(), std::string(*value).c_str()) != FALSE;
  }
};

}  // namespace

std::unique_ptr<Environment> createEnvironment() { return std::make_unique<Win32Environment>(); }

}  // namespace kelva::platform::win32
