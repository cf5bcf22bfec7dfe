/*
 * Exercises the Downloads class on a fake platform: how it picks its folders, its progress
 * arithmetic, the four download workers, their cancel calls, the starter that runs them together,
 * and the XOR unscrambler. The DownloadsTest fixture owns the whole fake world (catalogue results,
 * UI flags, install state, settings, temp names and an HttpClient over the fake HTTP service). It
 * records progress and shown states under one mutex and keeps counters as atomics, because workers
 * call the hooks from their own threads. A test offers items with select(), which gives each a
 * canned server answer and a catalogue size, then builds Downloads with make() and runs a worker
 * or the starter, reading the outcome back from itemStates, the fake file system, the debug lines
 * and the events. The fixture's destructor drops Downloads first and then requires every fake
 * transfer to have closed.
 */
#include "updater/install/downloads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_platform.h"
#include "updater/install/application_scramble.h"

namespace kelva::install {
namespace {

using platform::fake::FakeHttpResponse;
using platform::fake::FakePlatform;

constexpr char kAppFolder[] = "C:\\Program Files\\Dorvane\\Kelva Updater\\";
constexpr char kAppUrl[] = "http://dl.example.test/app/KelvaUpdater.xor";
constexpr char kFirmwareUrl[] = "http://dl.example.test/fw/package.7z";
constexpr char kManualUrl[] = "http://dl.example.test/um/manual.pdf";
constexpr char kConverterUrl[] = "http://dl.example.test/smc/converter.exe";
// XOR key handed to Downloads; tests scramble application bodies with the same byte so the
// worker's unscrambling can be checked byte for byte.
constexpr std::uint8_t kKey = 0x5A;

// Deterministic body where byte i is (i + seed) mod 251, e.g. bodyOf(3, 250) gives bytes 250, 0,
// 1; different seeds give different bodies, so a file landing in the wrong place shows up.
std::string bodyOf(std::size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i + static_cast<std::size_t>(seed)) % 251);
  return s;
}

