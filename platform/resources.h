// The program's own module and its resources, resource-only libraries, and
// the user's default language.
//
// Windows: GetModuleFileNameA, GetFileVersionInfoSizeA / GetFileVersionInfoA /
// VerQueryValueA, FindResourceA / LoadResource / SizeofResource (the program's
// own and those of a library), LoadLibraryExA with LOAD_LIBRARY_AS_DATAFILE /
// FreeLibrary, GetUserDefaultLangID.
// Posix: the same data in the resource container of docs/resources.md: the
// program's is embedded in the executable at build time (ELF section
// ".kelvares"); a resource-only library is a standalone container file.
//
// String tables, menus and icon groups keep their Windows binary layouts on
// both backends and are decoded by platform/resource_formats.h, so a library
// answers alike wherever it was loaded.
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

// One item of a menu resource, as the MENU template describes it.
struct MenuItem {
  // The template's flag bits (MF_GRAYED, MF_CHECKED, MF_POPUP) that callers use.
  static constexpr std::uint16_t kGrayed = 0x0001;
  static constexpr std::uint16_t kChecked = 0x0008;
  static constexpr std::uint16_t kPopup = 0x0010;

  std::uint16_t id = 0;          // command id; 0 for popups and separators
  std::u16string text;           // with its '&' mnemonic markers
  std::uint16_t flags = 0;       // the bits above (and any others of the template)
  bool separator = false;        // MENUITEM SEPARATOR: no id, no text
  std::vector<MenuItem> children;  // the items of a popup

  bool popup() const { return (flags & kPopup) != 0; }
  bool checked() const { return (flags & kChecked) != 0; }
  bool grayed() const { return (flags & kGrayed) != 0; }
};

// A resource-only library loaded from a file (one language's strings and
// menu, or the icons). Freed when the object goes.
class ResourceLibrary {
 public:
  virtual ~ResourceLibrary() = default;
  // The string `id` of the library's string table. False when it has none;
  // an empty string that exists is true with an empty text.
  virtual bool loadString(std::uint32_t id, std::u16string* out) = 0;
  // The menu resource `id`: its top-level items. False when missing or not a
  // plain MENU template.
  virtual bool loadMenu(std::uint32_t id, std::vector<MenuItem>* out) = 0;
  // Whether the icon group `id` exists; when `icoFile` is given, the group
  // with its images laid out as a .ico file (what LoadImage or a posix tray
  // can take). False when the group or one of its images is missing.
  virtual bool loadIconGroup(std::uint32_t id, std::vector<std::uint8_t>* icoFile) = 0;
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
  // The bytes of the running program's own resource of the named custom type
  // `type` (e.g. "BIN", compared without regard to case) and number `id`.
  // False when it has none.
  virtual bool loadProgramResource(std::string_view type, std::uint32_t id,
                                   std::vector<std::uint8_t>* out) = 0;
  // Loads the resource-only library at `path` for reading its resources
  // only (no code runs). nullptr when the file is missing or is no library.
  // Windows keeps the file mapped while the object lives, so the file cannot
  // be rewritten meanwhile (ERROR_USER_MAPPED_FILE); posix reads it whole.
  virtual std::unique_ptr<ResourceLibrary> loadLibrary(std::string_view path) = 0;
};

}  // namespace kelva::platform
