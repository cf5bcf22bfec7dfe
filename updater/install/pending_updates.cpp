/*
 * Saves the updater's chosen items to the settings key before the self-update hand-over and
 * restores them in the next run. Saving clears any older set, writes region and image, then the
 * manual, converter and firmware values only for items that are selected and not cancelled. It
 * then copies the content list to a temporary file and writes that path last; any failed step
 * clears everything written. Restoring reads and checks every value against the disk before
 * touching the shared state, then fills the catalogue results, flags and install state, and clears
 * the values whatever the outcome.
 */
#include "updater/install/pending_updates.h"

#include <memory>

#include "common/util/file_helper.h"
#include "updater/install/companion_install.h"
#include "updater/install/install_sequence.h"

namespace kelva::install {

namespace {

constexpr char kUnit[] = "URLUpdate";

// The order in which a clear deletes the values.
constexpr const char* kClearOrder[] = {
    settings::kDeviceImage, settings::kUmName,      settings::kUmPath,        settings::kSmcName,
    settings::kSmcPath,     settings::kFirmwareDownload, settings::kListaPath, settings::kCrossRegion,
    settings::kUmLanguage,  settings::kUmVersion,   settings::kSmcVersion,    settings::kFirmwareDate,
    settings::kFirmwareSize,
};

// A version text without its points, read as a decimal number (digits only;
// anything else ends it).
int versionNumber(const std::string& text) {
  // Points are skipped and the first other non-digit ends the scan: "1.2.3" gives 123, "2.0b"
  // gives 20, an empty text 0; a value past the int range is clamped to 0x7fffffff.
  long long v = 0;
  for (char c : text) {
    if (c == '.') continue;
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
    if (v > 0x7fffffff) return 0x7fffffff;
  }
  return static_cast<int>(v);
}

// The content list copy is a temporary file of ours ("~tmp..." directly in
// TEMP). The path comes from the settings, so anything else it may name is
// left alone.
void deleteContentListCopy(platform::Platform& p, const std::string& path) {
  // An unset or empty TEMP, or an empty path, deletes nothing.
  const std::string env = p.env.get("TEMP").value_or(std::string());
  if (env.empty() || path.empty()) return;
  const std::string temp = WithTrailingSeparator(env);
  // Only a plain child of TEMP whose name starts with "~tmp" is deleted; with TEMP /t, /t/~tmp5
  // goes while /t/list.txt stays.
  if (!IsPlainChildOf(temp, path) || path.compare(temp.size(), 4, "~tmp") != 0) return;
  p.fs.deleteFile(path);
}

}  // namespace

PendingUpdates::PendingUpdates(PendingUpdatesDependencies deps)
    : p_(deps.platform),
      settings_(deps.settings),
      tempNames_(deps.tempNames),
      state_(deps.state),
      results_(deps.results),
      install_(deps.install),
      flags_(deps.flags),
      showProgress_(std::move(deps.showProgress)),
      chosenManual_(std::move(deps.chosenManual)),
      contentList_(std::move(deps.contentList)),
      restoreContentList_(std::move(deps.restoreContentList)),
      trace_(deps.platform.debug) {}

// Sleeps pauseMs even when no progress callback is set, so each step of a save takes its pause.
void PendingUpdates::progress(int percent, std::uint32_t pauseMs) {
  if (showProgress_) showProgress_(percent, ui::kProgressApplication);
  p_.clock.sleepMs(pauseMs);
}

// Passes on the settings store's result, 0 meaning saved; a failure is traced with the value's
// name.
int PendingUpdates::write(const char* name, const std::string& text) {
  const int r = settings_.RegSetStringKeyWithValue(name, text);
  if (r != 0) trace_.debugTrace("%s: Could not save the pending value %s\n", kUnit, name);
  return r;
}

std::string PendingUpdates::read(const char* name) {
  return settings_.RegGetStringValueFromKey(settings::kSettingsKey, name);
}

bool PendingUpdates::isFile(const std::string& path) {
  platform::FileInfo info;
  return p_.fs.getInfo(path, &info) == platform::kOk && !info.isDirectory();
}

bool PendingUpdates::isFolder(const std::string& path) {
  platform::FileInfo info;
  return p_.fs.getInfo(path, &info) == platform::kOk && info.isDirectory();
}

void PendingUpdates::ClearPendingUpdates() { install::ClearPendingUpdates(settings_); }

int PendingUpdates::SavePendingUpdates() {
  // Values of an earlier, unfinished hand-over must not mix into this set.
  ClearPendingUpdates();
  // fail captures listPath by reference, so a failure before the copy is named deletes no file,
  // and one after it deletes the copy.
  std::string listPath;
  auto fail = [&](int r) {
    ClearPendingUpdates();
    if (!listPath.empty()) p_.fs.deleteFile(listPath);
    return r;
  };
  int r = 0;

  progress(10);
  if ((r = write(settings::kDeviceImage, results_.records.deviceImage)) != 0) return fail(r);
  progress(20);
  if ((r = write(settings::kCrossRegion, state_.targetRegion)) != 0) return fail(r);
  progress(30);

  // The chosen index falls back to 0 when out of range, e.g. 3 with two entries gives entry 0;
  // with no entries the default entry's texts are written, and the restore treats the manual as
  // absent if language or version is empty.
  if (results_.manualSelected != 0 && !flags_.manualCancelled) {
    const auto& manuals = results_.records.manuals;
    ManualEntry chosen;
    if (!manuals.empty()) {
      const int n = static_cast<int>(manuals.size());
      const int i = chosenManual_ ? chosenManual_() : 0;
      chosen = manuals[static_cast<std::size_t>(i >= 0 && i < n ? i : 0)];
    }
    if ((r = write(settings::kUmName, install_.userManualName)) != 0) return fail(r);
    progress(32);
    if ((r = write(settings::kUmPath, install_.userManualPath)) != 0) return fail(r);
    progress(34);
    if ((r = write(settings::kUmLanguage, chosen.language)) != 0) return fail(r);
    progress(36);
    if ((r = write(settings::kUmVersion, chosen.version)) != 0) return fail(r);
    progress(38);
  }
  progress(40);

  if (flags_.converterSelected && !flags_.converterCancelled) {
    if ((r = write(settings::kSmcName, install_.converterFileName)) != 0) return fail(r);
    progress(44);
    if ((r = write(settings::kSmcPath, install_.converterPath)) != 0) return fail(r);
    progress(46);
    if ((r = write(settings::kSmcVersion, results_.records.converter.version)) != 0) return fail(r);
    progress(48);
  }
  progress(50);

  if (results_.firmwareSelected != 0 && !flags_.firmwareCancelled) {
    const auto& fw = results_.records.firmware;
    FirmwareEntry entry;
    // A chosen index outside the list leaves the default entry, whose size and date texts are then
    // written.
    if (results_.chosenFirmware >= 0 && static_cast<std::size_t>(results_.chosenFirmware) < fw.size()) {
      entry = fw[static_cast<std::size_t>(results_.chosenFirmware)];
    }
    if ((r = write(settings::kFirmwareDownload, install_.packageWorkFolder)) != 0) return fail(r);
    progress(55);
    // The byte count: the new updater checks the player's room with it and
    // shows it again as a size text.
    if ((r = write(settings::kFirmwareSize, entry.size)) != 0) return fail(r);
    progress(60);
    if ((r = write(settings::kFirmwareDate, entry.date)) != 0) return fail(r);
    progress(70);
  }
  progress(80);

  listPath = tempNames_.makeTempFileName();
  const std::string list = contentList_ ? contentList_() : std::string();
  FileHelper files(p_.fs, p_.debug);
  // An empty temp name, a write that doesn't report 1, or a file whose size differs from the text
  // counts as failure. An empty list is saved, yet the restore drops a set whose copy is empty.
  if (listPath.empty() || files.writeMemoryToFile(listPath, list.data(), list.size(), true) != 1 ||
      files.GetFileSize(listPath) != list.size()) {
    trace_.debugTrace("%s: Could not keep the content list for the restart\n", kUnit);
    return fail(1);
  }
  progress(90);
  // Written last: its presence says that the set is complete.
  if ((r = write(settings::kListaPath, listPath)) != 0) return fail(r);
  progress(100, kFinalPauseMs);
  return 0;
}

// Deletes the copy named by the stored Lista_Path; an empty value deletes nothing.
int PendingUpdates::drop(const char* why, const std::string& detail) {
  trace_.debugTrace("%s: Pending updates dropped: %s: %s\n", kUnit, why, detail.c_str());
  deleteContentListCopy(p_, read(settings::kListaPath));
  ClearPendingUpdates();
  return 0;
}

int PendingUpdates::RestorePendingUpdates() {
  // Reset first, so a dropped or absent set reports no restored firmware.
  firmwareRestored_ = false;
  firmwareSize_.clear();
  firmwareDate_.clear();

  // Everything is read and checked before anything of the updater's state
  // changes: a dropped set leaves a plain start behind.
  const std::string listPath = read(settings::kListaPath);
  // Without Lista_Path, remaining values mean an unfinished save and the set is dropped with a
  // trace; otherwise the clear still runs and nothing is restored.
  if (listPath.empty()) {
    if (PendingUpdatesLeft(p_.registry)) return drop("the set was not finished", "no Lista_Path");
    ClearPendingUpdates();
    return 0;
  }
  if (!isFile(listPath)) return drop("the content list copy is missing", listPath);
  FileHelper files(p_.fs, p_.debug);
  std::string list = files.readFileToString(listPath);
  if (list.empty()) return drop("the content list copy is empty", listPath);

  const std::string region = read(settings::kCrossRegion);
  const std::string image = read(settings::kDeviceImage);

  const std::string umName = read(settings::kUmName);
  const std::string umPath = read(settings::kUmPath);
  const std::string umLanguage = read(settings::kUmLanguage);
  const std::string umVersion = read(settings::kUmVersion);
  // An item counts only when all its values are non-empty; a partial item is ignored, while a
  // complete one whose file is missing or not a plain child of the application folder drops the
  // whole set.
  const bool manual = !umName.empty() && !umPath.empty() && !umLanguage.empty() && !umVersion.empty();
  if (manual && (!IsPlainChildOf(install_.applicationFolder, umPath) || !isFile(umPath))) {
    return drop("the user manual is not where it was saved", umPath);
  }

  const std::string smcName = read(settings::kSmcName);
  const std::string smcPath = read(settings::kSmcPath);
  const std::string smcVersion = read(settings::kSmcVersion);
  const bool converter = !smcName.empty() && !smcPath.empty() && !smcVersion.empty();
  if (converter && (!IsPlainChildOf(install_.applicationFolder, smcPath) || !isFile(smcPath))) {
    return drop("the media converter is not where it was saved", smcPath);
  }

  const std::string workFolder = read(settings::kFirmwareDownload);
  // The firmware is keyed on the work folder alone; size and date are read only with it and may be
  // empty.
  const bool firmware = !workFolder.empty();
  if (firmware && !isFolder(workFolder)) return drop("the firmware package folder is gone", workFolder);
  const std::string fwSize = firmware ? read(settings::kFirmwareSize) : std::string();
  const std::string fwDate = firmware ? read(settings::kFirmwareDate) : std::string();

  // The set is whole: it becomes this run's.
  if (restoreContentList_) restoreContentList_(std::move(list));
  // No check can fail from here; the list has been handed over, then region and image follow.
  state_.targetRegion = region;
  results_.records.deviceImage = image;

  if (manual) {
    ManualEntry entry;
    entry.language = umLanguage;
    entry.version = umVersion;
    // The manual list is replaced by one entry holding only language and version.
    results_.records.manuals.assign(1, entry);
    results_.manualFound = 1;
    results_.manualChecked = 1;
    results_.manualSelected = 1;
    flags_.manualCancelled = false;
    install_.userManualName = umName;
    install_.userManualPath = umPath;
  } else {
    results_.manualFound = 0;
    results_.manualChecked = 0;
    results_.manualSelected = 0;
  }

  MediaConverterItem& c = results_.records.converter;
  if (converter) {
    c.available = 1;
    c.version = smcVersion;
    // Derived from the text, e.g. "4.1.2" gives 412.
    c.serverVersion = versionNumber(smcVersion);
    flags_.converterSelected = true;
    flags_.converterCancelled = false;
    install_.converterFileName = smcName;
    install_.converterPath = smcPath;
  } else {
    c.available = 0;
    flags_.converterSelected = false;
  }

  if (firmware) {
    results_.firmwareAvailable = 1;
    results_.firmwareSelected = 1;
    flags_.firmwareCancelled = false;
    install_.packageWorkFolder = workFolder;
    firmwareRestored_ = true;
    firmwareSize_ = fwSize;
    firmwareDate_ = fwDate;
  } else {
    results_.firmwareAvailable = 0;
    results_.firmwareSelected = 0;
  }

  // The list now lives in the catalogue's session; the copy has served.
  deleteContentListCopy(p_, listPath);
  ClearPendingUpdates();
  trace_.debugTrace("%s: Pending updates restored:%s%s%s\n", kUnit, manual ? " manual" : "",
                    converter ? " converter" : "", firmware ? " firmware" : "");
  return 1;
}

bool PendingUpdatesLeft(platform::Registry& registry) {
  // Looked at quietly: this runs at every start.
  std::unique_ptr<platform::RegistryKey> key;
  // A key that can't be opened for reading counts as no values left.
  if (registry.openKey(platform::RegRoot::LocalMachine, settings::kSettingsKey, platform::RegAccess::Read, &key) !=
          platform::kOk ||
      !key) {
    return false;
  }
  for (const char* name : kClearOrder) {
    platform::RegValue value;
    // The first value found ends the walk.
    if (key->queryValue(name, &value) == platform::kOk) return true;
  }
  return false;
}

void ClearPendingUpdates(SettingsStore& settings) {
  // Results are ignored, so a missing value doesn't stop the rest.
  for (const char* name : kClearOrder) settings.RegRemoveStringKey(name);
}

void DiscardStalePendingSet(platform::Platform& platform, SettingsStore& settings) {
  // The copy is deleted before the values, while Lista_Path can still name it.
  deleteContentListCopy(platform, settings.RegGetStringValueFromKey(settings::kSettingsKey, settings::kListaPath));
  std::string folder = settings.RegGetStringValueFromKey(settings::kSettingsKey, settings::kUpdaterPath);
  // An empty or single-space updater path falls back to the default folder.
  if (folder.empty() || folder == " ") folder = settings::kDefaultUpdaterPath;
  const std::string program = WithTrailingSeparator(folder) + kNewProgramName;
  platform.fs.deleteFile(program);
  const std::string suffix = platform.signatures.detachedSignatureSuffix();
  // An empty suffix means there is no signature file to delete.
  if (!suffix.empty()) platform.fs.deleteFile(program + suffix);
  ClearPendingUpdates(settings);
}

}  // namespace kelva::install
