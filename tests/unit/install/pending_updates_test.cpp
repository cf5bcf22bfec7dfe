// The pending set of a self-update on the fakes: what the old updater saves
// for each choice (values, progress on the application row, pauses, the
// content list copy), what a new updater gets back from it, and that the set
// is all or nothing: an unfinished or failed save, or a set whose files are
// gone, is dropped and leaves a plain start; every restore empties the key.
#include "updater/install/pending_updates.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/fake/fake_platform.h"

namespace kelva {
namespace {

using install::PendingUpdates;

// The application folder; the manual and converter paths lie inside it, and a restored UM_Path
// outside it makes the whole set be dropped.
constexpr char kFolder[] = "C:\\Program Files\\Dorvane\\Kelva Updater\\";
constexpr char kManualPath[] = "C:\\Program Files\\Dorvane\\Kelva Updater\\User Manual Dorvane.pdf";
constexpr char kConverterPath[] = "C:\\Program Files\\Dorvane\\Kelva Updater\\Media Converter (2.1.0).EXE";
// The package work folder, saved as FirmwareDownload and restored into install.packageWorkFolder;
// restore requires it to exist.
constexpr char kWorkFolder[] = "C:\\Temp\\~KelvaPackage_12-16-2026_06-00-00";
// Saved as Device_Image and restored into results.records.deviceImage.
constexpr char kImage[] = "C:/Temp/KelvaUpdater/Device_Image.P520";
// The content list text that the old side hands over; the save writes it to a temp file whose path
// is stored as Lista_Path.
constexpr char kList[] = "status=ok&content=FIRMWARE_PACKAGE...";

// One updater's share of the state: the one that saves, or the new one
// that restores.
struct Side {
  // Wires a PendingUpdates to this side's own state and callbacks: progress records (percent,
  // item) pairs, the second callback gives the chosen manual index, the third the list to save,
  // and the last receives the restored list. Both sides share store and names, so what one saves
  // the other reads.
  Side(platform::fake::FakePlatform& fake, SettingsStore& store, TempFileNames& names) {
    install.applicationFolder = kFolder;
    pending = std::make_unique<PendingUpdates>(install::PendingUpdatesDependencies{
        fake.platform(), store, names, state, results, install, flags,
        [this](int percent, int item) { progress.emplace_back(percent, item); }, [this] { return chosenManual; },
        [this] { return list; }, [this](std::string text) { restoredList = std::move(text); }});
  }
  UpdaterState state;
  CatalogueResults results;
  install::InstallState install;
  ui::UiFlags flags;
  // Index into results.records.manuals; the old side sets 1, so the French entry is the one saved
  // as UM_Language and UM_Version.
  int chosenManual = 0;
  std::string list;
  // Stays nullopt unless a restore hands a list back, which lets tests tell "no list" from an
  // empty one.
  std::optional<std::string> restoredList;
  std::vector<std::pair<int, int>> progress;
  std::unique_ptr<PendingUpdates> pending;
};

// Per item, whether it was selected and whether it was cancelled; the "manual cancelled" case
// shows that a cancelled item saves none of its values even when selected.
struct Choice {
  bool manual, manualCancelled, converter, converterCancelled, firmware, firmwareCancelled;
};

class PendingUpdatesTest : public ::testing::Test {
 public:
  // The settings key is created first so that saves have a key to write to; TEMP points at C:\Temp
  // so the list copy lands there, and the manual, converter and work folder exist so that
  // restore's disk checks pass.
  PendingUpdatesTest() : store(fake.registry, fake.debug), names(fake.env, fake.clock, fake.debug, [] { return 5; }) {
    std::unique_ptr<platform::RegistryKey> key;
    EXPECT_EQ(fake.registry.createKey(platform::RegRoot::LocalMachine, settings::kSettingsKey, &key, nullptr),
              platform::kOk);
    fake.env.set("TEMP", "C:\\Temp");
    fake.fs.addDirectory("C:\\Temp");
    fake.fs.addDirectory("C:\\Program Files");
    fake.fs.addDirectory("C:\\Program Files\\Dorvane");
    fake.fs.addDirectory("C:\\Program Files\\Dorvane\\Kelva Updater");
    fake.fs.addDirectory(kWorkFolder);
    fake.fs.addFile(std::string(kWorkFolder) + "\\HEADER.TXT", "DEVICE=P5");
    fake.fs.addFile(kManualPath, "%PDF");
    fake.fs.addFile(kConverterPath, "MZ");
  }

