// The settings store: the one registry key that holds every persistent setting
// of the updater and the dispatcher, the names of its values, and the access
// operations the other units use.
//
// Everything lives under HKEY_LOCAL_MACHINE\Software\Dorvane\Kelva Updater;
// nothing is kept under the current user and there is no settings file.
// Every operation opens and closes the key itself (no key stays open, no lock
// is taken), never shows a message and reports failure by its result, so the
// object may be used from the start-up thread and the user-interface thread
// alike. Missing values give the defaults listed with their names below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/util/trace.h"
#include "platform/registry.h"

namespace kelva {

namespace settings {

// The settings key below HKEY_LOCAL_MACHINE, and its parts for creating it.
// Created by SettingsStore::RegCreateUpdaterKey when the updater decides what
// to do first; the installer normally creates it before.
inline constexpr char kSettingsKey[] = "Software\\Dorvane\\Kelva Updater";
inline constexpr char kSoftwareKey[] = "SOFTWARE";
inline constexpr char kMakerKey[] = "Dorvane";
inline constexpr char kUpdaterKey[] = "Kelva Updater";

// The media converter's own key (written by the converter's installer); the
// update selection reads its string value kConverterVersion.
inline constexpr char kMediaConverterKey[] = "Software\\Dorvane\\Kelva Media Converter";
inline constexpr char kConverterVersion[] = "Version";

// --- Values in the settings key ---

// String. Folder of the installed updater, without trailing separator.
// Written by the installer; read by the dispatcher (to start the updater), the
// language loader and the download destination. Empty or a single blank
// counts as missing (SettingsStore::updaterPath); the download destination
// then falls back to kDefaultUpdaterPath.
inline constexpr char kUpdaterPath[] = "UPDATERPATH";
inline constexpr char kDefaultUpdaterPath[] = "C:\\Program Files\\Dorvane\\Kelva Updater";

// String. File name of the updater program inside UPDATERPATH.
// Written by the installer; read by the dispatcher.
inline constexpr char kUpdaterApp[] = "UPDATERAPP";

// DWORD, missing = 0. 1: automatic update check on, 0: off.
// Written by the tray menu; read at start-up and by the tray menu.
inline constexpr char kCheckForUpdatesAuto[] = "CheckForUpdatesAuto";

// DWORD, missing = 0 (use the system's default language). Windows language id
// of the user-interface language. Written at start-up and by the language
// menu; read at start-up.
inline constexpr char kCurrentLanguage[] = "CurrentLanguage";

// String, missing = empty (the catalogue query then uses "KELVA"). Written
// outside this system; read by the catalogue query (RegGetProjectIDKey).
inline constexpr char kProjectId[] = "PROJECTID";

// String, missing = empty. Drive text of a simulated player (a developer
// setting written by hand); read by the drive search.
inline constexpr char kSimulatorPath[] = "SIMULATORPATH";

// DWORD. Version number (points removed) of the media converter the updater
// installed last. Written by the converter installation; read by nothing here.
inline constexpr char kInstalledConverterVersion[] = "Version";

// Per-installation GUIDs of the catalogue protocol, one set per player type
// and controller digit: "<type><digit>count" (DWORD, missing = 0) and
// "<type><digit>GUID<n>" (string, n = 1 ... count). Written by
// SaveGUIDInRegistry, read by FindGUIDInRegistry.
std::string guidCountValueName(std::string_view type, std::string_view controllerDigit);
std::string guidValueName(std::string_view type, std::string_view controllerDigit, unsigned n);

// Strings describing work that is pending across the updater's
// self-replacement. Written by SavePendingUpdates just before the hand-over to
// the dispatcher; read back by RestorePendingUpdates in the new updater; all
// of them deleted afterwards, or at once when saving fails (ClearPendingUpdates).
inline constexpr char kListaPath[] = "Lista_Path";          // temp copy of the content list
inline constexpr char kCrossRegion[] = "CrossRegion";       // region the firmware was chosen for
inline constexpr char kDeviceImage[] = "Device_Image";      // local picture of the player
inline constexpr char kUmName[] = "UM_Name";                // pending user manual ...
inline constexpr char kUmPath[] = "UM_Path";
inline constexpr char kUmLanguage[] = "UM_Language";
inline constexpr char kUmVersion[] = "UM_Version";
inline constexpr char kSmcName[] = "SMC_Name";              // pending media converter ...
inline constexpr char kSmcPath[] = "SMC_Path";
inline constexpr char kSmcVersion[] = "SMC_Version";
inline constexpr char kFirmwareDownload[] = "FirmwareDownload";  // package work folder
inline constexpr char kFirmwareSize[] = "FirmwareSize";
inline constexpr char kFirmwareDate[] = "FirmwareDate";

inline constexpr const char* kPendingValues[] = {
    kListaPath, kCrossRegion, kDeviceImage, kUmName,    kUmPath,           kUmLanguage,   kUmVersion,
    kSmcName,   kSmcPath,     kSmcVersion,  kFirmwareDownload, kFirmwareSize, kFirmwareDate,
};

}  // namespace settings

class SettingsStore {
 public:
  // Result codes of the write and create operations.
  static constexpr std::uint32_t kKeyUnavailable = 1812;  // key cannot be opened
  static constexpr std::uint32_t kCannotCreate = 1011;    // a key cannot be created
  static constexpr std::uint32_t kCannotWrite = 1013;     // a DWORD write failed

  SettingsStore(platform::Registry& registry, platform::DebugOutput& debug);

  // The string value `name` of an open key, as read into a 1024-byte buffer:
  // empty when it is missing, longer than the buffer, or cannot be read.
  std::string RegQuerySZ(platform::RegistryKey& key, std::string_view name);
  // The DWORD value `name` of an open key; 0 when missing or unreadable.
  std::uint32_t RegQueryDWORD(platform::RegistryKey& key, std::string_view name);

  // The value `name` of HKEY_LOCAL_MACHINE\<keyPath> taken as text whatever its
  // type; empty when the key or the value is missing.
  std::string RegGetStringValueFromKey(std::string_view keyPath, std::string_view name);
  // The DWORD `name` of HKEY_LOCAL_MACHINE\<keyPath>: 0 when the value is
  // missing, kKeyUnavailable (1812) when the key cannot be opened. Callers get
  // 1812 as the value; that is how the rest of the system has always read it.
  std::uint32_t RegGetDWORDValueFromKey(std::string_view keyPath, std::string_view name);

  // Writes to the settings key. Strings are stored with their terminating zero.
  // 0 on success, 1 on any failure.
  int RegSetStringKeyWithValue(std::string_view name, std::string_view text);
  // Deletes a value of the settings key: 0 on success, 1 on failure.
  int RegRemoveStringKey(std::string_view name);
  // 0 on success, kKeyUnavailable when the key cannot be opened for writing,
  // kCannotWrite when the write fails.
  std::uint32_t RegSetDWORDKeyWithValue(std::string_view name, std::uint32_t value);

  // The "PROJECTID" text of the settings key, or empty.
  std::string RegGetProjectIDKey();

  // Makes sure the settings key exists: 0 when it exists or was created,
  // kKeyUnavailable when "SOFTWARE" cannot be opened, kCannotCreate when the
  // maker's key or the settings key cannot be created.
  std::uint32_t RegCreateUpdaterKey();

  // "UPDATERPATH", with an empty or single-blank value reported as empty.
  std::string updaterPath();

 private:
  platform::Registry& registry_;
  Trace trace_;
};

}  // namespace kelva
