// The operating-system version.
//
// Windows: GetVersionExA.
// Posix: the version is NT (platform id 2) 6.0 unless KELVA_OS_VERSION names
// another ("nt:5.1", "9x:4.10", "other:1.0", see docs/platform.md).
// May be called from any thread.
#pragma once

#include <cstdint>

namespace kelva::platform {

// Platform ids (the VER_PLATFORM_* numbers).
inline constexpr std::uint32_t kPlatformWin32s = 0;
inline constexpr std::uint32_t kPlatformWindows9x = 1;
inline constexpr std::uint32_t kPlatformNt = 2;

struct OsVersion {
  std::uint32_t platformId = 0;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
};

class OsInfo {
 public:
  virtual ~OsInfo() = default;
  // False when the system does not tell (*out untouched).
  virtual bool version(OsVersion* out) = 0;
};

}  // namespace kelva::platform
