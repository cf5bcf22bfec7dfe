#include "updater/install/downloads.h"

#include <climits>
#include <cstdio>
#include <utility>
#include <vector>

#include "updater/install/application_scramble.h"
#include "updater/install/companion_install.h"
#include "updater/install/program_check.h"

namespace kelva::install {

namespace {

constexpr char kSourceFile[] = "URLDownloadPackage";
constexpr char kUnitDownload[] = "UIDownload";
constexpr char kManualWord[] = "User Manual";
constexpr char kConverterWord[] = "Media Converter";

bool unsafeInName(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7F) return true;
  switch (c) {
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return false;
  }
}

// The program's detached signature, where the platform keeps them beside the
// program: the check before the program runs needs it.
void fetchSignature(platform::Platform& p, HttpClient& http, const std::string& url, const std::string& path) {
  FetchDetachedSignature(
      p, [&http](const std::string& from, const std::string& to) { return http.downloadUrlToFile(from, to); }, url,
      path);
}

}  // namespace

std::string plainFileName(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (unsafeInName(c)) c = '_';
  }
  return out;
}

Downloads::Downloads(platform::Platform& platform, HttpClient& http, SettingsStore& settings,
                     TempFileNames& tempNames, UpdaterState& state, CatalogueResults& results, ui::UiFlags& flags,
                     InstallState& install, std::uint8_t unscrambleKey, DownloadHooks hooks)
    : p_(platform),
      http_(http),
      settings_(settings),
      tempNames_(tempNames),
      state_(state),
      results_(results),
      flags_(flags),
      install_(install),
      unscrambleKey_(unscrambleKey),
      hooks_(std::move(hooks)),
      trace_(platform.debug),
      contexts_{{this, kItemApplication}, {this, kItemFirmware}, {this, kItemUserManual}, {this, kItemMediaConverter}} {
}

Downloads::~Downloads() {
  stop(10000);
  // Whatever it still does, it uses this object: it must end first.
  if (starter_) starter_->join();
}

// --- Folders -------------------------------------------------------------------------

int Downloads::BuildDestinationPath() {
  std::unique_ptr<platform::RegistryKey> key;
  if (p_.registry.openKey(platform::RegRoot::LocalMachine, settings::kSettingsKey, platform::RegAccess::Read, &key) !=
          platform::kOk ||
      !key) {
    return kSettingsKeyMissing;
  }
  std::string folder = settings_.RegQuerySZ(*key, settings::kUpdaterPath);
  key.reset();
  if (folder.empty() || folder == " ") {
    trace_.debugTrace("%s - %s: Could not find Application Path in registry.\n", kSourceFile, "BuildDestinationPath");
    folder = settings::kDefaultUpdaterPath;
  }
  // One separator at the end, also when the setting already has one.
  install_.applicationFolder = WithTrailingSeparator(folder);
  return 0;
}

int Downloads::BuildFirmwarePath() {
  const platform::LocalTime now = p_.clock.localTime();
  char date[48];
  char time[48];
  std::snprintf(date, sizeof date, "_%02i-%02i-%04i", now.month, now.day, now.year);
  std::snprintf(time, sizeof time, "_%02i-%02i-%02i", now.hour, now.minute, now.second);

  // A folder made now, or one of the same name made before, will do.
  auto make = [this](const std::string& folder) {
    const platform::SysError error = p_.fs.createDirectory(folder);
    if (error == platform::kOk) return true;
    platform::FileInfo info;
    return (error == platform::kErrAlreadyExists || error == platform::kErrFileExists) &&
           p_.fs.getInfo(folder, &info) == platform::kOk && info.isDirectory();
  };

  // An unset TEMP would put the folder at the top of the current drive:
  // take the system drive's folder instead.
  const std::string temp = p_.env.get("TEMP").value_or(std::string());
  std::string folder = temp + "\\~KelvaPackage" + date + time;
  if (temp.empty() || !make(folder)) {
    folder = p_.env.get("SystemDrive").value_or(std::string()) + "\\KelvaPackage" + date + time;
    if (!make(folder)) return kPackageFolderFailed;
  }
  install_.packageWorkFolder = folder;
  return 0;
}

// --- Shared values -------------------------------------------------------------------

int Downloads::itemState(int item) {
  platform::MutexGuard lock(mu_);
  return results_.itemStates[static_cast<std::size_t>(item)];
}

