#include "dispatch/kelva_service.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "common/settings/device_enum.h"
#include "common/settings/settings_store.h"
#include "common/util/text_case.h"

namespace kelva {

namespace {

using dispatch::kTag;

constexpr char kHandoverFn[] = "ProcessIntercommunication";

// "Count" of an enumeration key: missing reads as 0, and only the low byte
// of the number counts.
unsigned enumCount(platform::RegistryKey& key) {
  platform::RegValue value;
  if (key.queryValue("Count", &value) != platform::kOk || value.data.empty()) return 0;
  return value.data[0];
}

// Whether one of the key's instance paths (in upper case) satisfies `matches`.
template <typename Match>
bool enumHolds(SettingsStore& store, platform::RegistryKey& key, Match matches) {
  const unsigned count = enumCount(key);
  for (unsigned i = 0; i < count; ++i) {
    if (matches(upperAscii(store.RegQuerySZ(key, std::to_string(i))))) return true;
  }
  return false;
}

}  // namespace

CKelvaService::CKelvaService(platform::Platform& platform, const BuildSettings& build)
    : p_(platform), build_(build), trace_(platform.debug), slot_(std::make_shared<UpdaterSlot>()) {}

CKelvaService::~CKelvaService() { stopThreads(); }

int CKelvaService::WinMain() {
  // Nothing runs and no updater is known yet.
  setFlags(false, false, false);
  forgetProcess();

  // Without the updater's folder and program name in the settings key there
  // is nothing to start: the dispatcher does not stay.
  if (GetApplicationPathFromReg() != dispatch::kPathFound) {
    std::fputs("Failed to install Kelva service. Application not found.\n", stdout);
    std::fflush(stdout);
    return dispatch::kExitSetupFailed;
  }

  // The change events, the link's shared memory (the single-instance guard)
  // and its events.
  if (const int code = createLinkObjects(); code >= 0) return code;
  // The only dispatcher from here on: nobody else hands over meanwhile.
  recoverInterruptedHandover();

  // The handover thread waits for NewAppReady from now on; the watch thread
  // starts only once the window is there.
  handoverThread_ = platform::startThread([this] { ProcessIntercommunication(); });

  // The hidden window: the dispatcher lives until it is closed (at logoff).
  platform::SysError error = platform::kOk;
  std::unique_ptr<platform::MainWindow> window = p_.windows.create(dispatch::kWindowClass, &error);
  if (!window) {
    trace_.debugTrace("%s - %s: CreateWindow FAILED, error=%d\n", kTag, "WinMain", static_cast<int>(error));
    stopThreads();
    return dispatch::kExitSetupFailed;
  }
  trace_.debugTrace("%s : Window created.\n", kTag);

  // The watch loop, at the highest priority so that a plug-in is seen at once.
  watchThread_ = platform::startThread([this] { Run(); }, platform::ThreadPriority::Highest);

  // The message loop, until the window is closed. Ending the dispatcher
  // leaves a running updater alone.
  const int code = window->run();
  stopThreads();
  return code;
}

int CKelvaService::createLinkObjects() {
  mscChanged_ = p_.sync.createEvent(true, false);
  if (!mscChanged_) {
    trace_.debugTrace("%s - %s: Create MSC Event for registry FAILED, error=%d\n", kTag, "WinMain",
                      static_cast<int>(platform::kErrNotEnoughMemory));
    return dispatch::kExitSetupFailed;
  }
  mtpChanged_ = p_.sync.createEvent(true, false);
  if (!mtpChanged_) {
    trace_.debugTrace("%s - %s: Create MTP Event for registry FAILED, error=%d\n", kTag, "WinMain",
                      static_cast<int>(platform::kErrNotEnoughMemory));
    return dispatch::kExitSetupFailed;
  }

  bool existed = false;
  platform::SysError error = platform::kOk;
  memory_ = p_.sharedMemory.create(link::kSharedMemoryName, link::kSharedMemorySize, &existed, &error);
  if (!memory_) {
    trace_.debugTrace("%s - %s: CreateFileMapping FAILED, error=%d\n", kTag, "WinMain", static_cast<int>(error));
    return dispatch::kExitSetupFailed;
  }
  if (existed) {
    // The other dispatcher's block must stay as it is: this one only lets go.
    memory_.reset();
    trace_.debugTrace("%s - %s: An instance of KelvaDispatch is already running. err: %d\n", kTag, "WinMain",
                      static_cast<int>(platform::kErrAlreadyExists));
    return dispatch::kExitAlreadyRunning;
  }

  if (!events_.create(p_.sync)) {
    trace_.debugTrace("%s - %s: CreateEvent FAILED, error=%d\n", kTag, "WinMain",
                      static_cast<int>(platform::kErrNotEnoughMemory));
    return dispatch::kExitSetupFailed;
  }
  return -1;
}

void CKelvaService::stopThreads() {
  stopping_ = true;
  // Both change events are manual-reset and stay set from the first change
  // on, so setting them here wakes a waiting watch loop without changing
  // what it would see. The handover thread wakes on its own handle of
  // NewAppReady and, finding the service stopping, does nothing with it.
  if (watchThread_) {
    if (mscChanged_) mscChanged_->set();
    watchThread_->join();
    watchThread_.reset();
  }
  if (handoverThread_) {
    if (events_.newAppReady) events_.newAppReady->set();
    handoverThread_->join();
    handoverThread_.reset();
  }
}

int CKelvaService::GetApplicationPathFromReg() {
  std::unique_ptr<platform::RegistryKey> key;
  if (p_.registry.openKey(platform::RegRoot::LocalMachine, settings::kSettingsKey, platform::RegAccess::Read,
                          &key) != platform::kOk) {
    return dispatch::kSettingsKeyUnavailable;
  }
  SettingsStore store(p_.registry, p_.debug);
  const std::string path = store.RegQuerySZ(*key, settings::kUpdaterPath);
  if (path.empty() || path == " ") {
    trace_.debugTrace("%s - %s: Could not find Application Path in registry.\n", kTag, "GetApplicationPathFromReg");
    return dispatch::kPathMissing;
  }
  const std::string app = store.RegQuerySZ(*key, settings::kUpdaterApp);
  updaterPath_ = path + "\\" + app;
  newProgramPath_ = path + "\\" + link::kNewProgramFile;
  stagingPath_ = path + "\\" + dispatch::kStagingFile;
  previousPath_ = path + "\\" + dispatch::kPreviousFile;
  commandLine_ = "\"" + updaterPath_ + "\" " + lowerAscii(build_.launchSwitch);
  return dispatch::kPathFound;
}

void CKelvaService::Run() {
  while (!stopping_) RunPass();
}

void CKelvaService::RunPass() {
  WaitForKelvaDevice();
  if (stopping_) return;
  p_.clock.sleepMs(dispatch::kPassWaitMs);

  const int type = FindKelvaType();
  if (type == dispatch::kMscPlayer || type == dispatch::kMtpPlayer) {
    trace_.debugTrace("%s - %s: Device is present\n", kTag, "Run");
    if (!slot_->running && !slot_->exited) {
      trace_.debugTrace("%s - %s: Device was plugged in\n", kTag, "Run");
      if (!updaterKnown() && !handover_) {
        p_.clock.sleepMs(dispatch::kLaunchWaitMs);
        if (LaunchUpdater() == 0) {
          trace_.debugTrace("%s - %s: LaunchUpdater succeeded\n", kTag, "Run");
        } else {
          trace_.debugTrace("%s - %s: LaunchUpdater failed\n", kTag, "Run");
        }
      }
    }
  } else {
    trace_.debugTrace("%s - %s: Device is not present\n", kTag, "Run");
    if (slot_->exited) {
      slot_->exited = false;
      trace_.debugTrace("%s - %s: Reset Exited Flag\n", kTag, "Run");
    } else if (slot_->running) {
      TerminateUpdater();
      trace_.debugTrace("%s - %s: Terminate Kelva Updater\n", kTag, "Run");
    }
  }
  p_.clock.sleepMs(dispatch::kPassWaitMs);
}

int CKelvaService::WaitForKelvaDevice() {
  static constexpr char kFn[] = "WaitForKelvaDevice";
  std::unique_ptr<platform::RegistryKey> msc;
  platform::SysError e =
      p_.registry.openKey(platform::RegRoot::LocalMachine, enumkeys::kDiskEnum, platform::RegAccess::Read, &msc);
  if (e != platform::kOk) {
    trace_.debugTrace("%s - %s: Could not open registry key: %s\n", kTag, kFn, enumkeys::kDiskEnum);
    // Whatever is written before the key can be watched is no change to a
    // later registration: once it opens, look at every pass, as after a change.
    changeSeen_ = true;
    return static_cast<int>(e);
  }
  if ((e = msc->notifyChange(true, *mscChanged_)) != platform::kOk) {
    trace_.debugTrace("%s - %s: RegNotifyChangeKeyValue FAILED.\n", kTag, kFn);
    return static_cast<int>(e);
  }
  std::unique_ptr<platform::RegistryKey> mtp;
  if (p_.registry.openKey(platform::RegRoot::LocalMachine, enumkeys::kWpdUsbEnum, platform::RegAccess::Read, &mtp) !=
      platform::kOk) {
    // No MTP device was ever installed. The first one makes the key, so the
    // nearest key above it that exists is watched instead: its making wakes
    // the loop, which then looks every pass.
    trace_.debugTrace("%s - %s: Could not open registry key: %s\n", kTag, kFn, enumkeys::kWpdUsbEnum);
    // "Services" holds the disk key opened above, so it is there.
    for (const char* above : {enumkeys::kWpdUsbService, enumkeys::kServices}) {
      if (p_.registry.openKey(platform::RegRoot::LocalMachine, above, platform::RegAccess::Read, &mtp) ==
          platform::kOk) {
        break;
      }
      mtp.reset();
    }
  }
  if (mtp && (e = mtp->notifyChange(true, *mtpChanged_)) != platform::kOk) {
    trace_.debugTrace("%s - %s: RegNotifyChangeKeyValue FAILED.\n", kTag, kFn);
    return static_cast<int>(e);
  }

  // The events are manual-reset and never reset: after the first change
  // every later wait returns at once, and the loop looks every two seconds.
  // Some systems clear the event when a notification is asked for (Wine
  // does); it is set again here so that the loop behaves alike everywhere.
  if (changeSeen_) mscChanged_->set();
  const std::vector<platform::Event*> events = {mscChanged_.get(), mtpChanged_.get()};
  if (p_.sync.waitAny(events, platform::kInfinite) < 0) {
    trace_.debugTrace("%s - %s: WaitForSingleObject FAILED.\n", kTag, kFn);
    return -1;
  }
  changeSeen_ = true;
  trace_.debugTrace("%s - %s: Disk\\Enum registry Key changed\n", kTag, kFn);
  return 0;
}

int CKelvaService::FindKelvaType() {
  static constexpr char kFn[] = "FindKelvaType";
  SettingsStore store(p_.registry, p_.debug);
  std::unique_ptr<platform::RegistryKey> key;
  if (p_.registry.openKey(platform::RegRoot::LocalMachine, enumkeys::kDiskEnum, platform::RegAccess::Read, &key) !=
      platform::kOk) {
    trace_.debugTrace("%s - %s: Could not open registry key: %s\n", dispatch::kDriverUtilityTag, kFn,
                      enumkeys::kDiskEnum);
    return dispatch::kNoPlayer;
  }
  const auto mscPlayer = [](const std::string& path) { return enumkeys::findMscPlayer(path) != std::string::npos; };
  if (enumHolds(store, *key, mscPlayer)) return dispatch::kMscPlayer;
  key.reset();

  if (p_.registry.openKey(platform::RegRoot::LocalMachine, enumkeys::kWpdUsbEnum, platform::RegAccess::Read, &key) !=
      platform::kOk) {
    trace_.debugTrace("%s - %s: Could not open registry key: %s\n", dispatch::kDriverUtilityTag, kFn,
                      enumkeys::kWpdUsbTraceName);
    return dispatch::kNoPlayer;
  }
  // Any product of the vendor: the updater decides whether it is a player.
  const auto vendorDevice = [this](const std::string& path) {
    return enumkeys::isVendorDevice(path, build_.usbVendorId);
  };
  if (enumHolds(store, *key, vendorDevice)) return dispatch::kMtpPlayer;
  return dispatch::kNoPlayer;
}

int CKelvaService::LaunchUpdater() {
  // A quit request that nobody took (its updater hung, or was already on its
  // way out) must not reach the updater started now: its listener would
  // answer "quitting" to it at once.
  events_.exec->reset();
  platform::SysError error = platform::kOk;
  std::unique_ptr<platform::Process> started = p_.processes.start(commandLine_, &error);
  if (!started) {
    trace_.debugTrace("%s - %s: CreateProcess FAILED\n", kTag, "LaunchUpdater");
    return 1;
  }
  std::shared_ptr<platform::Process> process(std::move(started));
  {
    // Running is set before the watcher starts, so an updater that ends at
    // once is seen as one that ended by itself.
    platform::MutexGuard lock(slot_->mu);
    slot_->process = process;
    slot_->running = true;
  }
  std::shared_ptr<UpdaterSlot> slot = slot_;
  if (std::unique_ptr<platform::Thread> watcher = platform::startThread([slot, process] { watch(slot, process); })) {
    watcher->detach();
  }
  return 0;
}

void CKelvaService::watch(const std::shared_ptr<UpdaterSlot>& slot, const std::shared_ptr<platform::Process>& process) {
  process->wait(platform::kInfinite);
  // After a quit answer or a handover the slot belongs to someone else;
  // otherwise the watcher always forgets its own process, also one that
  // ended while a quit request was open (running cleared). Only an updater
  // that ended while counted as running ended by itself.
  platform::MutexGuard lock(slot->mu);
  if (slot->process != process) return;
  slot->process.reset();
  if (slot->running) {
    slot->running = false;
    slot->exited = true;
  }
}

void CKelvaService::keepRunningIfAlive(const std::shared_ptr<platform::Process>& process) {
  if (!process) return;
  const bool alive = process->wait(0) == platform::WaitStatus::Timeout;
  platform::MutexGuard lock(slot_->mu);
  if (slot_->process != process) return;  // its watcher saw it end while the request was open
  if (alive) {
    slot_->running = true;
  } else {
    slot_->process.reset();  // ended while the request was open: nothing to ask again
  }
}

void CKelvaService::TerminateUpdater() {
  static constexpr char kFn[] = "TerminateUpdater";
  // The updater asked; its watcher may forget it while the request is open.
  const std::shared_ptr<platform::Process> process = currentProcess();
  slot_->running = false;
  // An answer that came after an earlier request had given up on it must not
  // pass for the answer to this one.
  events_.done->reset();
  setLinkValue(link::kValueRequest);
  events_.exec->set();
  events_.done->wait(dispatch::kAnswerWaitMs);

  // Asked again on a later pass only while the process still lives.
  switch (linkValue()) {
    case link::kValueRequest:
      p_.clock.sleepMs(dispatch::kRetryPauseMs);
      keepRunningIfAlive(process);
      trace_.debugTrace("%s - %s: InterProcessMessage = QUIT\n", kTag, kFn);
      break;
    case link::kValueBusy:
      p_.clock.sleepMs(dispatch::kRetryPauseMs);
      keepRunningIfAlive(process);
      trace_.debugTrace("%s - %s: InterProcessMessage = INPROCESS\n", kTag, kFn);
      break;
    case link::kValueQuitting: {
      if (process) {
        std::uint32_t code = 0;
        if (process->mainThreadExitCode(&code)) {
          p_.clock.sleepMs(dispatch::kTerminateWaitMs);
          if (process->terminate(code)) {
            trace_.debugTrace("%s - %s: TerminateProcess suceeded\n", kTag, kFn);
          } else {
            trace_.debugTrace("%s - %s: TerminateProcess FAILED\n", kTag, kFn);
          }
        }
      }
      forgetProcess(process);
      break;
    }
    default:
      break;
  }
}

void CKelvaService::Stop() {
  if (slot_->running) {
    TerminateUpdater();
    trace_.debugTrace("%s - %s: Terminate Kelva Updater\n", kTag, "Stop");
  }
}

void CKelvaService::ProcessIntercommunication() {
  while (HandoverPass()) {
  }
}

bool CKelvaService::HandoverPass() {
  if (events_.newAppReady->wait(platform::kInfinite) != platform::WaitStatus::Signaled) return false;
  if (stopping_) return false;
  if (linkValue() != link::kValueNewProgram) return true;

  handover_ = true;
  const std::shared_ptr<platform::Process> old = currentProcess();
  TerminateUpdater();  // the old updater's listener has re-armed and answers 4
  // Its program file is in use until the process is gone. One that stays
  // (it did not answer, or answered busy) keeps running as it is: a second
  // updater must not be started beside it.
  if (old && !waitForEnd(*old, dispatch::kUpdaterEndWaitMs)) {
    trace_.debugTrace("%s - %s: The updater did not end: no handover\n", kTag, kHandoverFn);
    deleteNewProgram();
    handover_ = false;
    return true;
  }
  setLinkValue(link::kValueHandedOver);
  p_.clock.sleepMs(dispatch::kCopyWaitMs);
  const bool placed = placeNewProgram();
  p_.clock.sleepMs(dispatch::kCopyWaitMs);
  if (placed) {
    startNewProgram();
  } else {
    startPreviousAgain();
  }
  deleteNewProgram();
  handover_ = false;
  return true;
}

void CKelvaService::deleteNewProgram() {
  p_.fs.deleteFile(newProgramPath_);
  const std::string suffix = p_.signatures.detachedSignatureSuffix();
  if (!suffix.empty()) p_.fs.deleteFile(newProgramPath_ + suffix);
}

bool CKelvaService::placeNewProgram() {
  const auto refuse = [this](const std::string& reason, const std::string& path) {
    trace_.debugTrace("%s - %s: New program refused, %s: %s\n", kTag, kHandoverFn, reason.c_str(), path.c_str());
    p_.fs.deleteFile(stagingPath_);
    return false;
  };
  platform::FileInfo source;
  if (p_.fs.getInfo(newProgramPath_, &source) != platform::kOk || source.isDirectory()) {
    return refuse("missing", newProgramPath_);
  }
  std::uint64_t copied = 0;
  if (const platform::SysError e = writeStaging(&copied); e != platform::kOk) {
    return refuse("copy failed, error=" + std::to_string(e), stagingPath_);
  }
  // Complete: as many bytes as the source had, on the disk.
  platform::FileInfo staged;
  if (copied != source.size || p_.fs.getInfo(stagingPath_, &staged) != platform::kOk || staged.size != source.size) {
    return refuse("incomplete", stagingPath_);
  }
  if (!isSuiteProgram(stagingPath_)) return refuse("not a program of this suite", stagingPath_);
  // The file that will be put in place is checked, not the one the updater
  // checked before it announced: whatever the verdict, that one was
  // accepted, so a refusal here means the file changed since.
  // Where signatures are detached files, the copy is checked against the
  // signature the updater fetched beside the new program.
  const std::string suffix = p_.signatures.detachedSignatureSuffix();
  if (!suffix.empty()) p_.fs.copyFile(newProgramPath_ + suffix, stagingPath_ + suffix, false, {});
  const platform::SignatureVerdict verdict = p_.signatures.verifyProgram(stagingPath_);
  if (!suffix.empty()) p_.fs.deleteFile(stagingPath_ + suffix);
  if (!platform::signatureAccepted(verdict)) {
    std::string reason = "file changed";
    if (verdict != platform::SignatureVerdict::FileChanged) {
      reason += std::string(" (") + platform::signatureVerdictText(verdict) + ")";
    }
    return refuse(reason, stagingPath_);
  }
  if (verdict == platform::SignatureVerdict::CheckOff) {
    trace_.debugTrace("%s - %s: New program %s: %s\n", kTag, kHandoverFn, platform::signatureVerdictText(verdict),
                      stagingPath_.c_str());
  }
  if (const platform::SysError e = keepPrevious(); e != platform::kOk) {
    p_.fs.deleteFile(previousPath_);
    return refuse("the previous program cannot be kept, error=" + std::to_string(e), previousPath_);
  }
  // One step: the path holds the old program or the new one, never a part.
  if (const platform::SysError e = p_.fs.moveFile(stagingPath_, updaterPath_, true); e != platform::kOk) {
    p_.fs.deleteFile(previousPath_);
    return refuse("it cannot replace the program, error=" + std::to_string(e), updaterPath_);
  }
  trace_.debugTrace("%s - %s: New program put in place: %s\n", kTag, kHandoverFn, updaterPath_.c_str());
  return true;
}

namespace {

// Flushes a file that is already complete.
platform::SysError flushFile(platform::FileSystem& fs, const std::string& path) {
  std::unique_ptr<platform::File> file;
  platform::FileOptions options;
  options.writeThrough = true;
  platform::SysError e = fs.open(path, platform::FileAccess::Write, platform::FileDisposition::OpenExisting, options,
                                 &file);
  if (e != platform::kOk) return e;
  e = file->flush();
  const platform::SysError closed = file->close();
  return e != platform::kOk ? e : closed;
}

}  // namespace

platform::SysError CKelvaService::writeStaging(std::uint64_t* copied) {
  *copied = 0;
  // The staging file starts as a copy of the installed program, so that it
  // carries the program's permissions (posix: the execute bits), and is then
  // rewritten with the new program's bytes.
  platform::FileInfo program;
  if (p_.fs.getInfo(updaterPath_, &program) == platform::kOk && !program.isDirectory()) {
    if (const platform::SysError e = p_.fs.copyFile(updaterPath_, stagingPath_, false, {}); e != platform::kOk) {
      return e;
    }
  }
  std::unique_ptr<platform::File> in;
  platform::SysError e = p_.fs.open(newProgramPath_, platform::FileAccess::Read,
                                    platform::FileDisposition::OpenExisting, platform::FileOptions{}, &in);
  if (e != platform::kOk) return e;
  std::unique_ptr<platform::File> out;
  platform::FileOptions options;
  options.writeThrough = true;
  e = p_.fs.open(stagingPath_, platform::FileAccess::Write, platform::FileDisposition::CreateAlways, options, &out);
  if (e != platform::kOk) return e;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    std::size_t got = 0;
    if ((e = in->read(buffer.data(), buffer.size(), &got)) != platform::kOk) return e;
    if (got == 0) break;
    std::size_t written = 0;
    if ((e = out->write(buffer.data(), got, &written)) != platform::kOk) return e;
    *copied += written;
    if (got < buffer.size()) break;
  }
  if ((e = out->flush()) != platform::kOk) return e;
  return out->close();
}