// Exact match on a whole debug line, including its trailing newline.
bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A gate a fake transfer waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool reached = false;
  void wait() {
    std::unique_lock<std::mutex> lock(mu);
    reached = true;
    cv.notify_all();
    // The predicate form ignores spurious wake-ups, and a release() that came first lets wait()
    // return at once.
    cv.wait(lock, [this] { return open; });
  }
  bool waitReached(int ms) {
    std::unique_lock<std::mutex> lock(mu);
    // Bounded in real time; returns false if no transfer arrived within ms.
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return reached; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

class DownloadsTest : public ::testing::Test {
 protected:
  // TEMP points at an existing C:\Temp, so the firmware work folder is made there unless a test
  // changes these.
  DownloadsTest() {
    fake.env.set("TEMP", "C:\\Temp");
    fake.env.set("SystemDrive", "C:");
    fake.fs.addDirectory("C:\\Temp");
    fake.fs.addDirectory("C:\\Program Files\\Dorvane\\Kelva Updater");
    // Every event slot gets an event, since each worker reports its end by setting one.
    for (auto& e : state.events) e = fake.sync.createEvent(false, false);
    install.applicationFolder = kAppFolder;
    // Without the link flag the application worker downloads nothing, as a test below shows.
    state.linkAvailable = true;

    ContentRecords& r = results.records;
    r.application.url = kAppUrl;
    // Only entry 1 of the firmware and manual lists is filled; chosenFirmware and the chosenManual
    // hook both pick 1, so a worker reading entry 0 would find no URL.
    r.firmware.resize(2);
    r.firmware[1].url = kFirmwareUrl;
    results.chosenFirmware = 1;
    r.manuals.resize(2);
    r.manuals[1].url = kManualUrl;
    r.manuals[1].extension = ".pdf";
    r.manuals[1].name = "Dorvane";
    r.converter.url = kConverterUrl;
    r.converter.version = "2.1";
    r.converter.fileType = "EXE";

    // A partial file that a given-up transfer still holds is removed once
    // that transfer has let go: wait for that (real time, bounded) instead
    // of the worker's pause.
    fake.clock.onSleep = [this](std::uint32_t ms) {
      if (ms == Downloads::kDeleteRetryMs) fake.http.waitUntilClosed(10000);
    };

    // Workers call this from their own threads, hence the lock; onProgress, when set, runs under
    // the same lock.
    hooks.showProgress = [this](int percent, int code) {
      std::lock_guard<std::mutex> lock(mu);
      progress[code].push_back(percent);
      if (onProgress) onProgress(percent, code);
    };
    hooks.setState = [this](int s) {
      std::lock_guard<std::mutex> lock(mu);
      statesShown.push_back(s);
    };
    hooks.rebuildDownloadPage = [this] { ++rebuilds; };
    hooks.redrawPage = [this] { ++redraws; };
    // Captures what the package file held at the moment of the check, or "<missing>", then returns
    // whatever checkResult says.
    hooks.unpackAndCheck = [this] {
      packageSeenByCheck = fake.fs.contents(install.packageFile).value_or("<missing>");
      return checkResult;
    };
    hooks.processWithUpdates = [this] { ++installStages; };
    hooks.chosenManual = [] { return 1; };
  }
  // Downloads goes first so its workers are done; a transfer still open after 10 s fails the test
  // here.
  ~DownloadsTest() override {
    downloads.reset();
    EXPECT_TRUE(fake.http.waitUntilClosed(10000));
  }

  // Each call replaces the previous Downloads; tests that change hooks do so before calling it.
  Downloads& make() {
    downloads = std::make_unique<Downloads>(fake.platform(), client, settings, names, state, results, flags, install,
                                            kKey, hooks);
    return *downloads;
  }

  // Offers and selects the item, with a server answer of `body` and the
  // catalogue size `size`.
  // Fresh results with every item offered (the firmware and the manual as
  // their second entries).
  void offerEveryItem() {
    // Replaces the whole results, item states included; flags and install state are left as they
    // are.
    results = CatalogueResults();
    results.records.application.url = kAppUrl;
    results.records.firmware.resize(2);
    results.records.firmware[1].url = kFirmwareUrl;
    results.chosenFirmware = 1;
    results.records.manuals.resize(2);
    // The manual's URL, five empty fields, then its extension and name.
    results.records.manuals[1] = {kManualUrl, "", "", "", "", "", ".pdf", "Dorvane"};
    results.records.converter.url = kConverterUrl;
    results.records.converter.version = "2.1";
    results.records.converter.fileType = "EXE";
  }

  // Sets the item's offered and selected flags, its catalogue size and server answer, marks it
  // Selected and counts it as running; cancel tests expect that count back at 0 after a cancelled
  // run.
  void select(int item, const FakeHttpResponse& response, const std::string& size) {
    ContentRecords& r = results.records;
    switch (item) {
      case kItemApplication:
        results.applicationAvailable = 1;
        r.application.size = size;
        fake.http.setResponse(kAppUrl, response);
        break;
      case kItemFirmware:
        results.firmwareAvailable = 1;
        results.firmwareSelected = 1;
        r.firmware[1].size = size;
        fake.http.setResponse(kFirmwareUrl, response);
        break;
      case kItemUserManual:
        results.manualFound = 1;
        results.manualChecked = 1;
        results.manualSelected = 1;
        r.manuals[1].size = size;
        fake.http.setResponse(kManualUrl, response);
        break;
      // Any item other than the first three is treated as the converter.
      default:
        r.converter.available = 1;
        flags.converterSelected = true;
        r.converter.size = size;
        fake.http.setResponse(kConverterUrl, response);
        break;
    }
    results.itemStates[static_cast<std::size_t>(item)] = ui::kStatusSelected;
    ++install.runningDownloads;
  }

  // Runs the worker on the calling thread, so it has finished when this returns.
  void runWorker(int item) {
    Downloads& d = *downloads;
    switch (item) {
      case kItemApplication: d.URLDownloadApplication(); break;
      case kItemFirmware: d.URLDownloadFirmware(); break;
      case kItemUserManual: d.URLDownloadUserManual(); break;
      default: d.URLDownloadSMC(); break;
    }
  }
  // Only firmware, manual and converter have cancel calls; any other item value goes to the
  // converter's.
  void cancel(int item) {
    Downloads& d = *downloads;
    switch (item) {
      case kItemFirmware: d.CancelFirmwareDownload(); break;
      case kItemUserManual: d.CancelUserManualDownload(); break;
      default: d.CancelSMCDownload(); break;
    }
  }
  bool signalled(int event) {
    // wait(0) only polls, so an unset event gives false at once instead of blocking.
    return state.events[static_cast<std::size_t>(event)]->wait(0) == platform::WaitStatus::Signaled;
  }
  bool selectionKept(int item) {
    switch (item) {
      case kItemApplication: return results.applicationAvailable != 0;
      case kItemFirmware: return results.firmwareSelected != 0;
      // The manual counts as still selected while either its selected or its checked flag remains.
      case kItemUserManual: return results.manualSelected != 0 || results.manualChecked != 0;
      default: return flags.converterSelected.load();
    }
  }
  // Where the item's download lands (the firmware package: what the worker
  // took as its file).
  std::string fileOf(int item) {
    switch (item) {
      case kItemApplication: return std::string(kAppFolder) + "KelvaUpdater.xor";
      // The package file name is only known after the worker has chosen it.
      case kItemFirmware: return install.packageFile;
      // "User Manual ", the record's name and its extension, directly in the application folder.
      case kItemUserManual: return std::string(kAppFolder) + "User Manual Dorvane.pdf";
      // "Media Converter (", the version, ").", then the file type: 2.1 and EXE here.
      default: return std::string(kAppFolder) + "Media Converter (2.1).EXE";
    }
  }
  std::vector<int> progressOf(int code) {
    std::lock_guard<std::mutex> lock(mu);
    return progress[code];
  }
  std::vector<int> shown() {
    std::lock_guard<std::mutex> lock(mu);
    return statesShown;
  }

  FakePlatform fake;
  UpdaterState state;
  CatalogueResults results;
  ui::UiFlags flags;
  InstallState install;
  SettingsStore settings{fake.registry, fake.debug};
  TempFileNames names{fake.env, fake.clock, fake.debug, [] { return 7; }};
  HttpClient client{fake.http, fake.clock, fake.fs, fake.debug, names, "http://www.vendor.example.test/"};
  DownloadHooks hooks;
  std::unique_ptr<Downloads> downloads;

  std::mutex mu;
  std::map<int, std::vector<int>> progress;
  // Optional extra probe, called with mu held.
  std::function<void(int percent, int code)> onProgress;
  std::vector<int> statesShown;
  std::atomic<int> rebuilds{0};
  std::atomic<int> redraws{0};
  std::atomic<int> installStages{0};
  std::string packageSeenByCheck;
  // What the fake package check returns unless a test changes it.
  int checkResult = ui::kStatusDownloaded;
};

// Indexed by item number, the same order the loops over 0..kItemCount use.
const char* const kItemNames[] = {"application", "firmware", "manual", "converter"};

// --- Folders -------------------------------------------------------------------------

TEST_F(DownloadsTest, ApplicationFolderComesFromTheSettingWithOneSeparatorOrFallsBack) {
  // One settings value and the folder and fallback log line it must lead to.
  struct Case {
    const char* value;  // nullptr: no value
    const char* folder;
    bool fallbackLine;
  };
  // A value gets exactly one trailing separator; empty, blank or absent values fall back to the
  // default folder and log the fallback line.
  const Case cases[] = {
      {"D:\\Apps\\Kelva", "D:\\Apps\\Kelva\\", false},
      {"D:\\Apps\\Kelva\\", "D:\\Apps\\Kelva\\", false},
      {"", "C:\\Program Files\\Dorvane\\Kelva Updater\\", true},
      {" ", "C:\\Program Files\\Dorvane\\Kelva Updater\\", true},
      {nullptr, "C:\\Program Files\\Dorvane\\Kelva Updater\\", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? std::string("'") + c.value + "'" : "missing");
    // A fresh fake world per case, so the settings of one case cannot leak into the next.
    FakePlatform world;
    SettingsStore store(world.registry, world.debug);
    std::unique_ptr<platform::RegistryKey> key;
    bool created = false;
    // The settings key must exist; without it BuildDestinationPath gives kSettingsKeyMissing, as
    // the next test shows.
    ASSERT_EQ(world.registry.createKey(platform::RegRoot::LocalMachine, settings::kSettingsKey, &key, &created),
              platform::kOk);
    // The handle is only needed to create the key.
    key.reset();
    if (c.value != nullptr) {
      ASSERT_EQ(store.RegSetStringKeyWithValue(settings::kUpdaterPath, c.value), 0);
    }
    InstallState values;
    // No hooks are needed: only the folder is computed.
    Downloads d(world.platform(), client, store, names, state, results, flags, values, kKey, {});
    EXPECT_EQ(d.BuildDestinationPath(), 0);
    EXPECT_EQ(values.applicationFolder, c.folder);
    EXPECT_EQ(hasLine(world.debug.lines(),
                      "URLDownloadPackage - BuildDestinationPath: Could not find Application Path in registry.\n"),
              c.fallbackLine);
  }
}

// With no settings key at all, the error code comes back and the folder keeps whatever it held.
TEST_F(DownloadsTest, ApplicationFolderKeepsItsValueWhenTheSettingsKeyIsMissing) {
  Downloads& d = make();
  install.applicationFolder = "E:\\Before\\";
  EXPECT_EQ(d.BuildDestinationPath(), Downloads::kSettingsKeyMissing);
  EXPECT_EQ(install.applicationFolder, "E:\\Before\\");
}

// The work folder is "~" plus a clock-based name under TEMP, or the same name without "~" at the
// system drive's root; an existing folder is reused, a file of that name forces the fallback, and
// when neither place works the folder is left unchanged with kPackageFolderFailed.
TEST_F(DownloadsTest, PackageWorkFolderUnderTempOrTheSystemDrive) {
  // The fake clock starts at 2027-01-15 08:00:00.
  const std::string suffix = "_01-15-2027_08-00-00";
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> setUp;
    int result;
    std::string folder;
  };
  const Case cases[] = {
      {"temp", [](FakePlatform&) {}, 0, "C:\\Temp\\~KelvaPackage" + suffix},
      {"temp missing", [](FakePlatform& w) { w.env.set("TEMP", "C:\\Gone"); }, 0, "C:\\KelvaPackage" + suffix},
      {"temp unset", [](FakePlatform& w) { w.env.set("TEMP", std::nullopt); }, 0, "C:\\KelvaPackage" + suffix},
      {"reused", [&](FakePlatform& w) { w.fs.addDirectory("C:\\Temp\\~KelvaPackage" + suffix); }, 0,
       "C:\\Temp\\~KelvaPackage" + suffix},
      {"a file of that name",
       [&](FakePlatform& w) { w.fs.addFile("C:\\Temp\\~KelvaPackage" + suffix, "x"); }, 0,
       "C:\\KelvaPackage" + suffix},
      {"neither",
       [](FakePlatform& w) {
         w.env.set("TEMP", "C:\\Gone");
         w.env.set("SystemDrive", "C:\\Gone too");
       },
       Downloads::kPackageFolderFailed, "unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform world;
    world.env.set("TEMP", "C:\\Temp");
    world.env.set("SystemDrive", "C:");
    world.fs.addDirectory("C:\\Temp");
    c.setUp(world);
    InstallState values;
    values.packageWorkFolder = "unchanged";
    Downloads d(world.platform(), client, settings, names, state, results, flags, values, kKey, {});
    EXPECT_EQ(d.BuildFirmwarePath(), c.result);
    EXPECT_EQ(values.packageWorkFolder, c.folder);
    // On success the folder must really exist, and as a directory.
    if (c.result == 0) {
      platform::FileInfo info;
      ASSERT_EQ(world.fs.getInfo(c.folder, &info), platform::kOk);
      EXPECT_TRUE(info.isDirectory());
    }
  }
}

// --- Progress ------------------------------------------------------------------------

TEST(DownloadProgressRules, PercentageOfTheCatalogueSize) {
  struct Case {
    double bytes;
    const char* size;
    int serverLength;
    int percent;
  };
  // Worked case: 16384 of 40000 is 40.96 percent, shown as 40; "12ab" parses as 0, so 20000 of the
  // server's 40000 gives 50.
  const Case cases[] = {
      {16384, "40000", 40000, 40},     // truncated towards zero
      {40000, "40000", 40000, 100},    //
      {1, "5000000000", -1, 1},        // a tiny first block shows 1, never 0
      {0, "40000", 40000, 1},          //
      {80000, "40000", -1, 200},       // a catalogue size below the real one: no upper bound
      {20000, "40000", 10, 50},        // the server's length is not used when the catalogue has one
      {20000, "0", 40000, 50},         // no catalogue size: the server's length stands in
      {20000, "", 40000, 50},          //
      {20000, "12ab", 40000, 50},      //
      {20000, "", -1, 1},              // neither: 1 until the worker shows 100
      {20000, "0", 0, 1},              //
      {4e9, "1", -1, INT_MAX},         // far beyond the range of the display
      {3e9, " 6000000000 ", -1, 50},   // sizes beyond 32 bits, blanks around the text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " of '" + c.size + "'");
    EXPECT_EQ(Downloads::percentage(c.bytes, Downloads::catalogueSize(c.size), c.serverLength), c.percent);
  }
  // The largest 64-bit number parses; one more overflows and yields 0, as does a minus sign.
  EXPECT_EQ(Downloads::catalogueSize("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(Downloads::catalogueSize("18446744073709551616"), 0u);
  EXPECT_EQ(Downloads::catalogueSize("-5"), 0u);
}

// --- Workers -------------------------------------------------------------------------

TEST_F(DownloadsTest, FirmwareWorkerShowsEveryBlockThenChecksThePackageAndRemovesIt) {
  // 40000 bytes arrive in 16384-byte blocks: 16384 gives 40, 32768 gives 81, 40000 gives 100, and
  // the worker shows 100 once more at its end.
  const std::string body = bodyOf(40000);
  select(kItemFirmware, FakeHttpResponse::ok(body), "40000");
  make();
  downloads->URLDownloadFirmware();

  EXPECT_EQ(progressOf(ui::kProgressFirmware), (std::vector<int>{40, 81, 100, 100}));
  // The check ran only after the whole body was on disk, and the package file is removed
  // afterwards.
  EXPECT_EQ(packageSeenByCheck, body);  // the check saw the whole package
  EXPECT_FALSE(fake.fs.exists(install.packageFile));
  EXPECT_EQ(install.packageWorkFolder, "C:\\Temp\\~KelvaPackage_01-15-2027_08-00-00");
  EXPECT_EQ(results.itemStates[kItemFirmware], ui::kStatusDownloaded);
  EXPECT_TRUE(signalled(kEventDownloadFirmware));
  const std::vector<std::string> lines = fake.debug.lines();
  EXPECT_TRUE(hasLine(lines,
                      "URLDownloadPackage - DownloadFirmwareCallback: Downloading firmware package, sofar=          "
                      "16384.00, total=          40000.00\n"));
  EXPECT_TRUE(hasLine(lines, "URLDownloadPackage - DownloadFirmwareCallback: Downloading, no progress data\n"));
  // Setting the event is the worker's last logged step, so anything waiting on it sees a finished
  // item.
  EXPECT_EQ(lines.back(),
            "SET ----- DownloadFirmware " + std::to_string(eventTraceValue(*state.events[kEventDownloadFirmware])) +
                "\n");
}

// A failing check makes the item Failed; the package is still removed and the event still set.
TEST_F(DownloadsTest, PackageThatFailsItsCheckIsAFailedFirmware) {
  select(kItemFirmware, FakeHttpResponse::ok(bodyOf(100)), "100");
  checkResult = ui::kStatusFailed;
  make();
  downloads->URLDownloadFirmware();
  EXPECT_EQ(results.itemStates[kItemFirmware], ui::kStatusFailed);
  EXPECT_FALSE(fake.fs.exists(install.packageFile));
  EXPECT_TRUE(signalled(kEventDownloadFirmware));
}

// The cancel arrives while the check runs; Cancelled must win over the Downloaded the check
// returns, and the firmware selection is cleared.
TEST_F(DownloadsTest, CancelDuringThePackageCheckKeepsTheFirmwareCancelled) {
  select(kItemFirmware, FakeHttpResponse::ok(bodyOf(100)), "100");
  hooks.unpackAndCheck = [this] {
    downloads->CancelFirmwareDownload();
    return ui::kStatusDownloaded;
  };
  make();
  downloads->URLDownloadFirmware();
  EXPECT_EQ(results.itemStates[kItemFirmware], ui::kStatusCancelled);
  EXPECT_EQ(results.firmwareSelected, 0);
  EXPECT_FALSE(fake.fs.exists(install.packageFile));
  EXPECT_TRUE(signalled(kEventDownloadFirmware));
}

// No usable work folder: the worker fails before any HTTP request and logs its line as shown.
TEST_F(DownloadsTest, FirmwareWithoutAWorkFolderFailsWithItsLine) {
  select(kItemFirmware, FakeHttpResponse::ok(bodyOf(100)), "100");
  fake.env.set("TEMP", "C:\\Gone");
  fake.env.set("SystemDrive", "C:\\Gone too");
  make();
  downloads->URLDownloadFirmware();
  EXPECT_EQ(results.itemStates[kItemFirmware], ui::kStatusFailed);
  EXPECT_TRUE(fake.http.requests().empty());
  EXPECT_TRUE(hasLine(fake.debug.lines(), "URLDownloadPackage - URLDownloadFirmware: Failed to BuildApplicationPath\n"));
  EXPECT_TRUE(signalled(kEventDownloadFirmware));
}

// A 50-byte body against a catalogue size of 200: one block gives 25, then the worker's final 100.
TEST_F(DownloadsTest, EveryItemsProgressLineAndCode) {
  struct Case {
    int item;
    int code;
    std::string line;
  };
  // Each line starts with a newline; the firmware's callback line is checked in its own test.
  const Case cases[] = {
      {kItemApplication, ui::kProgressApplication,
       "\nURLDownloadPackage - DownloadApplicationCallback: Downloading application, sofar=             "
       "50.00, total=            200.00\n"},
      {kItemUserManual, ui::kProgressUserManual,
       "\nURLDownloadPackage - DownloadUserManualCallback: Downloading User Manual, sofar=             "
       "50.00, total=            200.00\n"},
      {kItemMediaConverter, ui::kProgressMediaConverter,
       "\nURLDownloadPackage - DownloadSMCCallback: Downloading Media Converter, sofar=             "
       "50.00, total=            200.00\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kItemNames[c.item]);
    // Earlier cases' items stay selected; each pass only changes its own item's answer and runs
    // that item's worker.
    select(c.item, FakeHttpResponse::ok(bodyOf(50)), "200");
    make();
    runWorker(c.item);
    EXPECT_EQ(progressOf(c.code), (std::vector<int>{25, 100}));
    EXPECT_TRUE(hasLine(fake.debug.lines(), c.line));
    EXPECT_EQ(results.itemStates[static_cast<std::size_t>(c.item)], ui::kStatusDownloaded);
  }
}

TEST_F(DownloadsTest, ApplicationIsUnscrambledIntoTheNewProgramAndTheScrambledFileRemoved) {
  // The server holds the program XORed with kKey; the worker must turn it back into the program.
  const std::string program = bodyOf(70000, 3);
  std::string scrambled = program;
  for (char& ch : scrambled) ch = static_cast<char>(ch ^ kKey);
  select(kItemApplication, FakeHttpResponse::ok(scrambled), "70000");
  make();
  downloads->URLDownloadApplication();
  // The program ends up as "KelvaUpdater.tmp", the scrambled .xor download is removed, and no
  // .tmp.exe is left.
  EXPECT_EQ(fake.fs.contents(std::string(kAppFolder) + "KelvaUpdater.tmp"), program);
  EXPECT_FALSE(fake.fs.exists(std::string(kAppFolder) + "KelvaUpdater.xor"));
  EXPECT_FALSE(fake.fs.exists(std::string(kAppFolder) + "KelvaUpdater.tmp.exe"));
  EXPECT_EQ(results.itemStates[kItemApplication], ui::kStatusDownloaded);
  EXPECT_EQ(progressOf(ui::kProgressApplication).back(), 100);
  EXPECT_TRUE(signalled(kEventDownloadApplication));
}

TEST_F(DownloadsTest, ANewProgramThatCannotBePutInPlaceFailsAndLeavesNothing) {
  // An older "KelvaUpdater.tmp" that cannot be replaced (read-only).
  const std::string old = std::string(kAppFolder) + "KelvaUpdater.tmp";
  // A read-only older program in the way of the new one.
  fake.fs.addFile(old, "OLD");
  ASSERT_EQ(fake.fs.setAttributes(old, platform::kAttrReadOnly), platform::kOk);
  std::string scrambled = bodyOf(500, 3);
  for (char& ch : scrambled) ch = static_cast<char>(ch ^ kKey);
  select(kItemApplication, FakeHttpResponse::ok(scrambled), "500");
  make();
  downloads->URLDownloadApplication();
  // The item fails, the old file keeps its content, and neither the .exe nor the scrambled
  // download is left.
  EXPECT_EQ(results.itemStates[kItemApplication], ui::kStatusFailed);
  EXPECT_EQ(fake.fs.contents(old), std::string("OLD"));
  EXPECT_FALSE(fake.fs.exists(old + ".exe"));
  EXPECT_FALSE(fake.fs.exists(std::string(kAppFolder) + "KelvaUpdater.xor"));
  EXPECT_TRUE(signalled(kEventDownloadApplication));
}

// Where signatures are detached files, each program item brings the one the
// catalogue serves beside it (URL + ".sig"), unscrambled, next to the file
// that is checked; where they are embedded, nothing more is fetched.
TEST_F(DownloadsTest, ProgramsBringTheirDetachedSignatures) {
  const std::string converter = std::string(kAppFolder) + "Media Converter (2.1).EXE";
  const std::string updater = std::string(kAppFolder) + "KelvaUpdater.tmp";
  // One pass with detached signatures (".sig"), one with embedded ones (empty suffix).
  for (const char* suffix : {".sig", ""}) {
    SCOPED_TRACE(suffix);
    fake.signatures.detachedSuffix = suffix;
    // Only requests made during this pass are looked at.
    const std::size_t requestsBefore = fake.http.requests().size();
    offerEveryItem();
    std::string scrambled = "the new updater";
    for (char& ch : scrambled) ch = static_cast<char>(ch ^ kKey);
    select(kItemApplication, FakeHttpResponse::ok(scrambled), "15");
    select(kItemMediaConverter, FakeHttpResponse::ok("new converter"), "13");
    fake.http.setResponse(std::string(kAppUrl) + ".sig", FakeHttpResponse::ok("signature of the updater"));
    fake.http.setResponse(std::string(kConverterUrl) + ".sig", FakeHttpResponse::ok("signature of the converter"));
    make();
    downloads->URLDownloadApplication();
    downloads->URLDownloadSMC();
    EXPECT_EQ(fake.fs.contents(updater), "the new updater");
    EXPECT_EQ(fake.fs.contents(converter), "new converter");
    if (*suffix != '\0') {
      EXPECT_EQ(fake.fs.contents(updater + ".sig"), "signature of the updater");
      EXPECT_EQ(fake.fs.contents(converter + ".sig"), "signature of the converter");
    } else {
      const auto requests = fake.http.requests();
      ASSERT_GT(requests.size(), requestsBefore);
      for (std::size_t i = requestsBefore; i < requests.size(); ++i) {
        // With embedded signatures no request may name a .sig object.
        EXPECT_EQ(requests[i].object.find(".sig"), std::string::npos) << requests[i].object;
      }
    }
    // Removed so the next pass starts without signature files.
    fake.fs.deleteFile(updater + ".sig");
    fake.fs.deleteFile(converter + ".sig");
  }
  // A signature the catalogue does not serve leaves none behind.
  fake.signatures.detachedSuffix = ".sig";
  // A stale signature from before must not survive when the server answers 404 for the new one;
  // the program itself still downloads.
  fake.fs.addFile(converter + ".sig", "a stale signature");
  select(kItemMediaConverter, FakeHttpResponse::ok("new converter"), "13");
  fake.http.setResponse(std::string(kConverterUrl) + ".sig", FakeHttpResponse::withStatus(404, "not found"));
  make();
  downloads->URLDownloadSMC();
  EXPECT_EQ(fake.fs.contents(converter), "new converter");
  EXPECT_FALSE(fake.fs.exists(converter + ".sig"));
}

TEST_F(DownloadsTest, ApplicationWithoutTheDispatcherLinkDownloadsNothingAndStillSignals) {
  select(kItemApplication, FakeHttpResponse::ok(bodyOf(100)), "100");
  // Without the link the worker requests nothing, leaves the item Selected, and still sets its
  // event.
  state.linkAvailable = false;
  make();
  downloads->URLDownloadApplication();
  EXPECT_TRUE(fake.http.requests().empty());
  EXPECT_EQ(results.itemStates[kItemApplication], ui::kStatusSelected);
  EXPECT_TRUE(signalled(kEventDownloadApplication));
}

TEST_F(DownloadsTest, FailedDownloadRemovesItsFileMarksTheItemAndClearsItsSelection) {
  struct Fault {
    const char* name;
    FakeHttpResponse response;
  };
  // The body is 40000 bytes but reads fail after 20000.
  FakeHttpResponse truncated = FakeHttpResponse::ok(bodyOf(40000));
  truncated.failReadAfter = 20000;
  const Fault faults[] = {
      {"status 500", FakeHttpResponse::withStatus(500, "oops")},
      {"broken after 20000 bytes", truncated},
      {"empty body", FakeHttpResponse::ok("")},
  };
  const int events[] = {kEventDownloadApplication, kEventDownloadFirmware, kEventDownloadUserManual,
                        kEventDownloadMediaConverter};
  // Every item against every fault: status 500, a broken transfer and an empty body each count as
  // failure.
  for (int item = 0; item < kItemCount; ++item) {
    for (const Fault& f : faults) {
      SCOPED_TRACE(std::string(kItemNames[item]) + ", " + f.name);
      offerEveryItem();
      // offerEveryItem resets the results before each run, so only this item is selected.
      select(item, f.response, "40000");
      make();
      runWorker(item);
      EXPECT_EQ(results.itemStates[static_cast<std::size_t>(item)], ui::kStatusFailed);
      // No partial or empty file may remain where the item would have landed.
      EXPECT_FALSE(fake.fs.exists(fileOf(item)));
      // A failed application stays offered; the others are no longer selected.
      EXPECT_EQ(selectionKept(item), item == kItemApplication);
      EXPECT_TRUE(signalled(events[item]));
    }
  }
  // The manual's failure also leaves this line.
  EXPECT_TRUE(hasLine(fake.debug.lines(), "URLDownloadPackage: Failed to download User Manual.\n"));
}

TEST_F(DownloadsTest, OlderManualIsDeletedFirstAnOlderConverterIsOverwritten) {
  const std::string manual = std::string(kAppFolder) + "User Manual Dorvane.pdf";
  const std::string converter = std::string(kAppFolder) + "Media Converter (2.1).EXE";
  fake.fs.addFile(manual, "old manual");
  fake.fs.addFile(converter, "old converter");
  select(kItemUserManual, FakeHttpResponse::ok("new manual"), "10");
  select(kItemMediaConverter, FakeHttpResponse::ok("new converter"), "13");
  make();

  // The old manual is already gone when the download starts.
  bool oldManualSeen = true;
  FakeHttpResponse r = FakeHttpResponse::ok("new manual");
  // At the first read (offset 0) the old manual must already be gone.
  r.onRead = [&](std::size_t offset) {
    if (offset == 0) oldManualSeen = fake.fs.contents(manual) == std::optional<std::string>("old manual");
  };
  // Replaces the answer set by select with one that carries the probe.
  fake.http.setResponse(kManualUrl, r);
  downloads->URLDownloadUserManual();
  EXPECT_FALSE(oldManualSeen);
  EXPECT_TRUE(install.manualFileExisted);
  EXPECT_TRUE(hasLine(fake.debug.lines(), "URLDownloadPackage: File exist, deleting it...\n"));
  const std::vector<std::uint32_t> sleeps = fake.clock.sleeps();
  // Deleting the existing manual involves a 2000 ms pause, recorded by the fake clock.
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 2000u), sleeps.end());
  EXPECT_EQ(fake.fs.contents(manual), "new manual");
  // Name and path come from the record: "User Manual " plus its name, and that plus the extension
  // in the application folder.
  EXPECT_EQ(install.userManualName, "User Manual Dorvane");
  EXPECT_EQ(install.userManualPath, manual);

  // The converter is written over the older file in place.
  downloads->URLDownloadSMC();
  EXPECT_EQ(fake.fs.contents(converter), "new converter");
  EXPECT_EQ(install.converterFileName, "Media Converter (2.1).EXE");
}

// Separators, slashes and colons in catalogue fields become "_", while dots stay, so each file
// lands directly in the application folder.
TEST_F(DownloadsTest, CatalogueNamesCannotLeadOutsideTheApplicationFolder) {
  results.records.manuals[1].name = "..\\..\\Windows\\evil";
  results.records.manuals[1].extension = "application/x:y";
  results.records.converter.version = "1/../../x";
  results.records.converter.fileType = "..\\EXE";
  select(kItemUserManual, FakeHttpResponse::ok("m"), "1");
  select(kItemMediaConverter, FakeHttpResponse::ok("c"), "1");
  make();
  downloads->URLDownloadUserManual();
  downloads->URLDownloadSMC();
  // The name "..\..\Windows\evil" becomes ".._.._Windows_evil" and the extension "application/x:y"
  // becomes "application_x_y".
  EXPECT_EQ(install.userManualPath, std::string(kAppFolder) + "User Manual .._.._Windows_evilapplication_x_y");
  // Version "1/../../x" becomes "1_.._.._x"; type "..\EXE" becomes ".._EXE", after the "." that
  // always precedes the type.
  EXPECT_EQ(install.converterPath, std::string(kAppFolder) + "Media Converter (1_.._.._x)..._EXE");
  EXPECT_EQ(fake.fs.contents(install.userManualPath), "m");
  EXPECT_EQ(fake.fs.contents(install.converterPath), "c");
}

// --- Cancel --------------------------------------------------------------------------

TEST_F(DownloadsTest, CancelAtTheStartInTheMiddleOrAtTheEndLeavesTheItemCancelledAndNoFile) {
  enum When { kBeforeTheFirstBlock, kAfterTheFirstBlock, kAfterTheLastBlock };
  const char* const whenNames[] = {"before the first block", "after the first block", "after the last block"};
  const std::size_t size = 40000;
  // Indexed by item; the 0 for the application is never used, as it has no cancel.
  const int events[] = {0, kEventDownloadFirmware, kEventDownloadUserManual, kEventDownloadMediaConverter};
  for (int item : {kItemFirmware, kItemUserManual, kItemMediaConverter}) {
    for (When when : {kBeforeTheFirstBlock, kAfterTheFirstBlock, kAfterTheLastBlock}) {
      SCOPED_TRACE(std::string(kItemNames[item]) + ", " + whenNames[when]);
      // Fixture state is reset by hand before each of the nine passes.
      fake.debug.clear();
      results.itemStates = {};
      flags.firmwareCancelled = flags.manualCancelled = flags.converterCancelled = false;
      install.runningDownloads = 0;
      rebuilds = 0;
      FakeHttpResponse r = FakeHttpResponse::ok(bodyOf(size));
      // The user clicks the cancel link while the transfer is at that point.
      const std::size_t at = when == kBeforeTheFirstBlock ? 0 : when == kAfterTheFirstBlock ? 16384 : size;
      r.onRead = [this, item, at](std::size_t offset) {
        if (offset == at) cancel(item);
      };
      select(item, r, std::to_string(size));
      // select counted the item as running; a cancelled run must bring the count back to 0 and
      // rebuild the page once.
      ASSERT_EQ(install.runningDownloads, 1);
      make();
      runWorker(item);

      EXPECT_EQ(results.itemStates[static_cast<std::size_t>(item)], ui::kStatusCancelled);
      EXPECT_FALSE(fake.fs.exists(fileOf(item)));
      EXPECT_FALSE(selectionKept(item));
      EXPECT_TRUE(signalled(events[item]));
      EXPECT_EQ(install.runningDownloads, 0);
      EXPECT_EQ(rebuilds, 1);
      // The transfer stopped after the block in hand.
      const std::vector<platform::fake::FakeHttp::Request> requests = fake.http.requests();
      // At most one more block is read after the cancel, capped at the body's size, e.g. a cancel
      // at 16384 allows up to 32768 bytes.
      EXPECT_LE(requests.back().bytesRead, std::min(size, at + 16384));
      // The transfer must have closed before the next pass reuses the fixture.
      EXPECT_TRUE(fake.http.waitUntilClosed(10000));
    }
  }
}

// A cancel after the item finished changes its state and selection but sets no cancel flag, leaves
// the running count alone, and only redraws the page.
TEST_F(DownloadsTest, CancelOfAFinishedItemTakesItsSelectionButNotTheRunningCount) {
  select(kItemUserManual, FakeHttpResponse::ok(bodyOf(100)), "100");
  make();
  downloads->URLDownloadUserManual();
  ASSERT_EQ(results.itemStates[kItemUserManual], ui::kStatusDownloaded);
  downloads->CancelUserManualDownload();
  EXPECT_EQ(results.itemStates[kItemUserManual], ui::kStatusCancelled);
  EXPECT_EQ(results.manualSelected, 0);
  EXPECT_EQ(results.manualChecked, 0);
  EXPECT_FALSE(flags.manualCancelled);
  EXPECT_EQ(install.runningDownloads, 1);
  EXPECT_EQ(rebuilds, 0);
  EXPECT_EQ(redraws, 1);
}

// --- Starter -------------------------------------------------------------------------

TEST_F(DownloadsTest, AllFourDownloadAtOnceAndTheInstallStageFollows) {
  // Different seeds per item, so a body written to another item's file would be caught.
  const std::string bodies[] = {bodyOf(50000, 1), bodyOf(60000, 2), bodyOf(30000, 3), bodyOf(45000, 4)};
  std::string scrambled = bodies[0];
  for (char& ch : scrambled) ch = static_cast<char>(ch ^ kKey);
  // Every transfer waits at its second block until all four have begun: they
  // run at the same time, not one after the other.
  std::mutex startMu;
  std::condition_variable startCv;
  int begun = 0;
  // Each transfer stops at offset 16384 until all four have reached it, waiting at most 30 s.
  auto meet = [&](std::size_t offset) {
    if (offset != 16384) return;
    std::unique_lock<std::mutex> lock(startMu);
    ++begun;
    startCv.notify_all();
    startCv.wait_for(lock, std::chrono::seconds(30), [&] { return begun == 4; });
  };
  FakeHttpResponse responses[] = {FakeHttpResponse::ok(scrambled), FakeHttpResponse::ok(bodies[1]),
                                  FakeHttpResponse::ok(bodies[2]), FakeHttpResponse::ok(bodies[3])};
  for (int item = 0; item < kItemCount; ++item) {
    responses[item].onRead = meet;
    select(item, responses[item], std::to_string(bodies[item].size()));
  }
  make();
  // Starts a worker thread per selected item, waits for their events, and returns only after the
  // install stage ran.
  downloads->StartAllDownloads();

  EXPECT_EQ(begun, 4);
  EXPECT_EQ(installStages, 1);
  // Success shows no workflow state, calls the install stage once, and the package check saw the
  // firmware body.
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(packageSeenByCheck, bodies[1]);
  EXPECT_EQ(fake.fs.contents(std::string(kAppFolder) + "KelvaUpdater.tmp"), bodies[0]);
  EXPECT_EQ(fake.fs.contents(fileOf(kItemUserManual)), bodies[2]);
  EXPECT_EQ(fake.fs.contents(fileOf(kItemMediaConverter)), bodies[3]);
  for (int item = 0; item < kItemCount; ++item) {
    EXPECT_EQ(results.itemStates[static_cast<std::size_t>(item)], ui::kStatusDownloaded) << kItemNames[item];
  }
  const std::vector<std::string> lines = fake.debug.lines();
  EXPECT_TRUE(hasLine(lines, "WAIT MULTI DOWNLOAD----- firmware " +
                                 std::to_string(eventTraceValue(*state.events[kEventDownloadFirmware])) + "\n"));
  EXPECT_TRUE(hasLine(lines, "UIDownload: in StartAllDownloads\n"));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("CREATETHREAD ----- URLDownloadFirmware ", 0) == 0; }));
}

