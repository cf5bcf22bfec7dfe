// The firmware installation: the mass-storage way (with a file system that
// fails or loses the player at any step), the package-program way, and the
// choice of the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/text_case.h"
#include "tests/unit/install/firmware_test_support.h"
#include "updater/install/firmware_installation.h"
#include "updater/ui/ui_controller.h"

namespace kelva::install {
namespace {

using testing::FirmwareWorld;
using testing::kWork;

// Passes everything to the fake file system, and counts as a step every call
// that changes the player (drive E:): opening for writing, each write, flush
// and close of such a file, moves and deletes. The step `failAt` fails; with
// `unplug` the player is gone from that step on: every call on E: fails until
// `replug`. What the fake holds then is what the player kept.
class PlayerFaults : public platform::FileSystem {
 public:
  explicit PlayerFaults(platform::FileSystem& inner) : inner_(inner) {}

  // Zero never matches, because `step` raises `steps` to 1 before the first comparison, so the
  // default makes no step fail.
  int failAt = 0;
  bool unplug = false;
  // Counts every step on E:, including those refused after an unplug, so a clean run through this
  // wrapper gives the total number of steps that the fault loop walks through.
  int steps = 0;
  bool unplugged = false;
  // Clears only the fault, not `steps`, so counting goes on from where the failed run stopped and
  // no later step can hit `failAt` again.
  void replug() {
    unplugged = false;
    failAt = 0;
  }

  // Reads on E: are not steps, but they still fail while the player is gone; any handle opened on
  // E: is wrapped so that its own writes, flushes and close are counted.
  platform::SysError open(std::string_view path, platform::FileAccess access, platform::FileDisposition disposition,
                          platform::FileOptions options, std::unique_ptr<platform::File>* out) override {
    if (!onPlayer(path)) return inner_.open(path, access, disposition, options, out);
    if (unplugged) return platform::kErrNotReady;
    if (access != platform::FileAccess::Read) {
      // The step comes before the inner open, so a failing step leaves the file system exactly as
      // it was, with no half-created file.
      if (platform::SysError e = step()) return e;
    }
    std::unique_ptr<platform::File> file;
    if (platform::SysError e = inner_.open(path, access, disposition, options, &file)) return e;
    *out = std::make_unique<FaultyFile>(*this, std::move(file), access != platform::FileAccess::Read);
    return platform::kOk;
  }
  // Looking at the player is never a step; it only fails once the player is unplugged.
  platform::SysError getInfo(std::string_view path, platform::FileInfo* out) override {
    if (onPlayer(path) && unplugged) return platform::kErrNotReady;
    return inner_.getInfo(path, out);
  }
  // No separate unplug check is needed here: `step` itself returns `kErrNotReady` once `unplugged`
  // is set.
  platform::SysError setAttributes(std::string_view path, std::uint32_t attributes) override {
    if (onPlayer(path)) {
      if (platform::SysError e = step()) return e;
    }
    return inner_.setAttributes(path, attributes);
  }
  platform::SysError createDirectory(std::string_view path) override {
    if (onPlayer(path)) {
      if (platform::SysError e = step()) return e;
    }
    return inner_.createDirectory(path);
  }
  platform::SysError removeDirectory(std::string_view path) override {
    if (onPlayer(path)) {
      if (platform::SysError e = step()) return e;
    }
    return inner_.removeDirectory(path);
  }
  platform::SysError deleteFile(std::string_view path) override {
    if (onPlayer(path)) {
      if (platform::SysError e = step()) return e;
    }
    return inner_.deleteFile(path);
  }
  // A move that touches E: at either end counts as one step, even when it crosses drives.
  platform::SysError moveFile(std::string_view from, std::string_view to, bool replaceExisting) override {
    if (onPlayer(from) || onPlayer(to)) {
      if (platform::SysError e = step()) return e;
    }
    return inner_.moveFile(from, to, replaceExisting);
  }
  // A copy counts as a single step whatever its size, unlike a copy made through `open` and
  // `write`, where each write is a step.
  platform::SysError copyFile(std::string_view from, std::string_view to, bool failIfExists,
                              const platform::CopyProgress& progress) override {
    if (onPlayer(from) || onPlayer(to)) {
      if (platform::SysError e = step()) return e;
    }
    return inner_.copyFile(from, to, failIfExists, progress);
  }
  platform::SysError listDirectory(std::string_view path, std::vector<platform::DirEntry>* out) override {
    if (onPlayer(path) && unplugged) return platform::kErrNotReady;
    return inner_.listDirectory(path, out);
  }
  platform::SysError diskSpace(std::string_view path, platform::DiskSpace* out) override {
    if (onPlayer(path) && unplugged) return platform::kErrNotReady;
    return inner_.diskSpace(path, out);
  }
  // Passes through even while unplugged, because it only maps a name and touches no device.
  std::string nativePath(std::string_view path) override { return inner_.nativePath(path); }

