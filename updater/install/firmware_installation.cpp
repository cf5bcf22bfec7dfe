/*
 * Installs the unpacked firmware package on the player on a thread of its own, choosing the route
 * from the device mode. Mass storage copies each file beside its target, writes a journal of the
 * placements, moves the old files aside and the new ones in, and commits by deleting the journal.
 * An allowed MTP mode either runs the package's own program and waits for it, or uses the MTP
 * hook. The thread then stores the firmware item state and sets the UpgradeFirm event, which the
 * install stage waits for. Start joins any earlier thread first; Stop sets the stop flag and
 * joins.
 */
#include "updater/install/firmware_installation.h"

#include <cstdio>

#include "common/util/file_helper.h"
#include "updater/install/firmware_package.h"
#include "updater/install/program_check.h"
#include "updater/ui/ui_controller.h"

namespace kelva::install {

namespace {

constexpr char kUpgradeFunction[] = "UpgradeDeviceFirmware";
constexpr char kMscFunction[] = "UpgradeDeviceFirmwareMSC";
constexpr char kExeFunction[] = "UpgradeDeviceFirmwareEXE";
constexpr char kLaunchFunction[] = "LaunchAppAndWait";
// The journal's first line; recovery reads the placement lines only after this exact heading, so
// any other first line yields no placements and recovery just deletes the journal.
constexpr char kJournalHeading[] = "KELVA INSTALL JOURNAL 1";

// A journal line's path: folders and a file name, each a safe name.
bool isSafeRelativePath(const std::string& path) {
  // A trailing separator would name a folder rather than a file, and "/" or an empty path names
  // nothing; everything else is left to IsSafeTarget.
  return path != "/" && !path.empty() && !isPathSeparator(path.back()) && IsSafeTarget(path);
}

}  // namespace

FirmwareInstallation::FirmwareInstallation(platform::Platform& platform, const DeviceState& device,
                                           CatalogueResults& results, InstallState& install,
                                           platform::Event& upgradeFirm, std::atomic<int>& activityCode,
                                           FirmwareInstallationHooks hooks)
    : p_(platform),
      device_(device),
      results_(results),
      install_(install),
      upgradeFirm_(upgradeFirm),
      activityCode_(activityCode),
      hooks_(std::move(hooks)),
      trace_(platform.debug) {}

FirmwareInstallation::~FirmwareInstallation() { Stop(); }

// Stop comes first so that only one installation thread exists, and stop_ is cleared only after
// the old thread is joined. If no thread starts, the item is marked failed and the event is still
// set, so the waiting install stage does not hang.
bool FirmwareInstallation::Start() {
  Stop();
  stop_ = false;
  thread_ = platform::startThread([this] { UpgradeDeviceFirmware(); });
  if (!thread_) {
    trace_.debugTrace("%s - %s: Could not start the installation thread\n", kPackageUnit, kUpgradeFunction);
    results_.itemStates[kItemFirmware] = kFirmwareFailed;
    trace_.debugTrace("SET ----- UpgradeFirm %d\n", eventTraceValue(upgradeFirm_));
    upgradeFirm_.set();
    return false;
  }
  trace_.debugTrace("CREATETHREAD ----- UpgradeDeviceFirmware %d\n",
                    static_cast<int>(reinterpret_cast<std::uintptr_t>(thread_.get())));
  return true;
}

// In this file stop_ is read only by the program wait in LaunchAppAndWait, so a mass-storage copy
// or the MTP hook runs to its end before join returns.
void FirmwareInstallation::Stop() {
  stop_ = true;
  if (thread_) {
    thread_->join();
    thread_.reset();
  }
}

void FirmwareInstallation::progress(int percent) {
  if (hooks_.progress) hooks_.progress(percent, ui::kProgressFirmware);
}

void FirmwareInstallation::UpgradeDeviceFirmware() {
  // Failed unless a route reports otherwise. Mass storage wins; an allowed MTP mode prefers the
  // package program when install_.launch is set, then the hook, and a mode with no route still
  // falls through to the signal below.
  int state = kFirmwareFailed;
  if (device_.deviceMode == kModeMsc) {
    state = UpgradeDeviceFirmwareMSC();
  } else if (device_.deviceMode == kModeMtpAllowed && install_.launch) {
    state = UpgradeDeviceFirmwareEXE();
  } else if (device_.deviceMode == kModeMtpAllowed && hooks_.upgradeOverMtp) {
    state = hooks_.upgradeOverMtp();
  } else if (device_.deviceMode == kModeMtpAllowed) {
    trace_.debugTrace("%s - %s: No way to install over MTP\n", kPackageUnit, kUpgradeFunction);
  } else {
    // The install stage waits for the event; a mode without a way still ends.
    trace_.debugTrace("%s - %s: No installation for device mode %d\n", kPackageUnit, kUpgradeFunction,
                      device_.deviceMode);
  }
  if (state == kFirmwareInstalled) install_.firmwareInstalled = true;
  // The state is stored before the event is set, so the waiter reads this run's result.
  results_.itemStates[kItemFirmware] = state;
  trace_.debugTrace("SET ----- UpgradeFirm %d\n", eventTraceValue(upgradeFirm_));
  upgradeFirm_.set();
}

// --- Mass storage ------------------------------------------------------------------

bool FirmwareInstallation::exists(const std::string& path) {
  platform::FileInfo info;
  return p_.fs.getInfo(path, &info) == platform::kOk;
}

std::string FirmwareInstallation::journalPath() const {
  return JoinPath(device_.identity.drive, kInstallJournalName);
}

// Progress covers 1 to 81 per file: with expected 1000, done 500 shows 500*80/1000+1 = 41, and the
// last block shows 81. A file with unknown size (expected 0) shows nothing.
bool FirmwareInstallation::copyToDevice(const std::string& from, const std::string& to, std::uint64_t expected) {
  std::unique_ptr<platform::File> in, out;
  if (p_.fs.open(from, platform::FileAccess::Read, platform::FileDisposition::OpenExisting, {}, &in) !=
      platform::kOk) {
    return false;
  }
  if (p_.fs.open(to, platform::FileAccess::Write, platform::FileDisposition::CreateAlways, {}, &out) !=
      platform::kOk) {
    return false;
  }
  std::vector<char> buffer(kCopyChunk);
  std::uint64_t done = 0;
  for (;;) {
    std::size_t got = 0;
    if (in->read(buffer.data(), buffer.size(), &got) != platform::kOk) return false;
    if (got == 0) break;
    std::size_t written = 0;
    if (out->write(buffer.data(), got, &written) != platform::kOk) return false;
    done += got;
    if (expected != 0) progress(static_cast<int>(done * 80 / expected + 1));
  }
  // The file is flushed and closed before the write-through handle reopens it.
  if (out->flush() != platform::kOk || out->close() != platform::kOk) return false;
  // Through to the device: a handle opened write-through commits what the
  // system still holds of the file.
  std::unique_ptr<platform::File> sync;
  platform::FileOptions through;
  through.writeThrough = true;
  if (p_.fs.open(to, platform::FileAccess::Write, platform::FileDisposition::OpenExisting, through, &sync) !=
      platform::kOk) {
    return false;
  }
  return sync->flush() == platform::kOk && sync->close() == platform::kOk;
}

void FirmwareInstallation::deleteTempFiles(const std::vector<FirmwareFile>& files) {
  for (const FirmwareFile& f : files) p_.fs.deleteFile(f.targetPath + kTempSuffix);
}

// An old firmware file may have been read-only; its backup still has to go.
bool FirmwareInstallation::deleteBackup(const std::string& path) {
  // Clearing the attributes first lets a read-only backup be deleted.
  p_.fs.setAttributes(path, 0);
  return p_.fs.deleteFile(path) == platform::kOk;
}

// Used only before any target has been moved, so removing the temporary copies is enough to undo
// the run.
int FirmwareInstallation::failMsc(const std::vector<FirmwareFile>& files) {
  deleteTempFiles(files);
  install_.firmwareFiles.clear();
  return kFirmwareFailed;
}

// One line per placement after the heading: "1 " when the target existed and so has a backup, "0 "
// when it is new, then the path under the drive. It is written through, so it is on the device
// before any file is moved.
bool FirmwareInstallation::writeJournal(const std::vector<Placement>& placements) {
  std::string text = std::string(kJournalHeading) + "\n";
  for (const Placement& pl : placements) text += std::string(pl.existed ? "1 " : "0 ") + pl.relative + "\n";
  std::unique_ptr<platform::File> file;
  platform::FileOptions through;
  through.writeThrough = true;
  if (p_.fs.open(journalPath(), platform::FileAccess::Write, platform::FileDisposition::CreateAlways, through,
                 &file) != platform::kOk) {
    return false;
  }
  std::size_t written = 0;
  const bool ok = file->write(text.data(), text.size(), &written) == platform::kOk && file->flush() == platform::kOk;
  return file->close() == platform::kOk && ok;
}

// Stops at the first entry that cannot be restored and leaves the journal, so a later recovery
// tries again; the journal is deleted only after every entry is undone, and that deletion decides
// the result.
bool FirmwareInstallation::rollBack(const std::vector<Placement>& placements) {
  bool ok = true;
  for (const Placement& pl : placements) {
    const std::string target = JoinPath(device_.identity.drive, pl.relative);
    const std::string backup = target + kBackupSuffix;
    if (pl.existed) {
      // Without its backup the old file was never moved: it is still there.
      if (exists(backup)) {
        if (exists(target) && p_.fs.deleteFile(target) != platform::kOk) ok = false;
        if (ok && p_.fs.moveFile(backup, target, false) != platform::kOk) ok = false;
      }
    } else if (exists(target) && p_.fs.deleteFile(target) != platform::kOk) {
      ok = false;
    }
    if (!ok) return false;
    p_.fs.deleteFile(target + kTempSuffix);
  }
  return p_.fs.deleteFile(journalPath()) == platform::kOk;
}

bool FirmwareInstallation::RecoverInterruptedInstallation() {
  const std::string path = journalPath();
  // No journal means the last run finished or never started.
  if (!exists(path)) return true;
  FileHelper files(p_.fs, p_.debug);
  // An oversized journal is refused rather than read, and the installation then fails.
  if (files.GetFileSize(path) > kMaxJournalBytes) {
    trace_.debugTrace("%s - %s: Installation journal too large: %s\n", kPackageUnit, kMscFunction, path.c_str());
    return false;
  }
  const std::string text = files.readFileToString(path);
  std::vector<Placement> placements;
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // A last line without a newline ends at the text's end, so it is still read.
    start = end + 1;
    if (first) {
      first = false;
      if (line != kJournalHeading) break;
      continue;
    }
    // Malformed or unsafe lines are skipped; "1 dir/file.bin" becomes the placement dir/file.bin
    // with existed true.
    if (line.size() > 2 && (line[0] == '0' || line[0] == '1') && line[1] == ' ' &&
        isSafeRelativePath(line.substr(2))) {
      placements.push_back({line.substr(2), line[0] == '1'});
    }
  }
  trace_.debugTrace("%s - %s: Rolling back an interrupted installation (%u files)\n", kPackageUnit, kMscFunction,
                    static_cast<unsigned>(placements.size()));
  return rollBack(placements);
}