// Mixes of downloaded, failing and cancelled items, with the error code before and after and the
// states the starter shows.
TEST_F(DownloadsTest, StarterOutcomes) {
  struct Case {
    const char* name;
    std::vector<int> ok;         // items that download
    std::vector<int> failing;    // items whose server fails
    std::vector<int> cancelled;  // items cancelled during their transfer
    int errorBefore;
    std::vector<int> shown;  // workflow states shown
    int installStages;
    int errorAfter;
  };
  const Case cases[] = {
      {"one failure shows the error page", {kItemUserManual}, {kItemFirmware}, {}, 0, {ui::kStateError}, 0, 6},
      {"a full player keeps its error", {}, {kItemMediaConverter}, {}, 8, {ui::kStateError}, 0, 8},
      {"a failure beside a cancel", {}, {kItemApplication}, {kItemFirmware}, 0, {ui::kStateError}, 0, 6},
      {"firmware downloaded", {kItemFirmware}, {}, {kItemUserManual}, 0, {}, 1, 0},
      {"only the manual, the rest cancelled", {kItemUserManual}, {}, {kItemFirmware, kItemMediaConverter}, 0, {}, 1,
       0},
      {"everything cancelled", {}, {}, {kItemFirmware, kItemUserManual, kItemMediaConverter}, 0, {ui::kStateList}, 0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous Downloads is dropped before the fixture is reconfigured.
    downloads.reset();
    offerEveryItem();
    // offerEveryItem leaves flags alone, so the converter is unselected here and select sets it
    // again only when the case uses it.
    flags.converterSelected = false;
    flags.firmwareCancelled = flags.manualCancelled = flags.converterCancelled = false;
    state.errorCode = c.errorBefore;
    installStages = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      statesShown.clear();
    }
    for (int item : c.ok) select(item, FakeHttpResponse::ok(bodyOf(20000)), "20000");
    for (int item : c.failing) select(item, FakeHttpResponse::withStatus(404, "no"), "20000");
    // These items are cancelled at offset 16384, after their first block.
    for (int item : c.cancelled) {
      FakeHttpResponse r = FakeHttpResponse::ok(bodyOf(40000));
      r.onRead = [this, item](std::size_t offset) {
        if (offset == 16384) cancel(item);
      };
      select(item, r, "40000");
    }
    make();
    downloads->StartAllDownloads();

    EXPECT_EQ(shown(), c.shown);
    EXPECT_EQ(installStages, c.installStages);
    EXPECT_EQ(state.errorCode, c.errorAfter);
    // When everything was cancelled, the list page is shown and all three cancel flags are cleared
    // again.
    if (c.shown == std::vector<int>{ui::kStateList}) {
      EXPECT_FALSE(flags.firmwareCancelled);
      EXPECT_FALSE(flags.manualCancelled);
      EXPECT_FALSE(flags.converterCancelled);
    }
    for (int item : c.cancelled) EXPECT_EQ(results.itemStates[static_cast<std::size_t>(item)], ui::kStatusCancelled);
  }
}