  // With failAt 3: steps 1 and 2 succeed, and step 3 returns `kErrWriteFault`, after which steps 4
  // onward succeed again. With `unplug` set, step 3 returns `kErrNotReady` and sets `unplugged`,
  // so every later step also returns `kErrNotReady` until `replug`.
  platform::SysError step() {
    ++steps;
    if (unplugged) return platform::kErrNotReady;
    if (steps == failAt) {
      if (unplug) unplugged = true;
      return unplug ? platform::kErrNotReady : platform::kErrWriteFault;
    }
    return platform::kOk;
  }

 private:
  // Wraps a handle on the player. Reads fail only while unplugged, while seek and size always pass
  // through, so only changes to the player are counted.
  class FaultyFile : public platform::File {
   public:
    FaultyFile(PlayerFaults& owner, std::unique_ptr<platform::File> inner, bool writing)
        : owner_(owner), inner_(std::move(inner)), writing_(writing) {}
    platform::SysError read(void* buffer, std::size_t size, std::size_t* got) override {
      if (owner_.unplugged) return platform::kErrNotReady;
      return inner_->read(buffer, size, got);
    }
    // Every write is a step whatever access the handle was opened with; a file copied in several
    // pieces therefore gives several steps, one for each piece.
    platform::SysError write(const void* data, std::size_t size, std::size_t* written) override {
      if (platform::SysError e = owner_.step()) return e;
      return inner_->write(data, size, written);
    }
    platform::SysError seek(std::int64_t offset, platform::SeekFrom from, std::uint64_t* position) override {
      return inner_->seek(offset, from, position);
    }
    platform::SysError size(std::uint64_t* bytes) override { return inner_->size(bytes); }
    // Flushing a read-only handle changes nothing on the player, so it is not counted.
    platform::SysError flush() override {
      if (writing_) {
        if (platform::SysError e = owner_.step()) return e;
      }
      return inner_->flush();
    }
    // `closed_` makes a second close count nothing. The inner close always runs, and if the step
    // failed, its error is the one returned.
    platform::SysError close() override {
      // The handle goes whatever happens, as a system's handle does.
      platform::SysError e = writing_ && !closed_ ? owner_.step() : platform::kOk;
      closed_ = true;
      platform::SysError c = inner_->close();
      return e != platform::kOk ? e : c;
    }

   private:
    PlayerFaults& owner_;
    std::unique_ptr<platform::File> inner_;
    bool writing_;
    bool closed_ = false;
  };

  // The prefix test ignores case, so "e:\..." also counts. A path such as "E:\..\..\X" counts as
  // on the player too, because only its first two characters are looked at.
  bool onPlayer(std::string_view path) const { return platform::startsWithNoCase(path, "E:"); }

  // Held by reference: the inner file system must outlive this wrapper and every `FaultyFile` it
  // handed out.
  platform::FileSystem& inner_;
};

// Three files: two replace files the player has, one is new; the first is
// large enough to be copied in several pieces.
const std::string kNewFirmware = std::string(2500000, 'n') + "firmware";
// What the player holds before any installation; `allOld` compares against this.
const std::map<std::string, std::string> kOldFiles = {{"E:\\FW.BIN", "old firmware"},
                                                      {"E:\\SYSTEM\\BOOT.BIN", "old boot"}};
// What the player must hold after a successful installation; EXTRA.BIN appears only here, which is
// how `holds` tells the two states apart.
const std::map<std::string, std::string> kNewFiles = {
    {"E:\\FW.BIN", kNewFirmware}, {"E:\\SYSTEM\\BOOT.BIN", "new boot"}, {"E:\\SYSTEM\\EXTRA.BIN", "new extra"}};

class MscInstallationTest : public ::testing::Test {
 protected:
  MscInstallationTest() { prepare(w); }