platform::SysError CKelvaService::keepPrevious() {
  platform::FileInfo program;
  if (platform::SysError e = p_.fs.getInfo(updaterPath_, &program); e != platform::kOk) return e;
  if (platform::SysError e = p_.fs.copyFile(updaterPath_, previousPath_, false, {}); e != platform::kOk) return e;
  if (platform::SysError e = flushFile(p_.fs, previousPath_); e != platform::kOk) return e;
  platform::FileInfo kept;
  if (platform::SysError e = p_.fs.getInfo(previousPath_, &kept); e != platform::kOk) return e;
  return kept.size == program.size ? platform::kOk : platform::kErrWriteFault;
}

void CKelvaService::recoverInterruptedHandover() {
  static constexpr char kFn[] = "WinMain";
  platform::FileInfo info;
  if (p_.fs.getInfo(stagingPath_, &info) == platform::kOk) p_.fs.deleteFile(stagingPath_);
  if (p_.fs.getInfo(previousPath_, &info) != platform::kOk) return;
  const platform::SysError e = p_.fs.moveFile(previousPath_, updaterPath_, true);
  if (e == platform::kOk) {
    trace_.debugTrace("%s - %s: Interrupted handover: previous program put back\n", kTag, kFn);
  } else {
    trace_.debugTrace("%s - %s: Interrupted handover: the previous program cannot be put back, error=%d\n", kTag,
                      kFn, static_cast<int>(e));
  }
}

