// The dispatcher: watches the device enumeration, starts the updater when a
// player appears, asks it to quit when the player goes, and puts a new
// updater program in place when the updater hands over to it.
//
// Threads: the main thread (WinMain: set-up, the hidden window's loop), the
// watch thread (Run, highest priority), the handover thread
// (ProcessIntercommunication) and one watcher thread per started updater
// that waits for its end. The flags are atomics; the updater's process lives
// in one slot shared with the watcher threads, so each process is released
// exactly once, by whoever takes it out of the slot. A quit request clears
// the running flag while it is open and sets it again only for an updater
// that still lives, so an updater that ends meanwhile is forgotten and the
// next plug-in starts a new one.
//
// Run and ProcessIntercommunication loop until the service is told to stop
// (stopThreads, after the message loop ends); watcher threads are left to
// run on by themselves and touch nothing but the shared slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/config/build_settings.h"
#include "common/link/link.h"
#include "common/util/trace.h"
#include "platform/platform.h"
#include "platform/thread.h"

namespace kelva {

namespace dispatch {

inline constexpr char kTag[] = "KelvaDispatch";
inline constexpr char kDriverUtilityTag[] = "KelvaSvr-DriverUtility";
inline constexpr char kWindowClass[] = "KelvaDispach";

// Results of GetApplicationPathFromReg.
inline constexpr int kPathFound = 0;
inline constexpr int kSettingsKeyUnavailable = 110;
inline constexpr int kPathMissing = 4306;

// Results of FindKelvaType.
inline constexpr int kMscPlayer = 0;
inline constexpr int kMtpPlayer = 1;
inline constexpr int kNoPlayer = 2;

// Exit codes of WinMain.
inline constexpr int kExitAlreadyRunning = 0;
inline constexpr int kExitSetupFailed = 1;

// The fixed waits.
inline constexpr std::uint32_t kPassWaitMs = 1000;       // after a change, before the look, after the pass
inline constexpr std::uint32_t kLaunchWaitMs = 1000;     // before a launch by the watch loop
inline constexpr std::uint32_t kAnswerWaitMs = 1000;     // for Done
inline constexpr std::uint32_t kRetryPauseMs = 2000;     // after a busy answer or none
inline constexpr std::uint32_t kTerminateWaitMs = 1000;  // after the quitting answer
inline constexpr std::uint32_t kCopyWaitMs = 500;        // around the program replacement

// The handover's own bounds. A new updater has this long to start and attach
// to the link (it sets Attached) before the previous program is put back; it
// is looked at every kAttachPollMs. An updater asked to quit for the handover
// has kUpdaterEndWaitMs to be gone before its file is touched.
inline constexpr std::uint32_t kAttachWaitMs = 30000;
inline constexpr std::uint32_t kAttachPollMs = 100;
inline constexpr std::uint32_t kUpdaterEndWaitMs = 10000;

// Beside the updater's program, in its folder: the new program while it is
// written and checked (it replaces the program in one step), and the
// previous program, kept until the new one has attached.
inline constexpr char kStagingFile[] = "KelvaUpdater.new";
inline constexpr char kPreviousFile[] = "KelvaUpdater.old";
// The product name in the version resource of every program of the suite.
inline constexpr char kSuiteProductName[] = "Kelva Updater";

}  // namespace dispatch

class CKelvaService {
 public:
  CKelvaService(platform::Platform& platform, const BuildSettings& build);
  virtual ~CKelvaService();
  CKelvaService(const CKelvaService&) = delete;
  CKelvaService& operator=(const CKelvaService&) = delete;

  // The watch loop: one RunPass after the other until stopThreads.
  virtual void Run();
  // Ends the updater if it runs: one of the dispatcher's named operations,
  // kept although nothing in the program calls it today (the program ends
  // with its message loop and leaves a running updater alone).
  virtual void Stop();
  // 0 started, 1 failed.
  virtual int LaunchUpdater();
  // The quit request over the link.
  virtual void TerminateUpdater();
  // 0, 110 (settings key missing) or 4306 (UPDATERPATH empty).
  virtual int GetApplicationPathFromReg();
  // Waits for a change of either enumeration key: 0, or a system error.
  virtual int WaitForKelvaDevice();

  // 0 mass-storage player, 1 MTP player, 2 none.
  int FindKelvaType();
  // The handover thread: HandoverPass after HandoverPass until stopThreads.
  void ProcessIntercommunication();

