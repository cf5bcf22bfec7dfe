#include "dispatch/kelva_service.h"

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
    // No MTP device was ever installed: mass-storage players are still watched.
    trace_.debugTrace("%s - %s: Could not open registry key: %s\n", kTag, kFn, enumkeys::kWpdUsbEnum);
  } else if ((e = mtp->notifyChange(true, *mtpChanged_)) != platform::kOk) {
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
  static constexpr char kFn[] = "ProcessIntercommunication";
  if (events_.newAppReady->wait(platform::kInfinite) != platform::WaitStatus::Signaled) return false;
  if (stopping_) return false;
  if (linkValue() != link::kValueNewProgram) return true;

  handover_ = true;
  TerminateUpdater();  // the old updater's listener has re-armed and answers 4
  setLinkValue(link::kValueHandedOver);
  p_.clock.sleepMs(dispatch::kCopyWaitMs);
  // Not looked at: when the copy fails, the old program starts again.
  p_.fs.copyFile(newProgramPath_, updaterPath_, false, {});
  p_.clock.sleepMs(dispatch::kCopyWaitMs);
  if (LaunchUpdater() == 0) {
    trace_.debugTrace("%s - %s: LaunchUpdater succeeded\n", kTag, kFn);
  } else {
    trace_.debugTrace("%s - %s: LaunchUpdater failed\n", kTag, kFn);
  }
  p_.fs.deleteFile(newProgramPath_);
  handover_ = false;
  return true;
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