void Downloads::setItemState(int item, int value) {
  platform::MutexGuard lock(mu_);
  results_.itemStates[static_cast<std::size_t>(item)] = value;
}

std::atomic<bool>* Downloads::cancelFlag(int item) {
  switch (item) {
    case kItemFirmware: return &flags_.firmwareCancelled;
    case kItemUserManual: return &flags_.manualCancelled;
    case kItemMediaConverter: return &flags_.converterCancelled;
    default: return nullptr;
  }
}

bool Downloads::cancelled(int item) {
  std::atomic<bool>* flag = cancelFlag(item);
  return flag != nullptr && flag->load();
}

int Downloads::manualIndex() {
  const int n = static_cast<int>(results_.records.manuals.size());
  const int chosen = hooks_.chosenManual ? hooks_.chosenManual() : 0;
  return chosen >= 0 && chosen < n ? chosen : 0;
}

std::string Downloads::itemUrl(int item) {
  const ContentRecords& r = results_.records;
  switch (item) {
    case kItemApplication: return r.application.url;
    case kItemFirmware: {
      const int k = results_.chosenFirmware;
      return k >= 0 && static_cast<std::size_t>(k) < r.firmware.size() ? r.firmware[static_cast<std::size_t>(k)].url
                                                                        : std::string();
    }
    case kItemUserManual:
      return r.manuals.empty() ? std::string() : r.manuals[static_cast<std::size_t>(manualIndex())].url;
    case kItemMediaConverter: return r.converter.url;
    default: return std::string();
  }
}

std::string Downloads::itemSizeText(int item) {
  const ContentRecords& r = results_.records;
  switch (item) {
    case kItemApplication: return r.application.size;
    case kItemFirmware: {
      const int k = results_.chosenFirmware;
      return k >= 0 && static_cast<std::size_t>(k) < r.firmware.size() ? r.firmware[static_cast<std::size_t>(k)].size
                                                                        : std::string();
    }
    case kItemUserManual:
      return r.manuals.empty() ? std::string() : r.manuals[static_cast<std::size_t>(manualIndex())].size;
    case kItemMediaConverter: return r.converter.size;
    default: return std::string();
  }
}

// --- Progress ------------------------------------------------------------------------