int FirmwareInstallation::UpgradeDeviceFirmwareMSC() {
  progress(1);
  // A copy, because the failure paths clear install_.firmwareFiles while this list is still
  // walked.
  const std::vector<FirmwareFile> files = install_.firmwareFiles;
  const std::string& work = install_.packageWorkFolder;
  const std::string root = JoinPath(device_.identity.drive, "");

  // A journal from an interrupted run is undone first; if that fails, no new files are placed over
  // an unknown state.
  if (!RecoverInterruptedInstallation()) {
    trace_.debugTrace("%s - %s: Could not roll back an interrupted installation\n", kPackageUnit, kMscFunction);
    install_.firmwareFiles.clear();
    return kFirmwareFailed;
  }

  std::vector<Placement> placements;
  for (const FirmwareFile& f : files) {
    // Each target must begin with the drive root and have something after it; the rest is its
    // journal path, and a target elsewhere fails the run before anything is copied.
    const std::string relative = f.targetPath.size() > root.size() && f.targetPath.compare(0, root.size(), root) == 0
                                     ? f.targetPath.substr(root.size())
                                     : std::string();
    if (!isSafeRelativePath(relative)) {
      trace_.debugTrace("%s - %s: Target is not on the player: %s\n", kPackageUnit, kMscFunction,
                        f.targetPath.c_str());
      install_.firmwareFiles.clear();
      return kFirmwareFailed;
    }
    placements.push_back({relative, false});
  }

  // 1. Every file beside its target, flushed and measured.
  for (const FirmwareFile& f : files) {
    const std::string temp = f.targetPath + kTempSuffix;
    std::uint64_t expected = 0;
    // The copy's own result is not used: a failed copy shows up here as a missing temp file (size
    // 0) or a wrong size, and an unreadable catalogue size also fails.
    const bool sized = ByteCount(f.size, &expected);
    copyToDevice(FindUnpackedFile(p_.fs, work, f.fileName), temp, expected);
    platform::FileInfo info;
    if (p_.fs.getInfo(temp, &info) != platform::kOk) info.size = 0;
    if (!sized || info.size != expected) {
      trace_.debugTrace("%s - %s: Firmware file size is not correct: %s", kPackageUnit, kMscFunction,
                        f.fileName.c_str());
      return failMsc(files);
    }
  }
  progress(82);

  // 2. The journal, after stale backups of an earlier run are gone (a backup
  // left from a committed run would otherwise be taken for this run's).
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string backup = files[i].targetPath + kBackupSuffix;
    if (exists(backup) && !deleteBackup(backup)) {
      trace_.debugTrace("%s - %s: Could not delete an old backup: %s\n", kPackageUnit, kMscFunction, backup.c_str());
      return failMsc(files);
    }
    placements[i].existed = exists(files[i].targetPath);
  }
  progress(90);
  if (!writeJournal(placements)) {
    trace_.debugTrace("%s - %s: Could not write the installation journal: %s\n", kPackageUnit, kMscFunction,
                      journalPath().c_str());
    // A half-written journal is removed so that the next run does not roll back on it.
    p_.fs.deleteFile(journalPath());
    return failMsc(files);
  }

  // 3. Old files aside, new files in place; 4. the commit.
  auto renameFailed = [&](const std::string& what) {
    trace_.debugTrace("%s - %s: Could not rename file: %s", kPackageUnit, kMscFunction, what.c_str());
    if (!rollBack(placements)) {
      trace_.debugTrace("%s - %s: Roll-back incomplete; it is finished when the player is found again\n",
                        kPackageUnit, kMscFunction);
    }
    install_.firmwareFiles.clear();
    return kFirmwareFailed;
  };
  // All old files go aside before any new file moves in; roll-back tells moved from unmoved by
  // whether the backup exists.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (placements[i].existed &&
        p_.fs.moveFile(files[i].targetPath, files[i].targetPath + kBackupSuffix, false) != platform::kOk) {
      return renameFailed(files[i].targetPath);
    }
  }
  for (const FirmwareFile& f : files) {
    if (p_.fs.moveFile(f.targetPath + kTempSuffix, f.targetPath, false) != platform::kOk) {
      return renameFailed(f.targetPath + kTempSuffix);
    }
  }
  // Deleting the journal is the commit; if it cannot be deleted, the run is rolled back instead.
  if (p_.fs.deleteFile(journalPath()) != platform::kOk) return renameFailed(journalPath());
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Backups are deleted only after the commit; one left behind is removed in step 2 of a later
    // run.
    if (placements[i].existed) deleteBackup(files[i].targetPath + kBackupSuffix);
  }

  // The unpacked package has served.
  for (const FirmwareFile& f : files) p_.fs.deleteFile(FindUnpackedFile(p_.fs, work, f.fileName));
  p_.fs.deleteFile(JoinPath(work, kHeaderFileName));
  p_.fs.removeDirectory(work);

  progress(100);
  p_.clock.sleepMs(kSettleMs);
  install_.firmwareFiles.clear();
  return kFirmwareInstalled;
}

