// The updater's start-up sequence and the process-wide state it owns.
//
// UpdaterStartup::WinMain runs on the main thread from process start: the
// language libraries, the operating-system check, the command line, the temp
// folder and the workflow events, the dispatcher link, and the identification
// of the player. What follows identification (the hidden window, the tray,
// the user-interface controller, the region configuration, the first
// decision and the message loop) is handed to a StartupContinuation, which
// returns the process exit code.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/config/build_settings.h"
#include "common/link/link.h"
#include "common/util/trace.h"
#include "platform/platform.h"
#include "platform/thread.h"
#include "updater/device/device_identity.h"
#include "updater/lang/language_table.h"
#include "updater/shell/link_listener.h"

namespace kelva {

// Error codes shown by the error page.
inline constexpr int kErrorNone = 0;
inline constexpr int kErrorMtpNotAllowed = 7;

// Exit codes of the process.
inline constexpr int kExitRefused = 0;
inline constexpr int kExitQuit = 18;

// The window class of the hidden main window.
inline constexpr char kMainWindowClass[] = "UInstaller";

// The eight workflow events, created at start-up as auto-reset events.
enum WorkflowEvent : int {
  kEventCheckAllUpdates,
  kEventDownloadApplication,
  kEventDownloadFirmware,
  kEventDownloadUserManual,
  kEventDownloadMediaConverter,
  kEventUpgradeUM,
  kEventUpgradeSMC,
  kEventUpgradeFirm,
  kWorkflowEventCount
};
inline constexpr const char* kWorkflowEventNames[kWorkflowEventCount] = {
    "CheckAllUpdates",    "DownloadApplication", "DownloadFirmware", "DownloadUserManual",
    "DownloadMediaConverter", "UpgradeUM",       "UpgradeSMC",       "UpgradeFirm",
};

// The page files, in the temp folder.
enum PageFile : int {
  kPageTmp,
  kPageIframe,
  kPageIframeApp,
  kPageIframeFirm,
  kPageIframeUM,
  kPageIframeSMC,
  kPageIframeDone,
  kPageIframeRegions,
  kPageIframeLanguages,
  kPageIframeSummary,
  kPageFileCount
};
inline constexpr const char* kPageFileNames[kPageFileCount] = {
    "tmp.htm",        "iframe.htm",     "iframeApp.htm",     "iframeFirm.htm",         "iframeUM.htm",
    "iframeSMC.htm",  "iframeDone.htm", "iframeRegions.htm", "iframeLanguages.htm", "iframeSummary.htm",
};

// OS generation codes.
inline constexpr std::uint16_t kOsGenerationNt4 = 2;
inline constexpr std::uint16_t kOsGenerationNt5 = 5;
inline constexpr std::uint16_t kOsGenerationNt6 = 6;

// Everything start-up sets up for the rest of the updater. One per process,
// owned by the program's context; written by start-up before any other
// thread starts.
struct UpdaterState {
  // Written by the workflow, the downloads, the installation and the pages.
  std::atomic<int> errorCode{kErrorNone};
  bool listMode = false;
  std::uint16_t osGeneration = 0;
  bool backupNotice = false;
  bool formatNotice = false;
  std::string targetRegion;  // set once the continuation reaches it
  std::atomic<bool> windowShown{false};
  // What the link listener reports to the dispatcher; written by start-up,
  // the install steps and the listener.
  std::atomic<int> activityCode{0};
  // Set by start-up when the dispatcher's shared memory opened; cleared by
  // the exit path.
  std::atomic<bool> linkAvailable{false};
  // The link value found at start-up (3: started by a handover); -1 without
  // the link.
  std::int32_t linkValueAtStart = -1;
  std::shared_ptr<platform::SharedMemory> linkMemory;
  link::LinkEvents linkEvents;
  std::string tempFolder;    // forward slashes, ends with "/"
  std::array<std::string, kPageFileCount> pageFiles;
  std::array<std::unique_ptr<platform::Event>, kWorkflowEventCount> events;
  DeviceState device;
};

// CheckDeviceInfo of device detection: fills the identity of the DeviceState
// it was made with and returns the device mode (0, 1, 3, 4 or 5).
class PlayerDetection {
 public:
  virtual ~PlayerDetection() = default;
  virtual int CheckDeviceInfo() = 0;
};

// The server's verdict whether an MTP player may be updated in MTP mode.
class MtpModePermission {
 public:
  virtual ~MtpModePermission() = default;
  virtual bool IsMTPModeAllowed() = 0;
};

class UpdaterStartup;

// What runs after identification: window class, web addresses, main window
// and tray, user-interface controller, region configuration, the first
// decision and the message loop. Returns the process exit code.
class StartupContinuation {
 public:
  virtual ~StartupContinuation() = default;
  virtual int run(UpdaterStartup& startup) = 0;
};

// Used while the tray, the windows and the workflow are not part of the
// program: start-up ends through the exit path (exit code 18) right after
// identification.
class EndAfterIdentification : public StartupContinuation {
 public:
  int run(UpdaterStartup& startup) override;
};

// Used while the tray and the workflow are not part of the program: with the
// dispatcher link the updater stays, idle, in the hidden main window's loop
// until the dispatcher asks it to quit (or the window is closed); without
// the link it ends right after identification as EndAfterIdentification.
class IdleWhileLinked : public StartupContinuation {
 public:
  int run(UpdaterStartup& startup) override;
};

class UpdaterStartup : private LinkListener::Owner {
 public:
  static constexpr int kIdentityRetries = 5;
  static constexpr std::uint32_t kRetryWaitMs = 10000;
  static constexpr std::uint32_t kSettleWaitMs = 2000;
  // The waits of identification are made in slices of this length, so that
  // a quit answered meanwhile ends them early.
  static constexpr std::uint32_t kExitCheckMs = 100;