  // Static so that the fault loop can build a fresh world for each step. The sizes are strings:
  // 2500008 for FW.BIN, 8 for "new boot" and 9 for "new extra", each matching its unpacked file.
  // The song on E: must survive every run.
  static void prepare(FirmwareWorld& x) {
    for (const auto& [path, contents] : kOldFiles) x.fp.fs.addFile(path, contents);
    x.fp.fs.addFile("E:\\MUSIC\\SONG.MP3", "the user's song");
    x.unpacked("header.txt", "DEVICE: P300\n");
    x.unpacked("FW.BIN", kNewFirmware);
    x.unpacked("BOOT.BIN", "new boot");
    x.unpacked("EXTRA.BIN", "new extra");
    x.install.firmwareFiles = {{"FW.BIN", std::to_string(kNewFirmware.size()), "E:\\FW.BIN"},
                               {"BOOT.BIN", "8", "E:\\SYSTEM\\BOOT.BIN"},
                               {"EXTRA.BIN", "9", "E:\\SYSTEM\\EXTRA.BIN"}};
    // The firmware item starts as ready to install; each test then checks which final state it
    // reaches.
    x.results.itemStates[kItemFirmware] = ui::kStatusReady;
  }

  // Builds a Platform identical to the world's, except for the file system, so the installation
  // can be given a `PlayerFaults` wrapper. Members are initialised in declaration order, so
  // `installation` comes last and the objects it is given already exist.
  struct Run {
    explicit Run(FirmwareWorld& x, platform::FileSystem& fs)
        : platform(platform::Platform{x.fp.clock, x.fp.codePage, x.fp.debug, x.fp.env, fs, x.fp.registry,
                                      x.fp.resources, x.fp.shell, x.fp.sync, x.fp.devices, x.fp.os, x.fp.http,
                                      x.fp.processes, x.fp.sharedMemory, x.fp.windows, x.fp.tasks, x.fp.signatures}),
          event(x.fp.sync.createEvent(false, false)),
          installation(platform, x.device, x.results, x.install, *event, activity,
                       FirmwareInstallationHooks{[this](int percent, int item) {
                                                   // Every progress report on this way must be for the
                                                   // firmware item; only the percentages are kept.
                                                   EXPECT_EQ(item, ui::kProgressFirmware);
                                                   progress.push_back(percent);
                                                 },
                                                 nullptr}) {}
    platform::Platform platform;
    std::unique_ptr<platform::Event> event;
    std::atomic<int> activity{0};
    std::vector<int> progress;
    FirmwareInstallation installation;
  };

  // Each listed path must hold exactly the given contents. With `exact`, EXTRA.BIN must also be
  // absent, so `allOld` rejects a player that received the new-only file, while `allNew` only
  // checks the three new files.
  static bool holds(FirmwareWorld& x, const std::map<std::string, std::string>& files, bool exact) {
    for (const auto& [path, contents] : files) {
      if (x.fp.fs.contents(path) != std::optional<std::string>(contents)) return false;
    }
    if (exact && x.fp.fs.exists("E:\\SYSTEM\\EXTRA.BIN")) return false;
    return true;
  }
  static bool allOld(FirmwareWorld& x) { return holds(x, kOldFiles, true); }
  static bool allNew(FirmwareWorld& x) { return holds(x, kNewFiles, false); }

