/*
 * Runs the updater's start-up on the main thread in a fixed order: language libraries, OS check,
 * command line, temp folder and workflow events, dispatcher link, player identification, and then
 * the continuation. Most refusals show a text from the language library, and every refusal returns
 * exit code 0. The link listener thread and the main thread meet through requestExit and
 * exitRequested under windowMu_. The listener asks for the exit; identification's sliced waits and
 * runMainWindow's loop notice it; the main thread then runs exitPath. exitPath stops and joins the
 * listener before the link and the workflow events are dropped.
 */
#include "updater/shell/startup.h"

#include <cctype>
#include <utility>

#include "common/util/text_case.h"
#include "platform/error.h"
#include "platform/utf8.h"
#include "updater/lang/string_ids.h"

namespace kelva {

namespace {

// Unit and function names that prefix this file's trace lines.
constexpr char kUnit[] = "TrayIcon";
constexpr char kFunction[] = "WinMain";

constexpr char kNoLibrariesText[] = "\nKelvaUpdater cannot start.\n\nSystem Error\n";
constexpr char kNoLibrariesCaption[] = "KelvaUpdater";

constexpr std::uint16_t kStringCaption = 1075;
constexpr std::uint16_t kStringWindows9x = 1086;
constexpr std::uint16_t kStringWindows95 = 1090;
constexpr std::uint16_t kStringUnsupported = 1091;
constexpr std::uint16_t kStringCommandLine = 1092;
constexpr std::uint16_t kStringInitialisation = 1093;

// Compared after upper-casing, so "-lista" also selects list mode. The whole command line must
// equal this or the launch switch, with no other words or spaces.
constexpr char kListModeSwitch[] = "-LISTA";

// Gives the temp folder forward slashes whichever source it came from: "C:" + "\KelvaUpdater\"
// becomes "C:/KelvaUpdater/".
std::string forwardSlashes(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// Exact, case-sensitive comparison with each listed string; an empty list gives false.
bool isOneOf(const std::string& value, std::initializer_list<const char*> list) {
  for (const char* item : list) {
    if (value == item) return true;
  }
  return false;
}

}  // namespace

int EndAfterIdentification::run(UpdaterStartup& startup) { return startup.exitPath(); }

int IdleWhileLinked::run(UpdaterStartup& startup) {
  if (!startup.state().linkAvailable) return startup.exitPath();
  return startup.runMainWindow();
}

UpdaterStartup::UpdaterStartup(platform::Platform& platform, const BuildSettings& build,
                               lang::LanguageLibraries& languages, PlayerDetection& detection,
                               MtpModePermission& mtpPermission, StartupContinuation& continuation,
                               UpdaterState& state)
    : p_(platform),
      build_(build),
      languages_(languages),
      detection_(detection),
      mtpPermission_(mtpPermission),
      continuation_(continuation),
      state_(state),
      trace_(platform.debug) {}

int UpdaterStartup::WinMain(const std::string& commandLine) {
  // Reset first, so a run starts with no shown window and no error code for the error page to
  // find.
  state_.windowShown = false;
  state_.errorCode = kErrorNone;

  // Without the libraries there are no texts, hence the fixed message.
  if (!languages_.ExtractLibraries()) {
    p_.shell.messageBox(kNoLibrariesText, kNoLibrariesCaption, platform::kMbOk | platform::kMbIconError);
    return kExitRefused;
  }

  platform::OsVersion os;
  // A failed version query ends start-up without any message box.
  if (!p_.os.version(&os)) return kExitRefused;
  std::uint16_t refusal = 0;
  if (!checkPlatform(os, &refusal)) return refuse(refusal);

  const std::string command = upperAscii(commandLine);
  if (command == kListModeSwitch) {
    state_.listMode = true;
  } else if (command == upperAscii(build_.launchSwitch)) {
    state_.listMode = false;
  } else {
    return refuse(kStringCommandLine);
  }

  // Cleared before the listener starts, so a first dispatcher request finds code 0 and is answered
  // as quitting.
  state_.activityCode = 0;

  // Fails when neither temp folder can be made or when any of the eight named events cannot be
  // created.
  if (!initialise()) return refuse(kStringInitialisation);

  // Link failures are not refusals: without the dispatcher the updater goes on with linkAvailable
  // false.
  attachToDispatcherLink();

  switch (identifyPlayer()) {
    case Identification::NoPlayer:
      // The exit path releases everything, but the process reports exit code 0, not the 18 that
      // exitPath returns.
      exitPath();
      return kExitRefused;
    case Identification::ExitRequested:
      // The dispatcher's quit request was answered meanwhile.
      return exitPath();
    case Identification::Done:
      break;
  }
  return continuation_.run(*this);
}

bool UpdaterStartup::checkPlatform(const platform::OsVersion& os, std::uint16_t* refusal) {
  if (os.platformId == platform::kPlatformWindows9x) {
    *refusal = (os.major > 4 || (os.major == 4 && os.minor > 0)) ? kStringWindows9x : kStringWindows95;
    return false;
  }
  if (os.platformId == platform::kPlatformNt) {
    // NT majors 4, 5 and 6 map to generation codes 2, 5 and 6. Any other major, such as 10, falls
    // through to kStringUnsupported, as does any other platform id.
    switch (os.major) {
      case 4: state_.osGeneration = kOsGenerationNt4; return true;
      case 5: state_.osGeneration = kOsGenerationNt5; return true;
      case 6: state_.osGeneration = kOsGenerationNt6; return true;
      default: break;
    }
  }
  *refusal = kStringUnsupported;
  return false;
}

std::string UpdaterStartup::text(std::uint16_t stringId) {
  return platform::utf8::fromUtf16(languages_.table().String(stringId), nullptr);
}

int UpdaterStartup::refuse(std::uint16_t stringId) {
  // Both texts come from the current language table. Returning 0 lets callers pass the refused
  // exit code straight back.
  p_.shell.messageBox(text(stringId), text(kStringCaption), platform::kMbOk | platform::kMbIconError);
  return kExitRefused;
}

bool UpdaterStartup::makeTempFolder() {
  // The folder is asked for without its trailing separator; "already there"
  // counts as success.
  auto create = [this](const std::string& folder) {
    // Drops the trailing separator: "C:/Temp/KelvaUpdater/" is created as "C:/Temp/KelvaUpdater".
    // Both callers append a name and a separator, so the string is never empty here.
    const std::string bare = folder.substr(0, folder.size() - 1);
    const platform::SysError e = p_.fs.createDirectory(bare);
    return e == platform::kOk || e == platform::kErrAlreadyExists;
  };
  // TEMP is tried first; an unset or empty variable, or a failed create, falls back to the system
  // drive.
  if (const auto temp = p_.env.get("TEMP"); temp && !temp->empty()) {
    const std::string folder = forwardSlashes(*temp + "/KelvaUpdater/");
    if (create(folder)) {
      state_.tempFolder = folder;
      return true;
    }
  }
  if (const auto drive = p_.env.get("SystemDrive"); drive && !drive->empty()) {
    const std::string folder = forwardSlashes(*drive + "\\KelvaUpdater\\");
    if (create(folder)) {
      state_.tempFolder = folder;
      return true;
    }
  }
  return false;
}

bool UpdaterStartup::initialise() {
  if (!makeTempFolder()) return false;
  // Plain concatenation, which relies on tempFolder ending with "/": "C:/Temp/KelvaUpdater/" +
  // "tmp.htm".
  for (int i = 0; i < kPageFileCount; ++i) state_.pageFiles[i] = state_.tempFolder + kPageFileNames[i];
  for (int i = 0; i < kWorkflowEventCount; ++i) {
    // Named, auto-reset and initially unsignalled. The first failure stops the loop, and the
    // events made so far stay in state_.
    state_.events[i] = p_.sync.createNamedEvent(kWorkflowEventNames[i], false, false, nullptr);
    if (!state_.events[i]) return false;
  }
  return true;
}

void UpdaterStartup::attachToDispatcherLink() {
  platform::SysError error = platform::kOk;
  std::unique_ptr<platform::SharedMemory> memory =
      p_.sharedMemory.open(link::kSharedMemoryName, link::kSharedMemorySize, &error);
  if (!memory) {
    trace_.debugTrace("%s - %s: OpenFileMapping FAILED, KelvaSvr not running. err: %d\n", kUnit, kFunction,
                      static_cast<int>(error));
    return;
  }
  link::LinkEvents events;
  // On this early return the opened memory, still a local unique_ptr, is closed.
  if (!events.create(p_.sync)) return;  // without its events the link cannot carry anything

  // The memory becomes shared, held by state_ and by the listener, so releaseDispatcherLink can
  // drop state_'s reference while the listener still runs.
  state_.linkMemory = std::move(memory);
  state_.linkEvents = events;
  // Read once before the listener starts; kValueHandedOver here leads to the Attached signal
  // below.
  state_.linkValueAtStart = state_.linkMemory->load32(link::kLinkValueOffset);
  listener_ = std::make_shared<LinkListener>(p_.clock, p_.debug, state_.linkMemory, events,
                                             static_cast<LinkListener::Owner&>(*this));
  std::shared_ptr<LinkListener> listener = listener_;
  // The thread captures its own shared_ptr copy, so the listener object outlives a reset of
  // listener_ for as long as the thread runs.
  listenerThread_ = platform::startThread([listener] { listener->run(); });
  if (!listenerThread_) {
    listener_.reset();
    releaseDispatcherLink();
    return;
  }
  // Set only after the listener thread has started.
  state_.linkAvailable = true;
  if (state_.linkValueAtStart == link::kValueHandedOver) {
    // Started by a handover: the dispatcher keeps the previous program until
    // it hears that this one is up.
    trace_.debugTrace("SET ----- Attached %d\n", link::traceHandle(state_.linkEvents.attached.get()));
    state_.linkEvents.attached->set();
  }
}

void UpdaterStartup::releaseDispatcherLink() {
  // Cleared first, so announceNewProgram no longer signals Exec. stop() makes the listener end
  // within one kStopCheckMs wait, so the join returns soon. Without a listener, only the state is
  // cleared.
  state_.linkAvailable = false;
  state_.linkEvents.release();
  state_.linkMemory.reset();
  if (listener_) {
    listener_->stop();
    listenerThread_->join();
    listenerThread_.reset();
    listener_.reset();
  }
}

void UpdaterStartup::requestExit() {
  // The flag and window_ are read and written under one lock, so a request either keeps
  // runMainWindow from entering its loop or reaches the window it has published.
  platform::MutexGuard lock(windowMu_);
  exitRequested_ = true;
  if (window_ != nullptr) window_->quit(kExitQuit);
}

bool UpdaterStartup::exitRequested() {
  platform::MutexGuard lock(windowMu_);
  return exitRequested_;
}

int UpdaterStartup::runMainWindow(const std::function<void()>& beforeLoop, const std::function<void()>& beforeExit) {
  platform::SysError error = platform::kOk;
  // A window that cannot be made still runs the exit path, but the exit code is 0.
  std::unique_ptr<platform::MainWindow> window = p_.windows.create(kMainWindowClass, &error);
  if (!window) {
    exitPath();
    return kExitRefused;
  }
  if (beforeLoop) beforeLoop();
  bool enter = false;
  {
    platform::MutexGuard lock(windowMu_);
    if (!exitRequested_) {
      window_ = window.get();
      enter = true;
    }
  }
  if (enter) {
    // Blocks until the loop ends. window_ is then cleared under the lock, so requestExit no longer
    // calls into a window about to be destroyed.
    window->run();
    platform::MutexGuard lock(windowMu_);
    window_ = nullptr;
  }
  if (beforeExit) beforeExit();
  window.reset();
  return exitPath();
}

bool UpdaterStartup::announceNewProgram() {
  return kelva::announceNewProgram(state_.linkAvailable, state_.activityCode, state_.linkEvents.exec.get(), p_.debug);
}

bool UpdaterStartup::waitUnlessExit(std::uint32_t ms) {
  // Example: ms 250 with kExitCheckMs 100 sleeps 100, 100 and 50, checking the flag before each
  // slice. With ms 0 nothing is slept and only the current flag is reported.
  for (std::uint32_t left = ms; left > 0;) {
    if (exitRequested()) return false;
    const std::uint32_t slice = left < kExitCheckMs ? left : kExitCheckMs;
    p_.clock.sleepMs(slice);
    left -= slice;
  }
  return !exitRequested();
}

UpdaterStartup::Identification UpdaterStartup::identifyPlayer() {
  DeviceState& device = state_.device;
  device.identity.region.clear();
  device.clearIdentity();
  device.deviceMode = detection_.CheckDeviceInfo();
  const DeviceIdentity& id = device.identity;
  // Retries only while region, type and serial are all empty, up to 5 times at 10 s each. A device
  // that reports nothing therefore adds up to 50 s before its mode is judged.
  for (int retries = 0; id.region.empty() && id.type.empty() && id.serial.empty() && retries < kIdentityRetries;
       ++retries) {
    if (!waitUnlessExit(kRetryWaitMs)) return Identification::ExitRequested;
    device.deviceMode = detection_.CheckDeviceInfo();
  }
  // Catches a quit answered during the last CheckDeviceInfo call, which the sliced waits do not
  // cover.
  if (exitRequested()) return Identification::ExitRequested;

  switch (device.deviceMode) {
    case kModeNoPlayer:
      return Identification::NoPlayer;
    case kModeMtpIdentified:
      // The server's verdict turns an identified MTP player into allowed or not allowed. Not
      // allowed also sets error code 7 for the error page.
      if (mtpPermission_.IsMTPModeAllowed()) {
        trace_.debugTrace("%s--%s: Check MTP Mode = ALLOWED\n", kUnit, kFunction);
        device.deviceMode = kModeMtpAllowed;
      } else {
        trace_.debugTrace("%s--%s: Check MTP Mode = NOT ALLOWED\n", kUnit, kFunction);
        device.deviceMode = kModeMtpNotAllowed;
        state_.errorCode = kErrorMtpNotAllowed;
      }
      break;
    case kModeMtpNotAllowed:
      trace_.debugTrace("%s--%s: Check MTP Mode = NOT ALLOWED\n", kUnit, kFunction);
      state_.errorCode = kErrorMtpNotAllowed;
      break;
    default:
      break;
  }

  // A fixed 2 s pause after identification, which a quit also ends early.
  if (!waitUnlessExit(kSettleWaitMs)) return Identification::ExitRequested;

  // Example: series "T900" with controller 3 sets backupNotice. formatNotice then stays false even
  // for a P520 at "1.00.00", because the two notices exclude each other.
  state_.backupNotice = id.series == "T900" && id.controller < 4;
  state_.formatNotice = !state_.backupNotice && isOneOf(id.type, {"P510", "P520", "P530"}) && id.version == "1.00.00";

  trace_.debugTrace("%s--%s: DeviceDrive= %s\n", kUnit, kFunction, id.drive.c_str());
  trace_.debugTrace("%s--%s: DeviceType= %s\n", kUnit, kFunction, id.type.c_str());
  trace_.debugTrace("%s--%s: DeviceVersion= %s\n", kUnit, kFunction, id.version.c_str());
  trace_.debugTrace("%s--%s: DeviceRegion= %s\n", kUnit, kFunction, id.region.c_str());
  trace_.debugTrace("%s--%s: DeviceSeries= %s\n", kUnit, kFunction, id.series.c_str());
  trace_.debugTrace("%s--%s: DeviceSerial= %s\n", kUnit, kFunction, id.serial.c_str());
  return Identification::Done;
}

int UpdaterStartup::exitPath() {
  // The region file, the tray and the worker threads join this path with
  // the parts that make them.
  releaseDispatcherLink();
  for (auto& event : state_.events) event.reset();
  return kExitQuit;
}

}  // namespace kelva