  UpdaterStartup(platform::Platform& platform, const BuildSettings& build, lang::LanguageLibraries& languages,
                 PlayerDetection& detection, MtpModePermission& mtpPermission, StartupContinuation& continuation,
                 UpdaterState& state);

  // The whole start-up; the process exit code.
  int WinMain(const std::string& commandLine);

  // The orderly shutdown: releases what start-up made and returns the exit
  // code of the message loop (18). Runs on the main thread.
  int exitPath();

  // From any thread (the link listener): the exit path is wanted. Ends the
  // hidden main window's loop, whose thread then runs the exit path; asked
  // before the loop runs, the loop is not entered at all.
  void requestExit() override;
  bool exitRequested();

  // Registers "UInstaller", creates the hidden main window and runs its loop
  // until the window is closed or requestExit; then the exit path. Returns
  // the exit code (0 when the window cannot be made). `beforeLoop` runs on
  // this thread once the window exists (the rest of start-up), `beforeExit`
  // after the loop ended and before the exit path (the continuation's part
  // of it); either may be empty.
  int runMainWindow(const std::function<void()>& beforeLoop = {}, const std::function<void()>& beforeExit = {});

  // The ready announcement (activity code 18, Exec); false without the link.
  bool announceNewProgram();

  UpdaterState& state() { return state_; }
  platform::Platform& platform() { return p_; }

 private:
  int refuse(std::uint16_t stringId);
  bool checkPlatform(const platform::OsVersion& os, std::uint16_t* refusal);
  bool initialise();
  bool makeTempFolder();
  void attachToDispatcherLink();
  void releaseDispatcherLink();
  std::atomic<int>& activityCode() override { return state_.activityCode; }
  enum class Identification { Done, NoPlayer, ExitRequested };
  // NoPlayer and ExitRequested end start-up through the exit path; the
  // latter when the link listener answered a quit request meanwhile.
  Identification identifyPlayer();
  // Sleeps `ms` through the clock unless the exit is requested; false when
  // it was (before or during the wait).
  bool waitUnlessExit(std::uint32_t ms);
  std::string text(std::uint16_t stringId);

  platform::Platform& p_;
  const BuildSettings& build_;
  lang::LanguageLibraries& languages_;
  PlayerDetection& detection_;
  MtpModePermission& mtpPermission_;
  StartupContinuation& continuation_;
  UpdaterState& state_;
  Trace trace_;

  std::shared_ptr<LinkListener> listener_;
  std::unique_ptr<platform::Thread> listenerThread_;
  platform::Mutex windowMu_;
  platform::MainWindow* window_ = nullptr;  // while runMainWindow runs its loop
  bool exitRequested_ = false;
};

}  // namespace kelva
