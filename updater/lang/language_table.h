// The language libraries and the language table.
//
// The updater carries seven resource-only libraries as "BIN" resources of its
// own (six languages and the common one with the icons), writes them into its
// installation folder at every start (so a damaged library is repaired by the
// next start), loads the common library and the library of the user's
// language, and copies the texts of kStringIds (string_ids.h) into the
// language table. Every other part reads texts from the table by id.
//
// No globals: start-up owns one LanguageLibraries for the life of the process
// and hands out references to it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings/settings_store.h"
#include "common/util/trace.h"
#include "platform/platform.h"

namespace kelva::lang {

// One row of the known-language list: a library name (the file is the name
// plus ".dll") and the Windows language ids it serves, the first being the
// one used when no id of the list was asked for.
struct KnownLanguage {
  static constexpr std::size_t kMaxName = 27;
  static constexpr std::size_t kMaxIds = 10;
  std::string name;
  std::vector<std::uint16_t> ids;
};

// english, japanese, french, spanish, italian, german, in that order.
std::vector<KnownLanguage> knownLanguages();

class LanguageTable {
 public:
  static constexpr std::size_t kMaxLanguages = 100;

  LanguageTable(platform::Platform& platform, SettingsStore& settings);

  // Stores the default name and reads the installation folder (UPDATERPATH,
  // without a trailing separator) from the settings key. A key that cannot
  // be opened leaves the folder empty, silently.
  void Init(std::string_view defaultName);

  // Finds the library of `languageId` (the first entry that lists it, or
  // the first entry with its first id), releases the loaded library and
  // loads that one. False when its file is missing (the previous library
  // stays) or it cannot be loaded (then none is loaded).
  bool LoadLanguage(std::uint16_t languageId);

  // Copies every string of kStringIds from the loaded library into its
  // slot; a string the library lacks leaves its slot as it was.
  void LoadStrings();

  // Frees the loaded library, if any.
  void ReleaseLibrary();

  // The text of a string id; empty for an id that is not loaded.
  const std::u16string& String(std::uint32_t id) const;

  // The loaded language library (strings and the tray menu), or nullptr.
  platform::ResourceLibrary* library() const { return library_.get(); }
  std::uint16_t currentLanguageId() const { return currentId_; }
  const std::string& currentLanguageName() const { return currentName_; }
  const std::string& defaultLanguageName() const { return defaultName_; }
  const std::string& installFolder() const { return installFolder_; }
  const std::vector<KnownLanguage>& known() const { return known_; }

  // installFolder + "\" + fileName.
  std::string pathOf(std::string_view fileName) const;

 private:
  platform::Platform& p_;
  SettingsStore& settings_;
  Trace trace_;
  std::unique_ptr<platform::ResourceLibrary> library_;
  std::string installFolder_;
  std::uint16_t currentId_ = 0;
  std::string currentName_;
  std::string defaultName_ = "english";
  std::vector<KnownLanguage> known_;
  std::map<std::uint32_t, std::u16string> slots_;
};

// The embedded libraries: resource id of type "BIN" and file name, in the
// order they are written.
struct EmbeddedLibrary {
  std::uint32_t resourceId;
  const char* fileName;
};
inline constexpr EmbeddedLibrary kEmbeddedLibraries[] = {
    {150, "common.dll"},  {137, "english.dll"}, {138, "japanese.dll"}, {155, "french.dll"},
    {156, "spanish.dll"}, {157, "italian.dll"}, {158, "german.dll"},
};

class LanguageLibraries {
 public:
  LanguageLibraries(platform::Platform& platform, SettingsStore& settings);

  // Start-up: writes the seven libraries, loads the common one and the
  // start-up language (the stored "CurrentLanguage" when its low half is not
  // 0, else the system's), loads the strings and stores the id that was
  // loaded. False when start-up must not go on.
  bool ExtractLibraries();

  // The tray's language command: loads the library of `languageId` and its
  // strings and stores the id into "CurrentLanguage" (even when the library
  // is missing: the next start, which rewrites the files, tries it again).
  // When the new library exists but will not load, the previous language is
  // loaded again so that the menu and the strings keep a source. Returns
  // whether the asked language is loaded.
  bool SwitchLanguage(std::uint16_t languageId);

  // The language table, created on first use.
  LanguageTable& table();
  // The common library (the icons), once ExtractLibraries has loaded it.
  platform::ResourceLibrary* commonLibrary() const { return common_.get(); }

 private:
  platform::Platform& p_;
  SettingsStore& settings_;
  Trace trace_;
  std::unique_ptr<LanguageTable> table_;
  std::unique_ptr<platform::ResourceLibrary> common_;
};

}  // namespace kelva::lang