std::uint64_t Downloads::catalogueSize(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

int Downloads::percentage(double bytes, std::uint64_t catalogueSize, int serverLength) {
  double total = static_cast<double>(catalogueSize);
  if (catalogueSize == 0) total = serverLength > 0 ? static_cast<double>(serverLength) : 0.0;
  if (total <= 0.0) return 1;
  const double value = bytes * 100.0 / total;
  if (value < 1.0) return 1;
  if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(value);
}

int Downloads::progress(int item, int contentLength, double bytesSoFar, int noProgressData) {
  static const char* const kFunctions[kItemCount] = {"DownloadApplicationCallback", "DownloadFirmwareCallback",
                                                     "DownloadUserManualCallback", "DownloadSMCCallback"};
  static const int kCodes[kItemCount] = {ui::kProgressApplication, ui::kProgressFirmware, ui::kProgressUserManual,
                                         ui::kProgressMediaConverter};
  const char* function = kFunctions[item];
  // The application download cannot be cancelled by the user; every
  // download ends when the program does.
  const int answer = stopping_.load() || cancelled(item) ? 1 : 0;
  if (noProgressData != 0) {
    trace_.debugTrace("%s - %s: Downloading, no progress data\n", kSourceFile, function);
    return answer;
  }
  const std::uint64_t size = catalogueSize(itemSizeText(item));
  const double total = static_cast<double>(size);
  switch (item) {
    case kItemApplication:
      trace_.debugTrace("\n%s - %s: Downloading application, sofar=%18.2f, total=%18.2f\n", kSourceFile, function,
                        bytesSoFar, total);
      break;
    case kItemUserManual:
      trace_.debugTrace("\n%s - %s: Downloading User Manual, sofar=%18.2f, total=%18.2f\n", kSourceFile, function,
                        bytesSoFar, total);
      break;
    case kItemMediaConverter:
      trace_.debugTrace("\n%s - %s: Downloading Media Converter, sofar=%18.2f, total=%18.2f\n", kSourceFile, function,
                        bytesSoFar, total);
      break;
    default:
      trace_.debugTrace("%s - %s: Downloading firmware package, sofar=%18.2f, total=%18.2f\n", kSourceFile, function,
                        bytesSoFar, total);
      break;
  }
  if (hooks_.showProgress) hooks_.showProgress(percentage(bytesSoFar, size, contentLength), kCodes[item]);
  if (item == kItemUserManual) p_.clock.sleepMs(kManualBlockPauseMs);
  if (item == kItemFirmware) p_.clock.sleepMs(kFirmwareBlockPauseMs);
  return stopping_.load() || cancelled(item) ? 1 : 0;
}

int Downloads::DownloadApplicationCallback(int, int contentLength, double bytesSoFar, void* user, int,
                                           int noProgressData) {
  auto* c = static_cast<CallbackContext*>(user);
  return c->self->progress(kItemApplication, contentLength, bytesSoFar, noProgressData);
}

int Downloads::DownloadFirmwareCallback(int, int contentLength, double bytesSoFar, void* user, int,
                                        int noProgressData) {
  auto* c = static_cast<CallbackContext*>(user);
  return c->self->progress(kItemFirmware, contentLength, bytesSoFar, noProgressData);
}

int Downloads::DownloadUserManualCallback(int, int contentLength, double bytesSoFar, void* user, int,
                                          int noProgressData) {
  auto* c = static_cast<CallbackContext*>(user);
  return c->self->progress(kItemUserManual, contentLength, bytesSoFar, noProgressData);
}

int Downloads::DownloadSMCCallback(int, int contentLength, double bytesSoFar, void* user, int, int noProgressData) {
  auto* c = static_cast<CallbackContext*>(user);
  return c->self->progress(kItemMediaConverter, contentLength, bytesSoFar, noProgressData);
}

// --- Workers -------------------------------------------------------------------------

bool Downloads::download(int item, const std::string& url, const std::string& path) {
  static const ProgressFunction kCallbacks[kItemCount] = {&DownloadApplicationCallback, &DownloadFirmwareCallback,
                                                          &DownloadUserManualCallback, &DownloadSMCCallback};
  DownloadProgress progress{kCallbacks[item], &contexts_[item], 0, 0};
  DownloadOptions options;
  options.progress = &progress;
  return http_.downloadUrlToFile(url, path, options);
}

void Downloads::deletePartial(const std::string& path) {
  // A transfer that the HTTP client gave up after a cancel may still hold
  // the file for the block in hand; it lets go soon after.
  for (int attempt = 0; attempt < kDeleteTries; ++attempt) {
    const platform::SysError error = p_.fs.deleteFile(path);
    if (error == platform::kOk || error == platform::kErrFileNotFound || error == platform::kErrPathNotFound) return;
    p_.clock.sleepMs(kDeleteRetryMs);
  }
  trace_.debugTrace("%s: could not remove the partial file '%s'\n", kSourceFile, path.c_str());
}

void Downloads::signal(int workflowEvent, const char* setName) {
  platform::Event* event = state_.events[static_cast<std::size_t>(workflowEvent)].get();
  trace_.debugTrace("SET ----- %s %d\n", setName, event != nullptr ? eventTraceValue(*event) : 0);
  if (event != nullptr) event->set();
}

bool Downloads::finishDownload(int item, bool ok) {
  platform::MutexGuard lock(mu_);
  int& state = results_.itemStates[static_cast<std::size_t>(item)];
  // A cancel that came after the last block still counts: the user no
  // longer wants the item, so it takes the failure path. The cancel command
  // owns the state of a cancelled item.
  if (ok && !cancelled(item)) {
    state = ui::kStatusDownloaded;
    return true;
  }
  if (!cancelled(item)) state = ui::kStatusFailed;
  return false;
}

void Downloads::URLDownloadApplication() {
  const std::string scrambled = install_.applicationFolder + kScrambledName;
  const std::string unscrambled = install_.applicationFolder + kUnscrambledName;
  // Only the dispatcher can put a new updater in place.
  if (results_.applicationAvailable != 0 && state_.linkAvailable.load()) {
    if (download(kItemApplication, results_.records.application.url, scrambled)) {
      if (hooks_.showProgress) hooks_.showProgress(100, ui::kProgressApplication);
      setItemState(kItemApplication, ui::kStatusDownloaded);
      p_.clock.sleepMs(kApplicationPauseMs);
      // Without a complete new program there is nothing to announce. The
      // program is made under a program's name beside its final one (a
      // program file on every system, executable on posix) and renamed when
      // complete: the dispatcher's name never shows a half-written file.
      const std::string building = unscrambled + ".exe";
      if (!XORTheApplication(p_.fs, p_.debug, scrambled, building, unscrambleKey_)) {
        setItemState(kItemApplication, ui::kStatusFailed);
      } else if (p_.fs.moveFile(building, unscrambled, true) != platform::kOk) {
        trace_.debugTrace("%s - %s: Could not put the new updater in place\n", kSourceFile, "URLDownloadApplication");
        p_.fs.deleteFile(building);
        setItemState(kItemApplication, ui::kStatusFailed);
      }
      fetchSignature(p_, http_, results_.records.application.url, unscrambled);
      p_.fs.deleteFile(scrambled);
    } else {
      setItemState(kItemApplication, ui::kStatusFailed);
      deletePartial(scrambled);
    }
  }
  signal(kEventDownloadApplication, "DownloadApplication");
}

void Downloads::URLDownloadFirmware() {
  if (BuildFirmwarePath() != 0) {
    trace_.debugTrace("%s - %s: Failed to BuildApplicationPath\n", kSourceFile, "URLDownloadFirmware");
    setItemState(kItemFirmware, ui::kStatusFailed);
    signal(kEventDownloadFirmware, "DownloadFirmware");
    return;
  }
  install_.packageFile = tempNames_.makeTempFileName();
  const std::string package = install_.packageFile;
  const bool ok = download(kItemFirmware, itemUrl(kItemFirmware), package);

  if (!finishDownload(kItemFirmware, ok)) {
    {
      platform::MutexGuard lock(mu_);
      results_.firmwareSelected = 0;
    }
    deletePartial(package);
    signal(kEventDownloadFirmware, "DownloadFirmware");
    return;
  }
  if (hooks_.showProgress) hooks_.showProgress(100, ui::kProgressFirmware);
  const int checked = hooks_.unpackAndCheck ? hooks_.unpackAndCheck() : ui::kStatusFailed;
  {
    platform::MutexGuard lock(mu_);
    // A cancel during the check has set the state for good.
    if (results_.itemStates[kItemFirmware] == ui::kStatusDownloaded) results_.itemStates[kItemFirmware] = checked;
  }
  p_.fs.deleteFile(package);
  signal(kEventDownloadFirmware, "DownloadFirmware");
}

void Downloads::URLDownloadUserManual() {
  std::string publisher;
  std::string extension;
  if (!results_.records.manuals.empty()) {
    const ManualEntry& m = results_.records.manuals[static_cast<std::size_t>(manualIndex())];
    publisher = m.name;
    extension = m.extension;
  }
  install_.userManualName = plainFileName(std::string(kManualWord) + " " + publisher);
  install_.userManualPath = install_.applicationFolder + install_.userManualName + plainFileName(extension);
  const std::string path = install_.userManualPath;

  bool selected = false;
  {
    platform::MutexGuard lock(mu_);
    selected = results_.manualSelected != 0;
  }
  if (selected) {
    platform::FileInfo info;
    if (p_.fs.getInfo(path, &info) == platform::kOk) {
      install_.manualFileExisted = true;
      p_.fs.deleteFile(path);
      trace_.debugTrace("%s: File exist, deleting it...\n", kSourceFile);
      p_.clock.sleepMs(kItemPauseMs);
    }
    const bool ok = download(kItemUserManual, itemUrl(kItemUserManual), path);
    if (!finishDownload(kItemUserManual, ok)) {
      trace_.debugTrace("%s: Failed to download User Manual.\n", kSourceFile);
      {
        platform::MutexGuard lock(mu_);
        results_.manualChecked = 0;
        results_.manualSelected = 0;
      }
      deletePartial(path);
      signal(kEventDownloadUserManual, "DownloadUserManual");
      return;
    }
    if (hooks_.showProgress) hooks_.showProgress(100, ui::kProgressUserManual);
    p_.clock.sleepMs(kItemPauseMs);
  }
  signal(kEventDownloadUserManual, "DownloadUserManual");
}

void Downloads::URLDownloadSMC() {
  const MediaConverterItem& c = results_.records.converter;
  install_.converterFileName =
      plainFileName(std::string(kConverterWord) + " (" + c.version + ")." + c.fileType);
  install_.converterPath = install_.applicationFolder + install_.converterFileName;
  const std::string path = install_.converterPath;

  if (flags_.converterSelected.load()) {
    // An older file of the same name is simply replaced by the download.
    const bool ok = download(kItemMediaConverter, itemUrl(kItemMediaConverter), path);
    if (!finishDownload(kItemMediaConverter, ok)) {
      flags_.converterSelected = false;
      deletePartial(path);
      signal(kEventDownloadMediaConverter, "DownloadSMC");
      return;
    }
    if (c.kindIsUrl == 0) fetchSignature(p_, http_, itemUrl(kItemMediaConverter), path);
    if (hooks_.showProgress) hooks_.showProgress(100, ui::kProgressMediaConverter);
    p_.clock.sleepMs(kItemPauseMs);
  }
  signal(kEventDownloadMediaConverter, "DownloadSMC");
}

// --- Starter -------------------------------------------------------------------------

bool Downloads::startAllDownloadsThread() {
  if (starter_) {
    if (starterDone_ && starterDone_->wait(0) != platform::WaitStatus::Signaled) return false;
    starter_->join();
    starter_.reset();
  }
  stopping_ = false;
  starterDone_ = std::shared_ptr<platform::Event>(p_.sync.createEvent(true, false));
  if (!starterDone_) return false;
  std::shared_ptr<platform::Event> done = starterDone_;
  starter_ = platform::startThread([this, done] {
    StartAllDownloads();
    done->set();
  });
  return starter_ != nullptr;
}

void Downloads::StartAllDownloads() {
  struct Worker {
    int item;
    void (Downloads::*body)();
    int event;
    const char* name;
  };
  static const Worker kWorkers[kItemCount] = {
      {kItemApplication, &Downloads::URLDownloadApplication, kEventDownloadApplication, "URLDownloadApplication"},
      {kItemFirmware, &Downloads::URLDownloadFirmware, kEventDownloadFirmware, "URLDownloadFirmware"},
      {kItemUserManual, &Downloads::URLDownloadUserManual, kEventDownloadUserManual, "URLDownloadUserManual"},
      {kItemMediaConverter, &Downloads::URLDownloadSMC, kEventDownloadMediaConverter, "URLDownloadSMC"},
  };

  bool wanted[kItemCount] = {};
  {
    platform::MutexGuard lock(mu_);
    // An available application update is always part of the download.
    wanted[kItemApplication] = results_.applicationAvailable != 0;
    wanted[kItemFirmware] = results_.firmwareAvailable != 0 && results_.firmwareSelected != 0;
    wanted[kItemUserManual] = results_.manualFound != 0 && results_.manualSelected != 0;
    wanted[kItemMediaConverter] = results_.records.converter.available != 0 && flags_.converterSelected.load();
  }

  struct Started {
    platform::Event* event;
    std::unique_ptr<platform::Thread> thread;
  };
  std::vector<Started> started;
  for (const Worker& w : kWorkers) {
    if (!wanted[w.item]) continue;
    platform::Event* event = state_.events[static_cast<std::size_t>(w.event)].get();
    if (event == nullptr) {
      setItemState(w.item, ui::kStatusFailed);
      continue;
    }
    // Each worker signals once per run: a signal left from an abandoned run
    // must not stand in for it.
    event->reset();
    void (Downloads::*body)() = w.body;
    std::unique_ptr<platform::Thread> thread = platform::startThread([this, body] { (this->*body)(); });
    if (!thread) {
      trace_.debugTrace("%s: cannot start %s\n", kUnitDownload, w.name);
      setItemState(w.item, ui::kStatusFailed);
      continue;
    }
    if (w.item == kItemFirmware) {
      trace_.debugTrace("CREATETHREAD ----- URLDownloadFirmware %d\n",
                        static_cast<int>(reinterpret_cast<std::uintptr_t>(thread.get()) & 0x7FFFFFFF));
    }
    started.push_back({event, std::move(thread)});
  }

  if (started.empty()) {
    // Nothing to wait for; a worker that could not start is still a
    // failed download.
    bool failed = false;
    for (int item = 0; item < kItemCount; ++item) failed = failed || itemState(item) == ui::kStatusFailed;
    if (failed && !stopping_.load()) {
      if (state_.errorCode != ui::kErrorNoSpace) state_.errorCode = ui::kErrorDownloadFailed;
      if (hooks_.setState) hooks_.setState(ui::kStateError);
    }
    p_.clock.sleepMs(kStarterPauseMs);
    return;
  }

  platform::Event* firmwareEvent = state_.events[kEventDownloadFirmware].get();
  trace_.debugTrace("WAIT MULTI DOWNLOAD----- firmware %d\n",
                    firmwareEvent != nullptr ? eventTraceValue(*firmwareEvent) : 0);
  // Every worker signals on each of its paths, and every download ends: a
  // cancelled one within the HTTP client's grace time. The stop request of
  // the exit path is the only other way out.
  for (Started& s : started) {
    while (s.event->wait(kWaitSliceMs) != platform::WaitStatus::Signaled) {
      if (stopping_.load()) break;
    }
    if (stopping_.load()) break;
  }
  if (stopping_.load()) {
    trace_.debugTrace("%s: in StartAllDownloads: stopped\n", kUnitDownload);
    for (Started& s : started) s.thread->join();
    return;
  }
  for (Started& s : started) s.thread->join();

  trace_.debugTrace("%s: in StartAllDownloads\n", kUnitDownload);
  p_.clock.sleepMs(kStarterPauseMs);
  int remaining = static_cast<int>(started.size());
  if (flags_.manualCancelled.load()) --remaining;
  if (flags_.converterCancelled.load()) --remaining;
  if (flags_.firmwareCancelled.load()) --remaining;

  int states[kItemCount];
  {
    platform::MutexGuard lock(mu_);
    for (int item = 0; item < kItemCount; ++item) states[item] = results_.itemStates[static_cast<std::size_t>(item)];
  }
  const bool failed = states[kItemApplication] == ui::kStatusFailed || states[kItemFirmware] == ui::kStatusFailed ||
                      states[kItemMediaConverter] == ui::kStatusFailed ||
                      states[kItemUserManual] == ui::kStatusFailed;
  if (failed) {
    if (state_.errorCode != ui::kErrorNoSpace) state_.errorCode = ui::kErrorDownloadFailed;
    if (hooks_.setState) hooks_.setState(ui::kStateError);
  } else if (states[kItemApplication] == ui::kStatusDownloaded || states[kItemFirmware] == ui::kStatusDownloaded ||
             states[kItemMediaConverter] == ui::kStatusDownloaded) {
    if (hooks_.processWithUpdates) hooks_.processWithUpdates();
  } else if (states[kItemUserManual] == ui::kStatusDownloaded && remaining != 0) {
    if (hooks_.processWithUpdates) hooks_.processWithUpdates();
    p_.clock.sleepMs(kStarterPauseMs);
    return;
  } else {
    flags_.firmwareCancelled = false;
    flags_.manualCancelled = false;
    flags_.converterCancelled = false;
    if (hooks_.setState) hooks_.setState(ui::kStateList);
  }
  p_.clock.sleepMs(kStarterPauseMs);
}

void Downloads::stop(std::uint32_t waitMs) {
  stopping_ = true;
  if (!starter_) return;
  if (starterDone_ && starterDone_->wait(waitMs) == platform::WaitStatus::Signaled) {
    starter_->join();
    starter_.reset();
  }
}

// --- Cancel --------------------------------------------------------------------------

void Downloads::cancel(int item) {
  std::atomic<bool>* flag = cancelFlag(item);
  bool rebuild = false;
  {
    platform::MutexGuard lock(mu_);
    if (!flag->load() && results_.itemStates[static_cast<std::size_t>(item)] == ui::kStatusSelected) {
      --install_.runningDownloads;
      flag->store(true);
      rebuild = true;
    }
  }
  if (rebuild && hooks_.rebuildDownloadPage) hooks_.rebuildDownloadPage();
  p_.clock.sleepMs(kCancelFirstPauseMs);
  {
    platform::MutexGuard lock(mu_);
    switch (item) {
      case kItemFirmware: results_.firmwareSelected = 0; break;
      case kItemUserManual:
        results_.manualChecked = 0;
        results_.manualSelected = 0;
        break;
      default: flags_.converterSelected = false; break;
    }
    results_.itemStates[static_cast<std::size_t>(item)] = ui::kStatusCancelled;
  }
  if (hooks_.redrawPage) hooks_.redrawPage();
  p_.clock.sleepMs(kCancelSecondPauseMs);
  // The worker is not ended from here: its callback returns the cancel flag,
  // its transfer stops after the block in hand, and the worker removes the
  // partial file and signals its event itself.
}

void Downloads::CancelFirmwareDownload() { cancel(kItemFirmware); }
void Downloads::CancelUserManualDownload() { cancel(kItemUserManual); }
void Downloads::CancelSMCDownload() { cancel(kItemMediaConverter); }

}  // namespace kelva::install
