// The language table and the start-up of the language libraries.
#include "updater/lang/language_table.h"

#include "updater/lang/string_ids.h"

namespace kelva::lang {

namespace {

constexpr char kLanguageTag[] = "Language";
constexpr char kTrayIconTag[] = "TrayIcon";
// Its presence decides whether start-up goes on; it is one of the embedded files written at each
// start.
constexpr char kCommonLibrary[] = "common.dll";
constexpr char kProgramResourceType[] = "BIN";

// CreateAlways replaces any existing file, and an empty byte vector leaves an empty file. The file
// is closed even after a failed write, and either failure gives false.
bool writeWhole(platform::FileSystem& fs, const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::unique_ptr<platform::File> file;
  if (fs.open(path, platform::FileAccess::Write, platform::FileDisposition::CreateAlways, {}, &file) !=
      platform::kOk)
    return false;
  std::size_t written = 0;
  const bool ok = bytes.empty() || (file->write(bytes.data(), bytes.size(), &written) == platform::kOk &&
                                    written == bytes.size());
  return file->close() == platform::kOk && ok;
}

bool isFile(platform::FileSystem& fs, const std::string& path) {
  platform::FileInfo info;
  // A folder with the library's name does not count as its file.
  return fs.getInfo(path, &info) == platform::kOk && !info.isDirectory();
}

}  // namespace

std::vector<KnownLanguage> knownLanguages() {
  // The first id of each row is the one used when a lookup falls back; english comes first, so an
  // unlisted id loads english with 1033.
  return {
      {"english", {1033}},
      {"japanese", {1041}},
      {"french", {1036, 2060, 3084, 4108}},
      {"spanish", {3082, 1034, 2058}},
      {"italian", {1040, 2064}},
      {"german", {1031, 2055, 3079}},
  };
}

// --- LanguageTable -----------------------------------------------------------

LanguageTable::LanguageTable(platform::Platform& platform, SettingsStore& settings)
    : p_(platform), settings_(settings), trace_(platform.debug) {
  for (KnownLanguage& language : knownLanguages()) {
    // Stops at kMaxLanguages rows; any rows past that are dropped.
    if (known_.size() >= kMaxLanguages) break;
    // A row whose name is longer than 27 characters or that has more than 10 ids is skipped whole,
    // not truncated.
    if (language.name.size() > KnownLanguage::kMaxName || language.ids.size() > KnownLanguage::kMaxIds) continue;
    known_.push_back(std::move(language));
  }
}

void LanguageTable::Init(std::string_view defaultName) {
  defaultName_ = std::string(defaultName);
  std::unique_ptr<platform::RegistryKey> key;
  if (p_.registry.openKey(platform::RegRoot::LocalMachine, settings::kSettingsKey, platform::RegAccess::Read,
                          &key) != platform::kOk)
    return;
  std::string folder = settings_.RegQuerySZ(*key, settings::kUpdaterPath);
  // A single blank is how an installer leaves the value "unset".
  if (folder.empty() || folder == " ") {
    trace_.debugTrace("%s - %s: Could not find Application Path in registry.\n", kLanguageTag, "Init");
    folder.clear();
  }
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  installFolder_ = folder;
}

std::string LanguageTable::pathOf(std::string_view fileName) const {
  return installFolder_ + "\\" + std::string(fileName);
}

bool LanguageTable::LoadLanguage(std::uint16_t languageId) {
  trace_.debugTrace("%s - LoadLanguage: language ID=%d.\n", kLanguageTag, languageId);
  const KnownLanguage* chosen = nullptr;
  std::uint16_t chosenId = 0;
  for (const KnownLanguage& language : known_) {
    for (std::uint16_t id : language.ids) {
      // The first row listing the id wins, and the id asked for is kept: 2058 gives spanish with
      // id 2058, not 3082.
      if (id == languageId) {
        chosen = &language;
        chosenId = id;
        break;
      }
    }
    if (chosen != nullptr) break;
  }
  if (chosen == nullptr) {
    // Unlisted ids fall back to the first row; with no rows, or a first row without ids, there is
    // nothing to load.
    if (known_.empty() || known_.front().ids.empty()) return false;
    chosen = &known_.front();
    chosenId = chosen->ids.front();
  }
  const std::string path = pathOf(chosen->name + ".dll");
  // Checked before releasing, so a missing file leaves the previous library and its id in place.
  if (!isFile(p_.fs, path)) {
    trace_.debugTrace("%s - LoadLanguage: File does not exist=%s.\n", kLanguageTag, path.c_str());
    return false;
  }
  // From here a failure leaves no library loaded, while currentName_ and currentId_ keep their old
  // values.
  ReleaseLibrary();
  library_ = p_.resources.loadLibrary(path);
  if (library_ == nullptr) {
    trace_.debugTrace("%s - LoadLanguage: Failed to load library.\n", kLanguageTag);
    return false;
  }
  currentName_ = chosen->name;
  currentId_ = chosenId;
  return true;
}

void LanguageTable::LoadStrings() {
  if (library_ == nullptr) return;
  for (std::uint16_t id : kStringIds) {
    std::u16string text;
    // Slots are only overwritten, never cleared: after a switch, a string the new library lacks
    // keeps the old language's text.
    if (library_->loadString(id, &text)) slots_[id] = std::move(text);
  }
}

void LanguageTable::ReleaseLibrary() { library_.reset(); }

const std::u16string& LanguageTable::String(std::uint32_t id) const {
  // A function-local static, so the returned reference stays valid after the call.
  static const std::u16string kNone;
  auto it = slots_.find(id);
  return it == slots_.end() ? kNone : it->second;
}

// --- LanguageLibraries -------------------------------------------------------

LanguageLibraries::LanguageLibraries(platform::Platform& platform, SettingsStore& settings)
    : p_(platform), settings_(settings), trace_(platform.debug) {}

LanguageTable& LanguageLibraries::table() {
  // Created on the first call, whether that comes from ExtractLibraries, SwitchLanguage or another
  // user.
  if (table_ == nullptr) table_ = std::make_unique<LanguageTable>(p_, settings_);
  return *table_;
}

bool LanguageLibraries::ExtractLibraries() {
  LanguageTable& languages = table();
  languages.Init("english");

  // Always rewritten: a damaged or missing library is repaired by the next start.
  for (const EmbeddedLibrary& embedded : kEmbeddedLibraries) {
    std::vector<std::uint8_t> bytes;
    // A resource that cannot be loaded is skipped, and the write result is ignored; only
    // common.dll's presence is checked afterwards.
    if (!p_.resources.loadProgramResource(kProgramResourceType, embedded.resourceId, &bytes)) continue;
    writeWhole(p_.fs, languages.pathOf(embedded.fileName), bytes);
  }

  const std::string commonPath = languages.pathOf(kCommonLibrary);
  if (!isFile(p_.fs, commonPath)) {
    trace_.debugTrace("%s - %s: Common.dll does not exist.\n", kTrayIconTag, "ExtractLibraries");
    return false;
  }
  // Without its icons the tray cannot be shown: that is a failed start too.
  common_ = p_.resources.loadLibrary(commonPath);
  if (common_ == nullptr) return false;

  std::uint16_t languageId = p_.resources.userDefaultLanguage();
  const std::uint32_t stored = settings_.RegGetDWORDValueFromKey(settings::kSettingsKey, settings::kCurrentLanguage);
  // Only the low 16 bits are the id: a stored 0x00000C0A selects 3082, while a stored value with a
  // zero low half keeps the system's id.
  if ((stored & 0xFFFF) != 0) languageId = static_cast<std::uint16_t>(stored & 0xFFFF);

  if (!languages.LoadLanguage(languageId)) {
    trace_.debugTrace("%s - %s: Unable to load system language.\n", kTrayIconTag, "ExtractLibraries");
    return false;
  }
  trace_.debugTrace("%s - %s: Loading language.\n", kTrayIconTag, "ExtractLibraries");
  languages.LoadStrings();
  // Stores the id actually loaded, which may be the fallback 1033 rather than the id asked for.
  settings_.RegSetDWORDKeyWithValue(settings::kCurrentLanguage, languages.currentLanguageId());
  return true;
}

bool LanguageLibraries::SwitchLanguage(std::uint16_t languageId) {
  LanguageTable& languages = table();
  const std::uint16_t previous = languages.currentLanguageId();
  const bool loaded = languages.LoadLanguage(languageId);
  // A missing file leaves the old library loaded, so only a load failure after the release reaches
  // here; previous is 0 when no language was ever loaded.
  if (!loaded && languages.library() == nullptr && previous != 0) {
    // The new library was there but would not load, after the old one was
    // released: take the old one back rather than leave the menu without a
    // source.
    languages.LoadLanguage(previous);
  }
  // Refreshes the slots from whichever library is loaded now; with none loaded, it returns without
  // change.
  languages.LoadStrings();
  settings_.RegSetDWORDKeyWithValue(settings::kCurrentLanguage, languageId);
  return loaded;
}

}  // namespace kelva::lang