// Nothing selected: no request, no start line, a single 500 ms pause, no page and no install
// stage.
TEST_F(DownloadsTest, NothingSelectedStartsNoWorker) {
  make();
  downloads->StartAllDownloads();
  EXPECT_TRUE(fake.http.requests().empty());
  EXPECT_FALSE(hasLine(fake.debug.lines(), "UIDownload: in StartAllDownloads\n"));
  EXPECT_EQ(fake.clock.sleeps(), std::vector<std::uint32_t>{500});
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(installStages, 0);
}

TEST_F(DownloadsTest, StopEndsAHangingDownloadAndTheStarterWithoutThePages) {
  // Holds the application's transfer at offset 16384 until released.
  Gate gate;
  FakeHttpResponse r = FakeHttpResponse::ok(bodyOf(40000));
  r.onRead = [&gate](std::size_t offset) {
    if (offset == 16384) gate.wait();
  };
  select(kItemApplication, r, "40000");
  // The transfer given up after the grace time lets go of its file once the
  // server moves again.
  fake.clock.onSleep = [this, &gate](std::uint32_t ms) {
    if (ms == Downloads::kDeleteRetryMs) {
      gate.release();
      fake.http.waitUntilClosed(10000);
    }
  };
  make();
  // Runs the starter on its own thread, so this test can act while it waits.
  ASSERT_TRUE(downloads->startAllDownloadsThread());
  // The transfer has reached the gate, so the download is in flight.
  ASSERT_TRUE(gate.waitReached(30000));
  // The transfer hangs: the starter is still waiting.
  EXPECT_FALSE(hasLine(fake.debug.lines(), "UIDownload: in StartAllDownloads\n"));

  // Stops the starter within 30 s; it logs "stopped", the application event is set, the partial
  // file is removed, and no page or install stage follows.
  downloads->stop(30000);
  // Opens the gate in case no delete retry did.
  gate.release();
  const std::vector<std::string> lines = fake.debug.lines();
  EXPECT_TRUE(hasLine(lines, "UIDownload: in StartAllDownloads: stopped\n"));
  EXPECT_TRUE(hasLine(lines, "SET ----- DownloadApplication " +
                                 std::to_string(eventTraceValue(*state.events[kEventDownloadApplication])) + "\n"));
  EXPECT_FALSE(fake.fs.exists(fileOf(kItemApplication)));
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(installStages, 0);
}