  // The program: reads the updater's path, makes the link, starts the
  // handover thread, the hidden window and the watch thread, and runs the
  // message loop; returns the exit code.
  int WinMain();

  // One pass of the watch loop.
  void RunPass();
  // One wait for NewAppReady and, when the value says so, the handover:
  // the old updater is ended; the new program is written beside the
  // program, checked (complete, a program of the suite, signed) and put in
  // place in one step, the previous program kept; the new updater is started
  // and, when it does not attach in time, the previous program is put back
  // and started with the link value 5. At every moment the program's path
  // holds a complete program. False when the wait failed or the service is
  // stopping.
  bool HandoverPass();
  // Whether the file's version resource names the suite's product.
  bool isSuiteProgram(const std::string& path);
  // At start, what a handover cut short by the end of the dispatcher left
  // behind: a staging file is deleted (it was never in place), and a kept
  // previous program means the new one was never seen to attach, so the
  // previous one is put back in one step.
  void recoverInterruptedHandover();

  // WinMain's link set-up: the two change events, the shared memory and
  // the three link events; -1 when all is made, otherwise the exit code.
  int createLinkObjects();
  // Ends Run and ProcessIntercommunication and waits for them.
  void stopThreads();

  // For tests and the trace.
  bool running() const { return slot_->running.load(); }
  bool exited() const { return slot_->exited.load(); }
  bool handover() const { return handover_.load(); }
  bool updaterKnown() const;
  void setFlags(bool running, bool exited, bool handover);
  const std::string& updaterPath() const { return updaterPath_; }
  const std::string& newProgramPath() const { return newProgramPath_; }
  const std::string& stagingPath() const { return stagingPath_; }
  const std::string& previousPath() const { return previousPath_; }
  const std::string& commandLine() const { return commandLine_; }
  platform::SharedMemory* linkMemory() { return memory_.get(); }

 private:
  // What a watcher thread shares with the service; it outlives both.
  struct UpdaterSlot {
    platform::Mutex mu;
    std::shared_ptr<platform::Process> process;
    std::atomic<bool> running{false};
    std::atomic<bool> exited{false};
  };

  std::shared_ptr<platform::Process> currentProcess() const;
  // Takes the process out of the slot (nullptr when none).
  std::shared_ptr<platform::Process> forgetProcess();
  // Only when the slot still holds `process`.
  void forgetProcess(const std::shared_ptr<platform::Process>& process);
  // After a busy answer or none: running again when the updater still
  // lives; an updater that ended meanwhile is forgotten.
  void keepRunningIfAlive(const std::shared_ptr<platform::Process>& process);
  static void watch(const std::shared_ptr<UpdaterSlot>& slot, const std::shared_ptr<platform::Process>& process);

  std::int32_t linkValue();
  void setLinkValue(std::int32_t value);

  // The handover's steps (handover thread).
  enum class StartOutcome { Attached, Ended, TimedOut };
  bool placeNewProgram();
  // Deletes the announced program and its detached signature, if any.
  void deleteNewProgram();
  platform::SysError writeStaging(std::uint64_t* copied);
  platform::SysError keepPrevious();
  void startNewProgram();
  StartOutcome waitForAttach(const std::shared_ptr<platform::Process>& process);
  // Whether the process ended within `limitMs`.
  bool waitForEnd(platform::Process& process, std::uint32_t limitMs);
  void putPreviousBack(const char* reason, const std::shared_ptr<platform::Process>& failed);
  void startPreviousAgain();
  // Before an updater is started by the handover: no process in the slot,
  // neither running nor ended by itself.
  void clearSlotForHandoverStart();

  platform::Platform& p_;
  const BuildSettings& build_;
  Trace trace_;

  std::shared_ptr<UpdaterSlot> slot_;
  std::atomic<bool> handover_{false};
  std::atomic<bool> stopping_{false};
  bool changeSeen_ = false;  // watch thread only

  std::string updaterPath_;
  std::string newProgramPath_;
  std::string stagingPath_;
  std::string previousPath_;
  std::string commandLine_;

  std::unique_ptr<platform::Event> mscChanged_;
  std::unique_ptr<platform::Event> mtpChanged_;
  std::unique_ptr<platform::SharedMemory> memory_;
  link::LinkEvents events_;

  std::unique_ptr<platform::Thread> watchThread_;
  std::unique_ptr<platform::Thread> handoverThread_;
};

}  // namespace kelva