bool CKelvaService::isSuiteProgram(const std::string& path) {
  std::unique_ptr<platform::VersionResource> resource = p_.resources.loadVersion(path);
  if (!resource) return false;
  std::vector<std::uint8_t> fixed;
  // The fixed block starts with its signature 0xFEEF04BD (little endian).
  if (!resource->query("\\", &fixed) || fixed.size() != 52 || fixed[0] != 0xBD || fixed[1] != 0x04 ||
      fixed[2] != 0xEF || fixed[3] != 0xFE) {
    return false;
  }
  std::vector<std::uint8_t> pairs;
  if (!resource->query("\\VarFileInfo\\Translation", &pairs)) return false;
  for (std::size_t i = 0; i + 4 <= pairs.size(); i += 4) {
    char block[64];
    std::snprintf(block, sizeof block, "\\StringFileInfo\\%02X%02X%02X%02X\\ProductName", pairs[i + 1], pairs[i],
                  pairs[i + 3], pairs[i + 2]);
    std::vector<std::uint8_t> text;
    if (!resource->query(block, &text)) continue;
    std::string name(text.begin(), text.end());
    name.resize(std::min(name.size(), name.find('\0')));
    if (name == dispatch::kSuiteProductName) return true;
  }
  return false;
}

void CKelvaService::startNewProgram() {
  // An Attached left from some earlier updater must not pass for this one's.
  events_.attached->reset();
  clearSlotForHandoverStart();
  if (LaunchUpdater() != 0) {
    trace_.debugTrace("%s - %s: LaunchUpdater failed\n", kTag, kHandoverFn);
    putPreviousBack("it cannot be started", nullptr);
    return;
  }
  trace_.debugTrace("%s - %s: LaunchUpdater succeeded\n", kTag, kHandoverFn);
  const std::shared_ptr<platform::Process> process = currentProcess();
  switch (waitForAttach(process)) {
    case StartOutcome::Attached:
      trace_.debugTrace("%s - %s: New updater attached\n", kTag, kHandoverFn);
      p_.fs.deleteFile(previousPath_);
      return;
    case StartOutcome::Ended:
      putPreviousBack("it ended without attaching", process);
      return;
    case StartOutcome::TimedOut:
      putPreviousBack("it did not attach in time", process);
      return;
  }
}