  // The old updater after a download run with `c` chosen.
  std::unique_ptr<Side> oldUpdater(const Choice& c) {
    // Manuals and firmware each get two entries, with index 1 chosen, so every saved value comes
    // from the second entry; the first firmware entry is left default.
    auto s = std::make_unique<Side>(fake, store, names);
    // Saved as CrossRegion; a new side starts with "E", so a restore that works shows up as "U".
    s->state.targetRegion = "U";
    s->results.records.deviceImage = kImage;
    ManualEntry en, fr;
    en.language = "English", en.version = "1.0";
    fr.language = "French", fr.version = "1.2";
    s->results.records.manuals = {en, fr};
    s->chosenManual = 1;
    s->results.manualFound = 1;
    s->results.manualSelected = c.manual ? 1 : 0;
    s->flags.manualCancelled = c.manualCancelled;
    s->install.userManualName = "User Manual Dorvane";
    s->install.userManualPath = kManualPath;
    s->results.records.converter.available = 1;
    s->results.records.converter.version = "2.1.0";
    s->flags.converterSelected = c.converter;
    s->flags.converterCancelled = c.converterCancelled;
    s->install.converterFileName = "Media Converter (2.1.0).EXE";
    s->install.converterPath = kConverterPath;
    FirmwareEntry other, fw;
    fw.version = "1.03.00", fw.region = "U", fw.size = "3456789", fw.sizeText = "3.5 MB", fw.date = "2026-11-02";
    s->results.records.firmware = {other, fw};
    s->results.chosenFirmware = 1;
    s->results.firmwareAvailable = 1;
    s->results.firmwareSelected = c.firmware ? 1 : 0;
    s->flags.firmwareCancelled = c.firmwareCancelled;
    s->install.packageWorkFolder = kWorkFolder;
    s->list = kList;
    return s;
  }
  // A side as after a restart: nothing selected and the region taken from the player.
  std::unique_ptr<Side> newUpdater() {
    auto s = std::make_unique<Side>(fake, store, names);
    s->state.targetRegion = "E";  // what start-up set from the player
    return s;
  }

