// The firmware installation: puts the checked package's files on the player,
// or runs the program the package names, on a thread of its own.
//
// UpgradeDeviceFirmware chooses by the device mode: a mass-storage player gets
// the files copied to its drive (UpgradeDeviceFirmwareMSC); an MTP player
// runs the package's program when the header asked for one
// (UpgradeDeviceFirmwareEXE), otherwise the MTP ways, reached through the
// `upgradeOverMtp` hook. Every way ends with the firmware item state 10
// (installed) or 9 (failed), the trace line "SET ----- UpgradeFirm %d" and
// one signal of the "UpgradeFirm" event.
//
// The mass-storage way never leaves the player without its firmware files:
//   1. every file is copied to "<target>.tmp", flushed to the device and its
//      size checked; a failure deletes the ".tmp" files and touches nothing
//      else (the unpacked sources stay until the installation succeeded);
//   2. a journal ("KelvaUpdate.journal" in the drive's root, written through
//      to the device) lists each target path relative to the root and
//      whether it existed;
//   3. existing targets are renamed to "<target>.old", then every ".tmp" to
//      its target;
//   4. deleting the journal is the commit; the ".old" files go afterwards.
// A failure in 2-4 while the player is still there rolls back at once: new
// files are deleted and the ".old" files renamed back. A player unplugged in
// the middle keeps the journal; RecoverInterruptedInstallation, run at the
// start of the next mass-storage installation (and callable whenever the
// player is found again), rolls back from it. So the player holds either all
// of its old files or all of the new ones once it is seen again, and at every
// moment each old file is on it under its own name or its ".old" name.
//
// Threads: Start runs UpgradeDeviceFirmware on a new thread; Stop (and the
// destructor) ends the only wait that has no natural end (the package's
// program) and joins. Waits on the program are made in slices so that Stop
// is seen; the program itself is never ended by force.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/util/trace.h"
#include "platform/platform.h"
#include "platform/thread.h"
#include "updater/catalogue/update_selection.h"
#include "updater/device/device_identity.h"
#include "updater/install/install_state.h"

namespace kelva::install {

inline constexpr int kFirmwareFailed = 9;
inline constexpr int kFirmwareInstalled = 10;
// The dispatcher's activity code while the package's program runs.
inline constexpr int kActivityFirmwareProgram = 23;

inline constexpr char kInstallJournalName[] = "KelvaUpdate.journal";
inline constexpr char kTempSuffix[] = ".tmp";
inline constexpr char kBackupSuffix[] = ".old";

struct FirmwareInstallationHooks {
  // The firmware row's progress display (ShowProgress(percent, item)).
  std::function<void(int percent, int item)> progress;
  // The two MTP ways (files sent over MTP or inserted through the media device
  // manager, with their own progress); returns the firmware item state.
  std::function<int()> upgradeOverMtp;
};

class FirmwareInstallation {
 public:
  static constexpr std::uint32_t kSettleMs = 2000;
  static constexpr std::size_t kCopyChunk = 1u << 20;
  // Slice of the wait for the package's program.
  static constexpr std::uint32_t kProgramPollMs = 200;
  static constexpr std::uint64_t kMaxJournalBytes = 1u << 20;

  FirmwareInstallation(platform::Platform& platform, const DeviceState& device, CatalogueResults& results,
                       InstallState& install, platform::Event& upgradeFirm, std::atomic<int>& activityCode,
                       FirmwareInstallationHooks hooks = {});
  ~FirmwareInstallation();
  FirmwareInstallation(const FirmwareInstallation&) = delete;
  FirmwareInstallation& operator=(const FirmwareInstallation&) = delete;

  // Starts UpgradeDeviceFirmware on its own thread; false when no thread
  // could be made (the failure ending has then run on the caller's thread).
  bool Start();
  // Ends the wait for a running package program and joins the thread.
  void Stop();

  // The thread's body: the way for the device mode, then the ending.
  void UpgradeDeviceFirmware();
  // The ways; each returns the firmware item state it ends with.
  int UpgradeDeviceFirmwareMSC();
  int UpgradeDeviceFirmwareEXE();
  // 1 when the program was started and has ended, 0 when it could not be
  // started (or Stop came first).
  int LaunchAppAndWait(const std::string& commandLine);

  // Rolls back an installation the player was unplugged in (its journal on
  // the drive). True when there was none or the roll-back finished.
  bool RecoverInterruptedInstallation();

 private:
  struct Placement {
    std::string relative;  // target path below the drive's root
    bool existed = false;
  };

  void progress(int percent);
  std::string journalPath() const;
  bool copyToDevice(const std::string& from, const std::string& to, std::uint64_t expected);
  bool writeJournal(const std::vector<Placement>& placements);
  bool rollBack(const std::vector<Placement>& placements);
  void deleteTempFiles(const std::vector<FirmwareFile>& files);
  bool exists(const std::string& path);
  bool deleteBackup(const std::string& path);
  int failMsc(const std::vector<FirmwareFile>& files);

  platform::Platform& p_;
  const DeviceState& device_;
  CatalogueResults& results_;
  InstallState& install_;
  platform::Event& upgradeFirm_;
  std::atomic<int>& activityCode_;
  FirmwareInstallationHooks hooks_;
  Trace trace_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<platform::Thread> thread_;
};

}  // namespace kelva::install