// --- Unscrambling ---------------------------------------------------------------------

TEST(ApplicationScramble, TwiceGivesTheOriginalAndFailuresLeaveNoProgram) {
  FakePlatform fake;
  fake.fs.addDirectory("C:\\A");
  const std::string original = bodyOf(150000, 9);
  fake.fs.addFile("C:\\A\\in", original);
  ASSERT_TRUE(XORTheApplication(fake.fs, fake.debug, "C:\\A\\in", "C:\\A\\once", 0xA7));
  ASSERT_TRUE(XORTheApplication(fake.fs, fake.debug, "C:\\A\\once", "C:\\A\\twice", 0xA7));
  const std::string once = fake.fs.contents("C:\\A\\once").value_or("");
  ASSERT_EQ(once.size(), original.size());
  // Spot check of every 997th byte of the once-scrambled copy against the original XORed with
  // 0xA7.
  for (std::size_t i = 0; i < original.size(); i += 997) {
    ASSERT_EQ(static_cast<unsigned char>(once[i]), static_cast<unsigned char>(original[i]) ^ 0xA7u) << i;
  }
  EXPECT_EQ(fake.fs.contents("C:\\A\\twice"), original);

  // A source that cannot be opened: logged, nothing written.
  EXPECT_FALSE(XORTheApplication(fake.fs, fake.debug, "C:\\A\\missing", "C:\\A\\out", 0xA7));
  EXPECT_FALSE(fake.fs.exists("C:\\A\\out"));
  EXPECT_TRUE(hasLine(fake.debug.lines(), "URLDownloadPackage - XORTheApplication: Error opening file.\n"));
  // A write that fails half-way leaves no half program.
  fake.fs.failWriteAfter("C:\\A\\out", 70000, platform::kErrDiskFull);
  EXPECT_FALSE(XORTheApplication(fake.fs, fake.debug, "C:\\A\\in", "C:\\A\\out", 0xA7));
  EXPECT_FALSE(fake.fs.exists("C:\\A\\out"));
}

}  // namespace
}  // namespace kelva::install