  // Reads the raw registry data and drops one trailing NUL; nullopt when the value is absent, so a
  // missing value is told apart from an empty one.
  std::optional<std::string> value(const char* name) {
    auto v = fake.registry.peek(platform::RegRoot::LocalMachine, settings::kSettingsKey, name);
    if (!v) return std::nullopt;
    std::string text(v->data.begin(), v->data.end());
    if (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  }
  // Only the names in kPendingValues that currently exist in the key.
  std::map<std::string, std::string> savedValues() {
    std::map<std::string, std::string> out;
    for (const char* name : settings::kPendingValues) {
      if (auto v = value(name)) out[name] = *v;
    }
    return out;
  }
  // Deletes one value through the store, which must report 0.
  void remove(const char* name) { EXPECT_EQ(store.RegRemoveStringKey(name), 0); }

  platform::fake::FakePlatform fake;
  SettingsStore store;
  TempFileNames names;
};

constexpr Choice kAll{true, false, true, false, true, false};
constexpr Choice kNothing{false, false, false, false, false, false};

TEST_F(PendingUpdatesTest, SavesTheChosenItemsWithProgressAndPauses) {
  struct Case {
    const char* name;
    Choice choice;
    // The three always saved are Device_Image, CrossRegion and Lista_Path.
    std::vector<const char*> values;  // besides the three that are always saved
    std::vector<int> progress;
  };
  // From the cases: the base run reports 10, 20, 30, 40, 50, 80, 90, 100; the four manual values
  // add 32 to 38; the converter and firmware values together add 44, 46, 48, 55, 60 and 70.
  const std::vector<Case> cases = {
      {"everything",
       kAll,
       {"UM_Name", "UM_Path", "UM_Language", "UM_Version", "SMC_Name", "SMC_Path", "SMC_Version", "FirmwareDownload",
        "FirmwareSize", "FirmwareDate"},
       {10, 20, 30, 32, 34, 36, 38, 40, 44, 46, 48, 50, 55, 60, 70, 80, 90, 100}},
      {"manual cancelled", {true, true, true, false, true, false},
       {"SMC_Name", "SMC_Path", "SMC_Version", "FirmwareDownload", "FirmwareSize", "FirmwareDate"},
       {10, 20, 30, 40, 44, 46, 48, 50, 55, 60, 70, 80, 90, 100}},
      {"firmware and converter cancelled", {true, false, true, true, true, true},
       {"UM_Name", "UM_Path", "UM_Language", "UM_Version"},
       {10, 20, 30, 32, 34, 36, 38, 40, 50, 80, 90, 100}},
      {"nothing but the application", kNothing, {}, {10, 20, 30, 40, 50, 80, 90, 100}},
  };
  // Each case clears any earlier set first, and sleepsBefore marks where this save's pauses begin
  // in the clock's record.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install::ClearPendingUpdates(store);
    const std::size_t sleepsBefore = fake.clock.sleeps().size();
    auto old = oldUpdater(c.choice);
    ASSERT_EQ(old->pending->SavePendingUpdates(), 0);

    std::map<std::string, std::string> expected = {{"Device_Image", kImage}, {"CrossRegion", "U"}};
    const std::map<std::string, std::string> all = {
        {"UM_Name", "User Manual Dorvane"}, {"UM_Path", kManualPath}, {"UM_Language", "French"},
        {"UM_Version", "1.2"}, {"SMC_Name", "Media Converter (2.1.0).EXE"}, {"SMC_Path", kConverterPath},
        {"SMC_Version", "2.1.0"}, {"FirmwareDownload", kWorkFolder}, {"FirmwareSize", "3456789"},
        {"FirmwareDate", "2026-11-02"}};
    for (const char* name : c.values) expected[name] = all.at(name);
    std::map<std::string, std::string> saved = savedValues();
    // The list path is a fresh temp name, so it is checked apart, by prefix and contents, before
    // the remaining values are compared exactly.
    ASSERT_EQ(saved.count("Lista_Path"), 1u);
    const std::string listPath = saved["Lista_Path"];
    saved.erase("Lista_Path");
    EXPECT_EQ(saved, expected);
    // The content list as received, in a fresh file in the temp folder.
    EXPECT_EQ(listPath.rfind("C:\\Temp\\~tmp", 0), 0u) << listPath;
    EXPECT_EQ(fake.fs.contents(listPath), std::string(kList));

    std::vector<int> percents;
    for (const auto& [percent, item] : old->progress) {
      percents.push_back(percent);
      EXPECT_EQ(item, ui::kProgressApplication);
    }
    EXPECT_EQ(percents, c.progress);
    // 200 ms after each step, 2 s at the end.
    std::vector<std::uint32_t> pauses(c.progress.size() - 1, PendingUpdates::kStepPauseMs);
    pauses.push_back(PendingUpdates::kFinalPauseMs);
    const std::vector<std::uint32_t> sleeps = fake.clock.sleeps();
    EXPECT_EQ(std::vector<std::uint32_t>(sleeps.begin() + static_cast<long>(sleepsBefore), sleeps.end()), pauses);
  }
}

TEST_F(PendingUpdatesTest, ANewUpdaterGetsBackWhatWasSavedAndTheKeyIsEmptied) {
  auto old = oldUpdater(kAll);
  ASSERT_EQ(old->pending->SavePendingUpdates(), 0);
  // Reads the registry directly, without the store.
  EXPECT_TRUE(install::PendingUpdatesLeft(fake.registry));
  const std::string listCopy = value("Lista_Path").value_or("");
  ASSERT_TRUE(fake.fs.exists(listCopy));

  auto now = newUpdater();
  // Set so the test shows that restore resets it.
  now->flags.manualCancelled = true;  // a fresh run's leftovers are cleared
  // 1 means a set was found and applied; 0 means a plain start.
  ASSERT_EQ(now->pending->RestorePendingUpdates(), 1);
  EXPECT_EQ(now->restoredList, std::string(kList));
  EXPECT_EQ(now->state.targetRegion, "U");
  EXPECT_EQ(now->results.records.deviceImage, kImage);
  // The manual: a one-entry list, offered and selected.
  ASSERT_EQ(now->results.records.manuals.size(), 1u);
  EXPECT_EQ(now->results.records.manuals[0].language, "French");
  EXPECT_EQ(now->results.records.manuals[0].version, "1.2");
  EXPECT_EQ(now->results.manualFound, 1);
  EXPECT_EQ(now->results.manualChecked, 1);
  EXPECT_EQ(now->results.manualSelected, 1);
  EXPECT_FALSE(now->flags.manualCancelled);
  EXPECT_EQ(now->install.userManualName, "User Manual Dorvane");
  EXPECT_EQ(now->install.userManualPath, kManualPath);
  // The converter, with its version read as a number without the points.
  EXPECT_EQ(now->results.records.converter.available, 1);
  EXPECT_EQ(now->results.records.converter.version, "2.1.0");
  EXPECT_EQ(now->results.records.converter.serverVersion, 210);
  EXPECT_TRUE(now->flags.converterSelected);
  EXPECT_EQ(now->install.converterPath, kConverterPath);
  EXPECT_EQ(now->install.converterFileName, "Media Converter (2.1.0).EXE");
  // The firmware: its work folder, and size and date kept for the reload.
  EXPECT_EQ(now->results.firmwareAvailable, 1);
  EXPECT_EQ(now->results.firmwareSelected, 1);
  EXPECT_EQ(now->install.packageWorkFolder, kWorkFolder);
  // The firmware's size and date stay in the PendingUpdates object rather than in the results
  // records.
  EXPECT_TRUE(now->pending->firmwareRestored());
  EXPECT_EQ(now->pending->firmwareSize(), "3456789");
  EXPECT_EQ(now->pending->firmwareDate(), "2026-11-02");

  // After a restore the key holds no pending values and the list copy is deleted.
  EXPECT_TRUE(savedValues().empty());
  EXPECT_FALSE(install::PendingUpdatesLeft(fake.registry));
  EXPECT_FALSE(fake.fs.exists(listCopy)) << "the content list copy has served and goes";
  // A second start finds nothing.
  auto again = newUpdater();
  // With the key emptied, a second restore returns 0 and hands no list back.
  EXPECT_EQ(again->pending->RestorePendingUpdates(), 0);
  EXPECT_FALSE(again->restoredList);
}

// Even with nothing chosen, the save writes the three base values, so a restore returns 1 and
// applies only the list, region and image.
TEST_F(PendingUpdatesTest, TheContentListAloneRestoresWithNoItemPending) {
  auto old = oldUpdater(kNothing);
  ASSERT_EQ(old->pending->SavePendingUpdates(), 0);
  auto now = newUpdater();
  EXPECT_EQ(now->pending->RestorePendingUpdates(), 1);
  EXPECT_EQ(now->restoredList, std::string(kList));
  EXPECT_EQ(now->results.manualSelected, 0);
  EXPECT_FALSE(now->flags.converterSelected);
  EXPECT_EQ(now->results.firmwareSelected, 0);
  EXPECT_FALSE(now->pending->firmwareRestored());
  EXPECT_TRUE(savedValues().empty());
}

// With the chosen manual's version empty, the manual is not restored (found and selected both 0),
// while the converter and firmware still are.
TEST_F(PendingUpdatesTest, AnItemWithAnEmptyValueIsLeftOutAndTheRestIsRestored) {
  auto old = oldUpdater(kAll);
  old->results.records.manuals[1].version.clear();  // the catalogue gave none
  ASSERT_EQ(old->pending->SavePendingUpdates(), 0);
  auto now = newUpdater();
  EXPECT_EQ(now->pending->RestorePendingUpdates(), 1);
  EXPECT_EQ(now->results.manualSelected, 0);
  EXPECT_EQ(now->results.manualFound, 0);
  EXPECT_TRUE(now->flags.converterSelected);
  EXPECT_EQ(now->results.firmwareSelected, 1);
}

// Each case spoils one part after a good save; restore must then return 0, log the drop, change
// nothing on the new side, and leave no pending values.
TEST_F(PendingUpdatesTest, ASetThatDoesNotMatchTheDiskIsDroppedWhole) {
  struct Case {
    const char* name;
    std::function<void(PendingUpdatesTest&)> spoil;
  };
  const std::vector<Case> cases = {
      {"save interrupted before its last value", [](PendingUpdatesTest& t) { t.remove("Lista_Path"); }},
      {"content list copy gone", [](PendingUpdatesTest& t) { t.fake.fs.deleteFile(*t.value("Lista_Path")); }},
      {"manual file gone", [](PendingUpdatesTest& t) { t.fake.fs.deleteFile(kManualPath); }},
      {"converter file gone", [](PendingUpdatesTest& t) { t.fake.fs.deleteFile(kConverterPath); }},
      {"package work folder gone",
       [](PendingUpdatesTest& t) {
         // The header goes first, then the folder, so the work folder no longer exists at restore
         // time.
         t.fake.fs.deleteFile(std::string(kWorkFolder) + "\\HEADER.TXT");
         t.fake.fs.removeDirectory(kWorkFolder);
       }},
      {"manual outside the application folder",
       [](PendingUpdatesTest& t) {
         // The file exists, so only its place outside the application folder can cause the
         // refusal.
         t.fake.fs.addFile("C:\\Temp\\evil.pdf", "x");
         EXPECT_EQ(t.store.RegSetStringKeyWithValue("UM_Path", "C:\\Temp\\evil.pdf"), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have deleted these; the debug log is cleared so the drop message comes
    // from this case.
    fake.fs.addFile(kManualPath, "%PDF");
    fake.fs.addFile(kConverterPath, "MZ");
    fake.fs.addDirectory(kWorkFolder);
    fake.debug.clear();
    auto old = oldUpdater(kAll);
    ASSERT_EQ(old->pending->SavePendingUpdates(), 0);
    // Taken before spoiling, because two of the cases remove the value or the file it names.
    const std::string listCopy = value("Lista_Path").value_or("");
    c.spoil(*this);
    // A set cut before its last value no longer names its copy.
    const bool named = value("Lista_Path").has_value();

    auto now = newUpdater();
    EXPECT_EQ(now->pending->RestorePendingUpdates(), 0);
    EXPECT_TRUE(fake.debug.contains("URLUpdate: Pending updates dropped: "));
    // Nothing of the set reached the new updater, and none of it is left.
    EXPECT_FALSE(now->restoredList);
    // Still the player's "E": the saved "U" was not applied.
    EXPECT_EQ(now->state.targetRegion, "E");
    EXPECT_EQ(now->results.manualSelected, 0);
    EXPECT_FALSE(now->flags.converterSelected);
    EXPECT_EQ(now->results.firmwareSelected, 0);
    EXPECT_TRUE(now->install.packageWorkFolder.empty());
    EXPECT_FALSE(now->pending->firmwareRestored());
    EXPECT_TRUE(savedValues().empty());
    // Checked only when the value still names the copy; a set cut before Lista_Path gives no path
    // to clean up.
    if (named) {
      EXPECT_FALSE(fake.fs.exists(listCopy)) << "the content list copy of a dropped set is left";
    }
  }
}

TEST_F(PendingUpdatesTest, AFailedSaveLeavesNoSetThatCouldBeRestored) {
  struct Case {
    const char* name;
    int failAtPercent;  // the registry refuses writes from this step on; 0: never
    bool tempFolderMissing;
  };
  for (const Case& c : {Case{"first write", 10, false}, Case{"in the middle of the manual", 34, false},
                        Case{"the last value", 90, false}, Case{"no temp folder for the list", 0, true}}) {
    SCOPED_TRACE(c.name);
    // Writes are enabled again after the previous case, so that the clearing can succeed.
    fake.registry.failWrite(platform::RegRoot::LocalMachine, settings::kSettingsKey, platform::kOk);
    install::ClearPendingUpdates(store);
    if (c.tempFolderMissing) {
      // A folder never created on the fake disk, so the list copy cannot be written.
      fake.env.set("TEMP", "C:\\NoSuchFolder");
    } else {
      fake.env.set("TEMP", "C:\\Temp");
    }
    auto old = oldUpdater(kAll);
    const int failAt = c.failAtPercent;
    auto* registry = &fake.registry;
    // This PendingUpdates turns registry write failures on when the given percent is reported, so
    // writes fail from that step on; the restore callback is null because this side only saves.
    old->pending = std::make_unique<PendingUpdates>(install::PendingUpdatesDependencies{
        fake.platform(), store, names, old->state, old->results, old->install, old->flags,
        [registry, failAt](int percent, int) {
          // For example, 34 falls inside the manual's steps 32 to 38, so the save breaks after
          // only part of the manual's values.
          if (failAt != 0 && percent == failAt) {
            registry->failWrite(platform::RegRoot::LocalMachine, settings::kSettingsKey, platform::kErrAccessDenied);
          }
        },
        [] { return 1; }, [] { return std::string(kList); }, nullptr});
    EXPECT_NE(old->pending->SavePendingUpdates(), 0);
    // Whatever the failure could not take back, the set is unfinished.
    EXPECT_FALSE(value("Lista_Path"));
    // Writes are enabled again before checking and restoring, so that restore can delete what is
    // left.
    fake.registry.failWrite(platform::RegRoot::LocalMachine, settings::kSettingsKey, platform::kOk);
    // Only without a registry failure must the key already be empty right after the save;
    // otherwise, values left behind are removed by the restore below.
    if (c.failAtPercent == 0) {
      EXPECT_TRUE(savedValues().empty());
    }

    auto now = newUpdater();
    EXPECT_EQ(now->pending->RestorePendingUpdates(), 0);
    EXPECT_EQ(now->results.manualSelected, 0);
    EXPECT_EQ(now->results.firmwareSelected, 0);
    // Whatever a failed save left, the restore clears it and applies none of it.
    EXPECT_TRUE(savedValues().empty());
  }
}

// Stale manual values from an earlier set must not survive a save that has no manual.
TEST_F(PendingUpdatesTest, ASaveReplacesTheValuesOfAnEarlierSet) {
  // An earlier hand-over that never happened left a manual behind.
  for (const char* name : {"UM_Name", "UM_Path", "UM_Language", "UM_Version"}) {
    EXPECT_EQ(store.RegSetStringKeyWithValue(name, "stale"), 0);
  }
  // Only the firmware is chosen, so the save deletes the stale UM values and writes
  // FirmwareDownload.
  auto old = oldUpdater({false, false, false, false, true, false});
  ASSERT_EQ(old->pending->SavePendingUpdates(), 0);
  EXPECT_FALSE(value("UM_Name"));
  EXPECT_FALSE(value("UM_Version"));
  EXPECT_EQ(value("FirmwareDownload"), std::string(kWorkFolder));
}

}  // namespace
}  // namespace kelva