CKelvaService::StartOutcome CKelvaService::waitForAttach(const std::shared_ptr<platform::Process>& process) {
  // Attached is a named event and the process an object of its own; they
  // cannot be waited for together everywhere, so both are looked at in turn,
  // on the clock (fake in tests).
  const std::uint32_t start = p_.clock.tickCount();
  for (;;) {
    if (events_.attached->wait(0) == platform::WaitStatus::Signaled) return StartOutcome::Attached;
    if (!process || process->wait(0) == platform::WaitStatus::Signaled) return StartOutcome::Ended;
    if (p_.clock.tickCount() - start >= dispatch::kAttachWaitMs) return StartOutcome::TimedOut;
    p_.clock.sleepMs(dispatch::kAttachPollMs);
  }
}

bool CKelvaService::waitForEnd(platform::Process& process, std::uint32_t limitMs) {
  // On the clock, like the wait for Attached (a process ended by force is
  // gone a moment later, not at once).
  const std::uint32_t start = p_.clock.tickCount();
  for (;;) {
    if (process.wait(0) == platform::WaitStatus::Signaled) return true;
    if (p_.clock.tickCount() - start >= limitMs) return false;
    p_.clock.sleepMs(dispatch::kAttachPollMs);
  }
}

void CKelvaService::putPreviousBack(const char* reason, const std::shared_ptr<platform::Process>& failed) {
  trace_.debugTrace("%s - %s: New updater did not start (%s): previous program put back\n", kTag, kHandoverFn,
                    reason);
  if (failed) {
    // Its file cannot be replaced while it runs.
    if (failed->wait(0) != platform::WaitStatus::Signaled) failed->terminate(1);
    waitForEnd(*failed, dispatch::kUpdaterEndWaitMs);
  }
  if (const platform::SysError e = p_.fs.moveFile(previousPath_, updaterPath_, true); e != platform::kOk) {
    trace_.debugTrace("%s - %s: The previous program cannot be put back, error=%d\n", kTag, kHandoverFn,
                      static_cast<int>(e));
  }
  startPreviousAgain();
}