// --- The package's program ----------------------------------------------------------

int FirmwareInstallation::UpgradeDeviceFirmwareEXE() {
  const std::string& work = install_.packageWorkFolder;
  platform::FileInfo info;
  const bool folderThere = p_.fs.getInfo(work, &info) == platform::kOk && info.isDirectory();
  progress(20);
  if (!folderThere) {
    trace_.debugTrace("%s - %s: No package folder: %s\n", kPackageUnit, kExeFunction, work.c_str());
    return kFirmwareFailed;
  }
  const std::string& command = install_.launchCommand;
  const std::string program = LaunchProgram(command);
  if (!IsSafePackageName(program)) {
    trace_.debugTrace("%s - %s: Unsafe program in package: %s\n", kPackageUnit, kExeFunction, command.c_str());
    return kFirmwareFailed;
  }
  // The program is the package's own: named by its full path, so that no
  // program of that name elsewhere (the updater's folder, the search path)
  // is started instead.
  std::size_t rest = command.find(program) + program.size();
  if (rest < command.size() && command[rest] == '"') ++rest;
  const std::string programPath = FindUnpackedFile(p_.fs, work, program);
  const std::string line = "\"" + programPath + "\"" + command.substr(rest);
  // The launch goes ahead only when AcceptDownloadedProgram accepts the found path.
  if (!AcceptDownloadedProgram(p_, trace_, kPackageUnit, kExeFunction, programPath)) return kFirmwareFailed;

  activityCode_ = kActivityFirmwareProgram;
  progress(50);
  // A zero result from the launch, whether it did not start, could not be waited on, or was
  // stopped, counts as failed.
  if (LaunchAppAndWait(line) == 0) return kFirmwareFailed;
  progress(100);
  return kFirmwareInstalled;
}

// Returns 1 once the process has ended and 0 otherwise. The wait is polled every kProgramPollMs so
// that stop_ is seen; giving up the wait does not end the process in this code.
int FirmwareInstallation::LaunchAppAndWait(const std::string& commandLine) {
  platform::SysError error = platform::kOk;
  std::unique_ptr<platform::Process> process = p_.processes.start(commandLine, &error);
  if (!process) {
    trace_.debugTrace("%s - %s: CreateProcess failed (%d).\n", kPackageUnit, kLaunchFunction,
                      static_cast<int>(error));
    return 0;
  }
  trace_.debugTrace("WAIT ----- Process %d\n", static_cast<int>(process->id()));
  for (;;) {
    const platform::WaitStatus status = process->wait(kProgramPollMs);
    if (status == platform::WaitStatus::Signaled) break;
    if (status == platform::WaitStatus::Failed) {
      trace_.debugTrace("%s - %s: Cannot wait for the program\n", kPackageUnit, kLaunchFunction);
      return 0;
    }
    if (stop_) {
      trace_.debugTrace("%s - %s: Stopped waiting for the program\n", kPackageUnit, kLaunchFunction);
      return 0;
    }
  }
  return 1;
}

}  // namespace kelva::install
