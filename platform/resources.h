// The program's own module: its path, its version resource, and the version
// resources of other files; the user's default language.
//
// Windows: GetModuleFileNameA, GetFileVersionInfoSizeA / GetFileVersionInfoA /
// VerQueryValueA, GetUserDefaultLangID.
// Posix: the same data in the resource container of docs/resources.md,
// embedded in the executable at build time (ELF section ".kelvares").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelva::platform {

// A loaded version resource, queried like VerQueryValue:
//   "\"                                -> the 52-byte fixed block
//   "\VarFileInfo\Translation"         -> pairs of 16-bit language, code page
//   "\StringFileInfo\040904B0\Name"    -> the text, without terminator
// Sub-block names compare without regard to case.
class VersionResource {
 public:
  virtual ~VersionResource() = default;
  virtual bool query(std::string_view subBlock, std::vector<std::uint8_t>* out) = 0;
};

class Resources {
 public:
  virtual ~Resources() = default;
  // Full path of the running program.
  virtual std::string programPath() = 0;
  // The version resource of a file; nullptr when it has none or cannot be read.
  virtual std::unique_ptr<VersionResource> loadVersion(std::string_view filePath) = 0;
  // The user's default language id (GetUserDefaultLangID; 1033 = English, US).
  virtual std::uint16_t userDefaultLanguage() = 0;
};

}  // namespace kelva::platform