void CKelvaService::clearSlotForHandoverStart() {
  // Whatever the watcher of the updater before did or will do (one killed
  // after its announcement counts as ended by itself): this start is the
  // handover's, not a plug-in's, and nothing ended by itself. Left set, the
  // flag would make the next pass without the player only clear it instead
  // of asking the running updater to quit.
  platform::MutexGuard lock(slot_->mu);
  slot_->process.reset();
  slot_->running = false;
  slot_->exited = false;
}

void CKelvaService::startPreviousAgain() {
  clearSlotForHandoverStart();
  p_.fs.deleteFile(stagingPath_);
  setLinkValue(link::kValueHandoverUndone);
  if (LaunchUpdater() == 0) {
    trace_.debugTrace("%s - %s: LaunchUpdater succeeded\n", kTag, kHandoverFn);
  } else {
    trace_.debugTrace("%s - %s: LaunchUpdater failed\n", kTag, kHandoverFn);
  }
}

bool CKelvaService::updaterKnown() const { return currentProcess() != nullptr; }

void CKelvaService::setFlags(bool running, bool exited, bool handover) {
  slot_->running = running;
  slot_->exited = exited;
  handover_ = handover;
}

std::shared_ptr<platform::Process> CKelvaService::currentProcess() const {
  platform::MutexGuard lock(slot_->mu);
  return slot_->process;
}

std::shared_ptr<platform::Process> CKelvaService::forgetProcess() {
  platform::MutexGuard lock(slot_->mu);
  return std::exchange(slot_->process, nullptr);
}

void CKelvaService::forgetProcess(const std::shared_ptr<platform::Process>& process) {
  platform::MutexGuard lock(slot_->mu);
  if (slot_->process == process) slot_->process.reset();
}

std::int32_t CKelvaService::linkValue() { return memory_->load32(link::kLinkValueOffset); }

void CKelvaService::setLinkValue(std::int32_t value) { memory_->store32(link::kLinkValueOffset, value); }

}  // namespace kelva