  FirmwareWorld w;
};

TEST_F(MscInstallationTest, ReplacesThePlayersFilesAndCleansUp) {
  Run run(w, w.fp.fs);
  run.installation.UpgradeDeviceFirmware();
  EXPECT_EQ(w.results.itemStates[kItemFirmware], kFirmwareInstalled);
  EXPECT_TRUE(w.install.firmwareInstalled);
  // The event is signalled on this successful end as well as on failure, as the later tests check.
  EXPECT_EQ(run.event->wait(0), platform::WaitStatus::Signaled);
  EXPECT_TRUE(w.fp.debug.contains("SET ----- UpgradeFirm "));
  EXPECT_TRUE(allNew(w));
  EXPECT_EQ(w.fp.fs.contents("E:\\MUSIC\\SONG.MP3"), std::optional<std::string>("the user's song"));
  for (const auto& [path, contents] : kNewFiles) {
    EXPECT_FALSE(w.fp.fs.exists(path + ".tmp")) << path;
    EXPECT_FALSE(w.fp.fs.exists(path + ".old")) << path;
  }
  EXPECT_FALSE(w.fp.fs.exists("E:\\KelvaUpdate.journal"));
  // `kWork` is the unpacked package folder; after success it is removed together with the list of
  // firmware files below.
  EXPECT_FALSE(w.fp.fs.exists(kWork));  // the unpacked package has gone with its folder
  EXPECT_TRUE(w.install.firmwareFiles.empty());
  // The first file's progress runs from 1 through its pieces; then 82, 90
  // and 100, and the pause before the ending.
  ASSERT_FALSE(run.progress.empty());
  EXPECT_EQ(run.progress.front(), 1);
  // Following the formula in the comment below, 1048576*80/2500008 is 33 and 2097152*80/2500008 is
  // 67, so the first four reports are 1, 34, 68 and 81.
  EXPECT_TRUE(std::is_sorted(run.progress.begin(), run.progress.begin() + 4));
  EXPECT_EQ(run.progress[3], 81);  // 2.5 MB in three pieces: 1 MiB * 80 / size + 1, ..., 81
  const std::vector<int> tail(run.progress.end() - 3, run.progress.end());
  EXPECT_EQ(tail, (std::vector<int>{82, 90, 100}));
  // The only sleep is the 2000 ms pause before the ending.
  EXPECT_EQ(w.fp.clock.sleeps(), std::vector<std::uint32_t>{2000});
}

TEST_F(MscInstallationTest, ReadOnlyOldFileIsReplacedAndItsBackupRemoved) {
  // Made read-only before the run, so the old file that becomes the backup carries the attribute,
  // and the backup must still be removed.
  ASSERT_EQ(w.fp.fs.setAttributes("E:\\FW.BIN", platform::kAttrReadOnly), platform::kOk);
  Run run(w, w.fp.fs);
  run.installation.UpgradeDeviceFirmware();
  EXPECT_EQ(w.results.itemStates[kItemFirmware], kFirmwareInstalled);
  EXPECT_TRUE(allNew(w));
  EXPECT_FALSE(w.fp.fs.exists("E:\\FW.BIN.old"));
}

TEST_F(MscInstallationTest, FileThatArrivesWithAnotherSizeFailsAndKeepsEverything) {
  // The size check fails on the second file, after FW.BIN has passed it, yet the player must show
  // no trace of either.
  w.install.firmwareFiles[1].size = "9";  // the unpacked BOOT.BIN has 8 bytes
  Run run(w, w.fp.fs);
  run.installation.UpgradeDeviceFirmware();
  EXPECT_EQ(w.results.itemStates[kItemFirmware], kFirmwareFailed);
  EXPECT_FALSE(w.install.firmwareInstalled);
  EXPECT_EQ(run.event->wait(0), platform::WaitStatus::Signaled);
  EXPECT_TRUE(w.fp.debug.contains("UpgradeDeviceFirmwareMSC: Firmware file size is not correct: BOOT.BIN"));
  EXPECT_TRUE(allOld(w));
  for (const auto& [path, contents] : kNewFiles) EXPECT_FALSE(w.fp.fs.exists(path + ".tmp")) << path;
  // The sources stay for another try.
  EXPECT_EQ(w.fp.fs.contents(std::string(kWork) + "\\BOOT.BIN"), std::optional<std::string>("new boot"));
  EXPECT_EQ(w.fp.fs.contents(std::string(kWork) + "\\FW.BIN"), std::optional<std::string>(kNewFirmware));
}

TEST_F(MscInstallationTest, TargetOutsideThePlayerIsRefused) {
  // Index 2 is EXTRA.BIN; its target climbs out of E:. Because no FW.BIN.tmp exists afterwards,
  // every target is checked before the first copy.
  w.install.firmwareFiles[2].targetPath = "E:\\SYSTEM\\..\\..\\C:\\X";
  Run run(w, w.fp.fs);
  run.installation.UpgradeDeviceFirmware();
  EXPECT_EQ(w.results.itemStates[kItemFirmware], kFirmwareFailed);
  EXPECT_TRUE(allOld(w));
  EXPECT_FALSE(w.fp.fs.exists("E:\\FW.BIN.tmp"));
}

// Every step that changes the player, failing once or losing the player:
// afterwards (once the player is back and its journal has been looked at)
// it holds all of its old files or all of the new ones, and at the moment it
// was lost every old file was there under its own name or its backup name.
TEST_F(MscInstallationTest, FailureOrUnplugAtEveryStepLeavesOldOrNewFiles) {
  // First, a clean run through a counting wrapper with no fault learns how many steps a successful
  // installation makes.
  int total = 0;
  {
    FirmwareWorld x;
    prepare(x);
    PlayerFaults counting(x.fp.fs);
    Run run(x, counting);
    run.installation.UpgradeDeviceFirmware();
    ASSERT_EQ(x.results.itemStates[kItemFirmware], kFirmwareInstalled);
    total = counting.steps;
  }
  // Guards against a count so small that the loop below would cover little of the installation.
  ASSERT_GT(total, 10);
  // Each step from 1 to `total` is tried twice: once as a single write fault and once as the
  // player vanishing there, each in a fresh world.
  for (bool unplug : {false, true}) {
    for (int k = 1; k <= total; ++k) {
      SCOPED_TRACE((unplug ? "unplugged at step " : "failure at step ") + std::to_string(k));
      FirmwareWorld x;
      prepare(x);
      PlayerFaults faults(x.fp.fs);
      faults.failAt = k;
      faults.unplug = unplug;
      {
        Run run(x, faults);
        run.installation.UpgradeDeviceFirmware();
        EXPECT_EQ(run.event->wait(0), platform::WaitStatus::Signaled);
      }
      const int state = x.results.itemStates[kItemFirmware];
      ASSERT_TRUE(state == kFirmwareFailed || state == kFirmwareInstalled) << state;
      // A failed installation must keep every unpacked file, so that the next attempt can use them
      // again.
      if (state == kFirmwareFailed) {
        // Nothing of the package was thrown away.
        for (const char* name : {"FW.BIN", "BOOT.BIN", "EXTRA.BIN"}) {
          EXPECT_TRUE(x.fp.fs.exists(std::string(kWork) + "\\" + name)) << name;
        }
      }
      // A plain failure leaves the player reachable, so the installation itself must already have
      // restored the old files or finished the new ones and removed its journal.
      if (!unplug) {
        EXPECT_TRUE(state == kFirmwareInstalled ? allNew(x) : allOld(x)) << x.fp.debug.text();
        EXPECT_FALSE(x.fp.fs.exists("E:\\KelvaUpdate.journal"));
        continue;
      }
      // The player as it was pulled out: committed (all new files), or no
      // old file is lost.
      if (state == kFirmwareInstalled) {
        EXPECT_TRUE(allNew(x));
      } else {
        // Each old file may sit under its own name or as its ".old" backup at the moment of
        // unplugging; either is enough for recovery.
        for (const auto& [path, contents] : kOldFiles) {
          EXPECT_TRUE(x.fp.fs.contents(path) == std::optional<std::string>(contents) ||
                      x.fp.fs.contents(path + ".old") == std::optional<std::string>(contents))
              << path;
        }
      }
      // Plugged in again: the next installation's first act settles it.
      faults.replug();
      Run again(x, faults);
      EXPECT_TRUE(again.installation.RecoverInterruptedInstallation());
      // After a failure, recovery may either roll back or complete the new set; after a reported
      // success it must keep the new set.
      EXPECT_TRUE(state == kFirmwareInstalled ? allNew(x) : (allOld(x) || allNew(x))) << x.fp.debug.text();
      EXPECT_FALSE(x.fp.fs.exists("E:\\KelvaUpdate.journal"));
      EXPECT_EQ(x.fp.fs.contents("E:\\MUSIC\\SONG.MP3"), std::optional<std::string>("the user's song"));
    }
  }
}

TEST_F(MscInstallationTest, InterruptedRunIsRolledBackBeforeTheNextInstallation) {
  // A run that lost the player after the first rename: FW.BIN is new, its
  // old copy is the backup, the rest still waits as ".tmp".
  w.fp.fs.addFile("E:\\FW.BIN.old", "old firmware");
  w.fp.fs.addFile("E:\\FW.BIN", "half way");
  w.fp.fs.addFile("E:\\SYSTEM\\BOOT.BIN.tmp", "new boot");
  // The journal names paths relative to E:, each after a 0 or a 1; the last line climbs out of the
  // player and must be passed over.
  w.fp.fs.addFile("E:\\KelvaUpdate.journal",
                  "KELVA INSTALL JOURNAL 1\n1 FW.BIN\n1 SYSTEM\\BOOT.BIN\n0 SYSTEM\\EXTRA.BIN\n0 ..\\..\\X\n");
  // Written under that escaping path so that the test can see recovery left it alone.
  w.fp.fs.addFile("E:\\..\\..\\X", "not the player's");
  Run run(w, w.fp.fs);
  ASSERT_TRUE(run.installation.RecoverInterruptedInstallation());
  EXPECT_TRUE(allOld(w));
  EXPECT_FALSE(w.fp.fs.exists("E:\\FW.BIN.old"));
  EXPECT_FALSE(w.fp.fs.exists("E:\\SYSTEM\\BOOT.BIN.tmp"));
  EXPECT_FALSE(w.fp.fs.exists("E:\\KelvaUpdate.journal"));
  EXPECT_TRUE(w.fp.fs.exists("E:\\..\\..\\X"));  // a line naming a path off the player is passed over
  // The installation itself starts with the same roll-back and then succeeds.
  w.fp.fs.addFile("E:\\KelvaUpdate.journal", "KELVA INSTALL JOURNAL 1\n1 FW.BIN\n");
  w.fp.fs.addFile("E:\\FW.BIN.old", "old firmware");
  run.installation.UpgradeDeviceFirmware();
  EXPECT_EQ(w.results.itemStates[kItemFirmware], kFirmwareInstalled);
  EXPECT_TRUE(allNew(w));
  EXPECT_FALSE(w.fp.fs.exists("E:\\FW.BIN.old"));
}

// --- The package's program and the choice of the way ---------------------------------

// An MTP player and a package that brings its own program.
struct ProgramWorld {
  // The unpacked program is named in lower case while the launch command names it in upper case.
  ProgramWorld() {
    w.device.deviceMode = kModeMtpAllowed;
    w.install.launch = true;
    w.install.launchCommand = "SETUP.EXE /S";
    w.unpacked("setup.exe", "program");
    event = w.fp.sync.createEvent(false, false);
  }
  // The MTP hook is optional; with none, the installation has no MTP way to take. The progress
  // hook here keeps the percentages of any item.
  FirmwareInstallation make(std::function<int()> mtp = nullptr) {
    return FirmwareInstallation(w.fp.platform(), w.device, w.results, w.install, *event, activity,
                                FirmwareInstallationHooks{[this](int percent, int) { progress.push_back(percent); },
                                                          std::move(mtp)});
  }

  FirmwareWorld w;
  std::unique_ptr<platform::Event> event;
  std::atomic<int> activity{0};
  std::vector<int> progress;
};

TEST(ProgramInstallationTest, RunsThePackagesOwnProgramAndWaitsForIt) {
  ProgramWorld t;
  auto& w = t.w;
  auto& activity = t.activity;
  int activityWhileRunning = -1;
  w.fp.processes.onStart = [&](std::size_t index, const std::string&) {
    // Read at the moment the program starts, to show the activity is already set before the wait
    // begins.
    activityWhileRunning = activity;
    w.fp.processes.exit(index, 3);  // its exit code does not count
  };
  FirmwareInstallation installation = t.make();
  installation.UpgradeDeviceFirmware();
  ASSERT_EQ(w.fp.processes.commandLines().size(), 1u);
  // Named by its full path in the package, the case as unpacked.
  EXPECT_EQ(w.fp.processes.commandLines()[0], "\"C:\\Temp\\KelvaPackage1\\SETUP.EXE\" /S");
  // The activity is set before launch and still holds after the program has ended.
  EXPECT_EQ(activityWhileRunning, kActivityFirmwareProgram);
  EXPECT_EQ(activity.load(), kActivityFirmwareProgram);
  EXPECT_EQ(w.results.itemStates[kItemFirmware], kFirmwareInstalled);
  EXPECT_TRUE(w.install.firmwareInstalled);
  // Three fixed reports on this way, with no per-piece progress as on the mass-storage way.
  EXPECT_EQ(t.progress, (std::vector<int>{20, 50, 100}));
  EXPECT_TRUE(w.fp.debug.contains("WAIT ----- Process "));
  EXPECT_TRUE(w.fp.clock.sleeps().empty());  // no pause on this way
  EXPECT_TRUE(w.fp.fs.exists(kWork));         // the program ran from it; it stays
}

TEST(ProgramInstallationTest, FailuresEndInStateNine) {
  struct Case {
    const char* name;
    std::function<void(ProgramWorld&)> change;
    const char* trace;
  };
  // Each case changes one thing in a fresh world and names the text the debug trace must then
  // contain.
  const Case cases[] = {
      {"program cannot start", [](ProgramWorld& t) { t.w.fp.processes.failStart(platform::kErrFileNotFound); },
       "LaunchAppAndWait: CreateProcess failed (2)."},
      {"package folder gone", [](ProgramWorld& t) { t.w.install.packageWorkFolder = "C:\\Temp\\Gone"; },
       "No package folder"},
      {"program outside the package",
       [](ProgramWorld& t) { t.w.install.launchCommand = "..\\..\\WINDOWS\\EVIL.EXE"; }, "Unsafe program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramWorld fresh;
    // Any program that does start ends at once, so only the change under test can make the run
    // fail.
    fresh.w.fp.processes.exitAtStart(0u);
    c.change(fresh);
    FirmwareInstallation installation = fresh.make();
    installation.UpgradeDeviceFirmware();
    EXPECT_EQ(fresh.w.results.itemStates[kItemFirmware], kFirmwareFailed);
    EXPECT_EQ(fresh.event->wait(0), platform::WaitStatus::Signaled);
    EXPECT_TRUE(fresh.w.fp.debug.contains(c.trace)) << fresh.w.fp.debug.text();
  }
}

TEST(ProgramInstallationTest, ProgramRefusedBySignatureNeverRunsAndIsRemoved) {
  const std::string program = std::string(kWork) + "\\SETUP.EXE";
  const platform::SignatureVerdict refusals[] = {
      platform::SignatureVerdict::NotSigned, platform::SignatureVerdict::WrongSigner,
      platform::SignatureVerdict::BadSignature, platform::SignatureVerdict::FileChanged,
      platform::SignatureVerdict::Unreadable};
  // Every verdict other than acceptance must stop the launch; each one is tried in a fresh world.
  for (platform::SignatureVerdict v : refusals) {
    SCOPED_TRACE(platform::signatureVerdictText(v));
    ProgramWorld t;
    // The signature lives in a detached file beside the program, named with this suffix.
    t.w.fp.signatures.detachedSuffix = ".sig";
    t.w.unpacked("SETUP.EXE.sig", "its signature");
    t.w.fp.signatures.fallback = v;
    FirmwareInstallation installation = t.make();
    installation.UpgradeDeviceFirmware();
    EXPECT_TRUE(t.w.fp.processes.commandLines().empty());
    // Only the program named by the launch command is checked, by its full path in the package.
    EXPECT_EQ(t.w.fp.signatures.checkedPaths(), std::vector<std::string>{program});
    EXPECT_EQ(t.w.results.itemStates[kItemFirmware], kFirmwareFailed);
    EXPECT_FALSE(t.w.install.firmwareInstalled);
    EXPECT_EQ(t.event->wait(0), platform::WaitStatus::Signaled);
    // A refused program and its signature file are both deleted from the package folder.
    EXPECT_FALSE(t.w.fp.fs.exists(program));
    EXPECT_FALSE(t.w.fp.fs.exists(program + ".sig"));
    EXPECT_TRUE(t.w.fp.debug.contains(std::string("URLDownloadPackage - UpgradeDeviceFirmwareEXE: Refused the program (") +
                                      platform::signatureVerdictText(v) + "): " + program + "\n"))
        << t.w.fp.debug.text();
  }
}

TEST(ProgramInstallationTest, DevelopmentSwitchRunsTheProgramAndSaysSo) {
  ProgramWorld t;
  // With the check switched off, the program still runs, and the trace must say so.
  t.w.fp.signatures.fallback = platform::SignatureVerdict::CheckOff;
  t.w.fp.processes.exitAtStart(0u);
  FirmwareInstallation installation = t.make();
  installation.UpgradeDeviceFirmware();
  EXPECT_EQ(t.w.fp.processes.commandLines().size(), 1u);
  EXPECT_EQ(t.w.results.itemStates[kItemFirmware], kFirmwareInstalled);
  EXPECT_TRUE(t.w.fp.debug.contains("Program accepted unchecked (signature check switched off): "))
      << t.w.fp.debug.text();
}

TEST(ProgramInstallationTest, StopEndsTheWaitWithoutEndingTheProgram) {
  ProgramWorld t;
  auto& w = t.w;
  auto& event = t.event;
  FirmwareInstallation installation = t.make();
  // `Start` runs the installation on its own thread; no `exitAtStart` is set, so the program never
  // ends by itself.
  ASSERT_TRUE(installation.Start());
  // The program runs (it never ends by itself); the wait is on.
  std::unique_ptr<platform::Event> tick = w.fp.sync.createEvent(false, false);
  // Polls for the wait trace in 10 ms ticks, for up to 3000 ticks, about 30 seconds.
  for (int i = 0; i < 3000 && !w.fp.debug.contains("WAIT ----- Process "); ++i) tick->wait(10);
  ASSERT_TRUE(w.fp.debug.contains("WAIT ----- Process "));
  // The installation is still waiting, so nothing has been signalled yet.
  EXPECT_EQ(event->wait(0), platform::WaitStatus::Timeout);
  installation.Stop();
  EXPECT_EQ(event->wait(0), platform::WaitStatus::Signaled);
  EXPECT_EQ(w.results.itemStates[kItemFirmware], kFirmwareFailed);
  // `Stop` only ends the wait: the program keeps running and is never terminated.
  EXPECT_TRUE(w.fp.processes.running(0));
  EXPECT_FALSE(w.fp.processes.terminatedWith(0).has_value());
}

TEST(ProgramInstallationTest, WayFollowsTheDeviceModeAndTheLaunchRequest) {
  struct Case {
    const char* name;
    int mode;
    bool launch;
    bool mtpHook;
    int state;
    std::size_t programsStarted;
    int mtpCalls;
  };
  // The program runs only for an MTP player whose package asks for a launch. Without a launch
  // request the MTP hook does the work, and without that hook the run fails. Mass storage ignores
  // both the program and the hook, and no player fails at once.
  const Case cases[] = {
      {"MTP player, package with a program", kModeMtpAllowed, true, true, kFirmwareInstalled, 1, 0},
      {"MTP player, files only", kModeMtpAllowed, false, true, kFirmwareInstalled, 0, 1},
      {"MTP player, no MTP way wired", kModeMtpAllowed, false, false, kFirmwareFailed, 0, 0},
      {"mass storage ignores the program", kModeMsc, true, true, kFirmwareInstalled, 0, 0},
      {"no player", kModeNoPlayer, false, true, kFirmwareFailed, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramWorld t;
    t.w.device.deviceMode = c.mode;
    t.w.install.launch = c.launch;
    t.w.fp.processes.exitAtStart(0u);
    // Gives the mass-storage case a player drive E: to install onto.
    t.w.fp.fs.addDirectory("E:\\");
    int mtpCalls = 0;
    // The hook counts its calls and reports success, so `mtpCalls` shows whether the MTP way was
    // taken.
    FirmwareInstallation installation = t.make(c.mtpHook ? std::function<int()>([&] {
      ++mtpCalls;
      return kFirmwareInstalled;
    })
                                                          : nullptr);
    ASSERT_TRUE(installation.Start());
    // Each case runs on the installation's thread; the event ends the wait within 30 seconds, in
    // success or failure alike.
    ASSERT_EQ(t.event->wait(30000), platform::WaitStatus::Signaled);
    installation.Stop();
    EXPECT_EQ(t.w.results.itemStates[kItemFirmware], c.state);
    EXPECT_EQ(t.w.fp.processes.started(), c.programsStarted);
    EXPECT_EQ(mtpCalls, c.mtpCalls);
    // Every way, the failing ones included, runs on the thread that `Start` creates.
    EXPECT_TRUE(t.w.fp.debug.contains("CREATETHREAD ----- UpgradeDeviceFirmware "));
  }
}

}  // namespace
}  // namespace kelva::install
