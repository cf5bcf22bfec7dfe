// The start-up sequence on the fakes: refusals and their messages, the temp
// folder, the workflow events, the identification with its retries on the
// fake clock, the MTP permission and the notice flags.
#include "updater/shell/startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "common/settings/settings_store.h"
#include "platform/fake/fake_platform.h"
#include "unit/case_name.h"
#include "updater/lang/string_ids.h"

namespace kelva {
namespace {

using testing_support::caseName;

constexpr char kFolder[] = "C:\\Program Files\\Dorvane\\Kelva Updater";

std::u16string u16(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// CheckDeviceInfo from a script: each call takes the next step (the last one
// repeats), which fills the identity and names the mode.
// Each call is stamped with the fake clock's time.
struct ScriptedDetection : PlayerDetection {
  struct Step {
    int mode;
    DeviceIdentity identity;
  };
  ScriptedDetection(DeviceState& state, platform::Clock& clock) : state_(state), clock_(clock) {}
  int CheckDeviceInfo() override {
    const Step& step = steps.at(calls < steps.size() ? calls : steps.size() - 1);
    ++calls;
    callTimes.push_back(clock_.tickCount());
    state_.identity = step.identity;
    return step.mode;
  }
  std::vector<Step> steps{{kModeNoPlayer, {}}};
  std::size_t calls = 0;
  std::vector<std::uint32_t> callTimes;

 private:
  DeviceState& state_;
  platform::Clock& clock_;
};

struct ScriptedPermission : MtpModePermission {
  bool IsMTPModeAllowed() override {
    ++calls;
    return allowed;
  }
  bool allowed = true;
  int calls = 0;
};

// Records that the sequence got past identification.
struct RecordingContinuation : StartupContinuation {
  int run(UpdaterStartup& startup) override {
    ++runs;
    return startup.exitPath();
  }
  int runs = 0;
};

DeviceIdentity identity(const char* type, const char* series, const char* version, int controller) {
  DeviceIdentity id;
  id.drive = "E:\\";
  id.type = type;
  id.series = series;
  id.version = version;
  id.controller = controller;
  id.region = "E";
  id.serial = "KLV0001234";
  id.capacity = "8";
  return id;
}

// An installed updater with its seven libraries (every string reads
// "english:<id>"), TEMP at C:\Temp, a player of the given script.
class StartupTest : public testing::Test {
 public:
  StartupTest()
      : store(fake.registry, fake.debug),
        languages(fake.platform(), store),
        detection(state.device, fake.clock),
        startup(fake.platform(), build, languages, detection, permission, continuation, state) {
    fake.fs.addDirectory("C:\\Program Files");
    fake.fs.addDirectory("C:\\Program Files\\Dorvane");
    fake.fs.addDirectory(kFolder);
    // The parent folders of TEMP and of the system drive exist here, so start-up can create its
    // own folder under either; NoTempFolderAtAllRefusesWith1093 points both variables at a missing
    // parent to stop that.
    fake.fs.addDirectory("C:\\Temp");
    // TEMP is the first place for the temp folder and SystemDrive the fallback, as the
    // StartupTempFallback cases show.
    fake.env.set("TEMP", "C:\\Temp");
    fake.env.set("SystemDrive", "C:");
    std::unique_ptr<platform::RegistryKey> key;
    EXPECT_EQ(fake.registry.createKey(platform::RegRoot::LocalMachine, settings::kSettingsKey, &key, nullptr),
              platform::kOk);
    const std::string folder = kFolder;
    // The length passed includes the terminating null, so the stored string value is the full
    // folder path.
    EXPECT_EQ(key->setValue(settings::kUpdaterPath, platform::kRegSz, folder.c_str(), folder.size() + 1),
              platform::kOk);
    // Each embedded library gets fake resource bytes and fake string data, so that start-up can
    // write out and load all of them.
    for (const lang::EmbeddedLibrary& e : lang::kEmbeddedLibraries) {
      std::string name(e.fileName);
      // Drops the last four characters of the file name, so the bare name labels both the resource
      // bytes and the strings.
      name.resize(name.size() - 4);
      const std::string bytes = "library:" + name;
      // The resource is looked up by the pair ("bin", resource id), and its bytes "library:<name>"
      // are also the key of the library's data on the next lines, so a written-out file finds its
      // strings.
      fake.resources.programResources[{"bin", e.resourceId}] = {bytes.begin(), bytes.end()};
      platform::fake::FakeResources::LibraryData data;
      // The common library gets no strings. Every other library maps each id in kStringIds to
      // "<name>:<id>", so string 1092 of the English library reads "english:1092", which is what
      // the message-box checks compare against.
      if (name != "common") {
        for (std::uint16_t id : lang::kStringIds) data.strings[id] = u16(name + ":" + std::to_string(id));
      }
      fake.resources.libraries[bytes] = data;
    }
    // Start-up compares the command line with this switch, ignoring case, which is why the tests
    // can pass "-kelvastart" in lower case.
    build.launchSwitch = "-KELVASTART";
    // The default player is found at the first look-up, in MSC mode, so tests that do not care
    // about identification pass straight through it.
    detection.steps = {{kModeMsc, identity("P520", "P500", "1.00.03", 1)}};
  }

  // Returns the texts of the message boxes in the order they were shown; captions and styles are
  // read from fake.shell directly.
  std::vector<std::string> boxTexts() {
    std::vector<std::string> out;
    for (const auto& box : fake.shell.boxes()) out.push_back(box.text);
    return out;
  }

  // The members are built in declaration order, so state exists before detection binds to
  // state.device, and every dependency exists before startup, which is given references to them.
  platform::fake::FakePlatform fake;
  SettingsStore store;
  lang::LanguageLibraries languages;
  BuildSettings build = BuildSettings::defaults();
  UpdaterState state;
  ScriptedDetection detection;
  ScriptedPermission permission;
  RecordingContinuation continuation;
  UpdaterStartup startup;
};

struct StartupCommandLineCase {
  const char* commandLine;
  bool accepted;
  bool listMode;
};

// The whole string must equal one of the two switches, ignoring case. A leading or trailing space,
// two switches together, the prefix "-LIST" and a switch without its dash are all refused.
std::vector<StartupCommandLineCase> startupCommandLineCases() {
  return {
      {"-LISTA", true, true},        {"-lista", true, true},          {"-LiStA", true, true},
      {"-kelvastart", true, false},  {"-KELVASTART", true, false},    {"-LISTA ", false, false},
      {" -LISTA", false, false},     {"", false, false},              {"-kelvastart -lista", false, false},
      {"-LIST", false, false},       {"KELVASTART", false, false},
  };
}

class StartupCommandLine : public StartupTest, public testing::WithParamInterface<StartupCommandLineCase> {};

// On acceptance the RecordingContinuation runs once and returns through the exit path with
// kExitQuit. On refusal exactly one error box appears and detection is never called, which shows
// the command line is checked before identification.
TEST_P(StartupCommandLine, TheCommandLineIsComparedWholeIgnoringCase) {
  const StartupCommandLineCase& c = GetParam();
  const int code = startup.WinMain(c.commandLine);
  const std::vector<std::string> boxes = boxTexts();
  if (c.accepted) {
    EXPECT_EQ(code, kExitQuit);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(state.listMode, c.listMode);
    EXPECT_EQ(continuation.runs, 1);
  } else {
    EXPECT_EQ(code, kExitRefused);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "english:1092");
    EXPECT_EQ(fake.shell.boxes()[0].caption, "english:1075");
    EXPECT_EQ(fake.shell.boxes()[0].style, platform::kMbIconError);
    EXPECT_EQ(detection.calls, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StartupCommandLine, testing::ValuesIn(startupCommandLineCases()),
                         [](const testing::TestParamInfo<StartupCommandLineCase>& info) {
                           // The row index keeps test names unique even where caseName of two
                           // command lines, such as the empty one, might collide.
                           return "Row" + std::to_string(info.index) + caseName(info.param.commandLine);
                         });

TEST_F(StartupTest, ALaunchSwitchFromTheBuildSettingsIsHonoured) {
  // Replacing the build's switch makes the default word fail, so the accepted switch comes from
  // BuildSettings and not from a fixed string in start-up.
  build.launchSwitch = "-OTHERWORD";
  EXPECT_EQ(startup.WinMain("-kelvastart"), kExitRefused);
  EXPECT_EQ(boxTexts(), std::vector<std::string>{"english:1092"});
}

struct StartupOsCase {
  const char* name;
  platform::OsVersion os;
  int code;
  const char* message;  // nullptr: none
  std::uint16_t generation;
};

// The 9x rows refuse 4.0 with 1090 and any later 9x version with 1086. NT below 4 or above 6, and
// Win32s, refuse with 1091. NT 4, 5 and 6 are accepted, and 5.0 and 5.1 both give the Nt5
// generation.
std::vector<StartupOsCase> startupOsCases() {
  return {
      {"Windows 95", {platform::kPlatformWindows9x, 4, 0, 950}, kExitRefused, "english:1090", 0},
      {"Windows 98", {platform::kPlatformWindows9x, 4, 10, 1998}, kExitRefused, "english:1086", 0},
      {"Windows ME", {platform::kPlatformWindows9x, 4, 90, 3000}, kExitRefused, "english:1086", 0},
      {"9x with a major version 5", {platform::kPlatformWindows9x, 5, 0, 1}, kExitRefused, "english:1086", 0},
      {"NT 3.51", {platform::kPlatformNt, 3, 51, 1057}, kExitRefused, "english:1091", 0},
      {"NT 7", {platform::kPlatformNt, 7, 0, 1}, kExitRefused, "english:1091", 0},
      {"Win32s", {platform::kPlatformWin32s, 3, 10, 1}, kExitRefused, "english:1091", 0},
      {"NT 4.0", {platform::kPlatformNt, 4, 0, 1381}, kExitQuit, nullptr, kOsGenerationNt4},
      {"2000", {platform::kPlatformNt, 5, 0, 2195}, kExitQuit, nullptr, kOsGenerationNt5},
      {"XP", {platform::kPlatformNt, 5, 1, 2600}, kExitQuit, nullptr, kOsGenerationNt5},
      {"Vista", {platform::kPlatformNt, 6, 0, 6000}, kExitQuit, nullptr, kOsGenerationNt6},
  };
}

class StartupOs : public StartupTest, public testing::WithParamInterface<StartupOsCase> {};

TEST_P(StartupOs, TheOperatingSystemTable) {
  const StartupOsCase& c = GetParam();
  fake.os.os = c.os;
  EXPECT_EQ(startup.WinMain("-kelvastart"), c.code);
  if (c.message != nullptr) {
    EXPECT_EQ(boxTexts(), std::vector<std::string>{c.message});
    EXPECT_EQ(fake.shell.boxes()[0].caption, "english:1075");
    // Refusals here also come before any look-up of the player.
    EXPECT_EQ(detection.calls, 0u);
  } else {
    EXPECT_TRUE(boxTexts().empty());
    EXPECT_EQ(state.osGeneration, c.generation);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StartupOs, testing::ValuesIn(startupOsCases()),
                         testing_support::ByName());

TEST_F(StartupTest, AnUnansweredVersionQueryEndsSilently) {
  // When the version query fails, start-up refuses without showing any box, and before
  // identification.
  fake.os.versionFails = true;
  EXPECT_EQ(startup.WinMain("-kelvastart"), kExitRefused);
  EXPECT_TRUE(boxTexts().empty());
  EXPECT_EQ(detection.calls, 0u);
}

TEST_F(StartupTest, MissingLibrariesShowTheFixedMessageAndEnd) {
  // With no program resources no library can be written out, so the message cannot come from a
  // library: its text and caption are fixed literals.
  fake.resources.programResources.clear();  // nothing to write out
  EXPECT_EQ(startup.WinMain("-kelvastart"), kExitRefused);
  ASSERT_EQ(fake.shell.boxes().size(), 1u);
  EXPECT_EQ(fake.shell.boxes()[0].text, "\nKelvaUpdater cannot start.\n\nSystem Error\n");
  EXPECT_EQ(fake.shell.boxes()[0].caption, "KelvaUpdater");
  EXPECT_EQ(fake.shell.boxes()[0].style, platform::kMbIconError);
}

TEST_F(StartupTest, TheTempFolderAndThePageFiles) {
  ASSERT_EQ(startup.WinMain("-kelvastart"), kExitQuit);
  // The folder path uses forward slashes and ends with one, and each page file path is this folder
  // followed by the page's name.
  EXPECT_EQ(state.tempFolder, "C:/Temp/KelvaUpdater/");
  EXPECT_TRUE(fake.fs.exists("C:\\Temp\\KelvaUpdater"));
  EXPECT_EQ(state.pageFiles[kPageTmp], "C:/Temp/KelvaUpdater/tmp.htm");
  EXPECT_EQ(state.pageFiles[kPageIframeSummary], "C:/Temp/KelvaUpdater/iframeSummary.htm");
}

TEST_F(StartupTest, AnExistingTempFolderIsUsed) {
  // A folder that already exists is reused rather than treated as a failure to create it.
  fake.fs.addDirectory("C:\\Temp\\KelvaUpdater");
  ASSERT_EQ(startup.WinMain("-kelvastart"), kExitQuit);
  EXPECT_EQ(state.tempFolder, "C:/Temp/KelvaUpdater/");
}

struct StartupTempFallbackCase {
  const char* name;
  const char* temp;  // nullptr: unset
};

std::vector<StartupTempFallbackCase> startupTempFallbackCases() {
  return {
      {"TEMP names a missing folder", "C:\\Missing\\Temp"},
      {"TEMP unset", nullptr},
  };
}

class StartupTempFallback : public StartupTest, public testing::WithParamInterface<StartupTempFallbackCase> {};

TEST_P(StartupTempFallback, WithoutTheTempFolderTheSystemDriveServes) {
  const StartupTempFallbackCase& c = GetParam();
  if (c.temp != nullptr) {
    fake.env.set("TEMP", c.temp);
  } else {
    // Passing std::nullopt removes the variable, covering the unset case rather than an empty
    // value.
    fake.env.set("TEMP", std::nullopt);
  }
  ASSERT_EQ(startup.WinMain("-kelvastart"), kExitQuit);
  // The fallback is the SystemDrive value followed by KelvaUpdater, so "C:" gives
  // "C:/KelvaUpdater/".
  EXPECT_EQ(state.tempFolder, "C:/KelvaUpdater/");
  EXPECT_TRUE(fake.fs.exists("C:\\KelvaUpdater"));
  EXPECT_EQ(state.pageFiles[kPageIframe], "C:/KelvaUpdater/iframe.htm");
}

INSTANTIATE_TEST_SUITE_P(Cases, StartupTempFallback, testing::ValuesIn(startupTempFallbackCases()),
                         testing_support::ByName());

TEST_F(StartupTest, NoTempFolderAtAllRefusesWith1093) {
  // Both parents are missing, so neither folder can be made.
  fake.env.set("TEMP", "C:\\Missing\\Temp");
  // Neither TEMP's parent nor the system-drive value exists, so both attempts to create the folder
  // fail, and start-up refuses before identification.
  fake.env.set("SystemDrive", "C:\\Missing");
  EXPECT_EQ(startup.WinMain("-kelvastart"), kExitRefused);
  EXPECT_EQ(boxTexts(), std::vector<std::string>{"english:1093"});
  EXPECT_EQ(detection.calls, 0u);
}

TEST_F(StartupTest, TheEightWorkflowEventsAreNamedAutoResetAndClear) {
  // The check runs inside the continuation because start-up still holds the events there; after
  // WinMain the exit path has released them.
  struct Keep : StartupContinuation {
    int run(UpdaterStartup& s) override {
      // While start-up holds them, the names lead to the same events.
      for (int i = 0; i < kWorkflowEventCount; ++i) {
        SCOPED_TRACE(kWorkflowEventNames[i]);
        bool existed = false;
        // Opening the name a second time reports that the event already existed, so start-up
        // created it under exactly this name.
        auto other = s.platform().sync.createNamedEvent(kWorkflowEventNames[i], true, true, &existed);
        if (s.state().events[i] == nullptr || other == nullptr) {
          ADD_FAILURE() << "no event";
          continue;
        }
        EXPECT_TRUE(existed);
        EXPECT_EQ(s.state().events[i]->wait(0), platform::WaitStatus::Timeout);  // not signalled
        other->set();
        EXPECT_EQ(s.state().events[i]->wait(0), platform::WaitStatus::Signaled);
        // Three zero-timeout waits: not set at first, set after the other handle signals it, then
        // clear again because the single successful wait reset it.
        EXPECT_EQ(s.state().events[i]->wait(0), platform::WaitStatus::Timeout);  // auto-reset
      }
      return s.exitPath();
    }
  } keep;
  // A separate UpdaterStartup with the Keep continuation shares the fixture's state, so the final
  // loop can see what the exit path left in state.events.
  UpdaterStartup s(fake.platform(), build, languages, detection, permission, keep, state);
  EXPECT_EQ(s.WinMain("-kelvastart"), kExitQuit);
  // An empty slot shows the exit path dropped each of the eight events.
  for (const auto& event : state.events) EXPECT_EQ(event, nullptr);  // released by the exit path
}

// The waits are made in short slices (a quit answered meanwhile cuts them
// short), so the times of the look-ups and the end tell the waits.
struct StartupPlayerWaitCase {
  const char* name;
  std::size_t emptyRuns;  // CheckDeviceInfo runs that find nothing
  int lastMode;
  int code;
  std::vector<std::uint32_t> callTimes;
  std::uint32_t endTime;  // after the settle wait
};

std::vector<StartupPlayerWaitCase> startupPlayerWaitCases() {
  // Six look-ups 10000 ms apart: the first one plus five retries.
  const std::vector<std::uint32_t> sixLooks = {0, 10000, 20000, 30000, 40000, 50000};
  // Times in ms on the fake clock. Found at once: a look-up at 0, then the 2000 ms settle wait,
  // ending at 2000. Found on the third look-up: ends at 20000 + 2000 = 22000. Never found: the
  // sixth look-up at 50000 ends start-up with no settle wait.
  return {
      {"there at once", 0, kModeMsc, kExitQuit, {0}, 2000},
      {"after two retries", 2, kModeMsc, kExitQuit, {0, 10000, 20000}, 22000},
      {"after the fifth retry", 5, kModeMsc, kExitQuit, sixLooks, 52000},
      {"never: five retries, then out with 0", 99, kModeNoPlayer, kExitRefused, sixLooks, 50000},
  };
}

class StartupPlayerWait : public StartupTest, public testing::WithParamInterface<StartupPlayerWaitCase> {};

TEST_P(StartupPlayerWait, ThePlayerAppearingLateIsWaitedForTenSecondsAtATime) {
  const StartupPlayerWaitCase& c = GetParam();
  // Capped at six empty steps because start-up looks at most six times; with 99 empty runs the
  // appended step is never reached.
  detection.steps.assign(std::min<std::size_t>(c.emptyRuns, 6), {kModeNoPlayer, {}});
  detection.steps.push_back({c.lastMode, c.lastMode == kModeNoPlayer ? DeviceIdentity{}
                                                                      : identity("P520", "P500", "1.00.03", 1)});
  EXPECT_EQ(startup.WinMain("-kelvastart"), c.code);
  EXPECT_EQ(detection.callTimes, c.callTimes);
  // Only the start-up waits advance the fake clock, so its final tick count is the total time
  // waited.
  EXPECT_EQ(fake.clock.tickCount(), c.endTime);
  EXPECT_EQ(continuation.runs, c.code == kExitQuit ? 1 : 0);
  // The DeviceType trace is written only when identification succeeded.
  EXPECT_EQ(fake.debug.contains("TrayIcon--WinMain: DeviceType= P520\n"), c.code == kExitQuit);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartupPlayerWait, testing::ValuesIn(startupPlayerWaitCases()),
                         testing_support::ByName());

TEST_F(StartupTest, AnyOneIdentityFieldEndsTheWaiting) {
  // Only the serial is filled in, yet this is enough to count as an identity and stop the retries
  // after one look-up.
  DeviceIdentity onlySerial;
  onlySerial.serial = "KLV1";
  detection.steps = {{kModeUnknownModel, onlySerial}};
  EXPECT_EQ(startup.WinMain("-kelvastart"), kExitQuit);
  EXPECT_EQ(detection.calls, 1u);
  EXPECT_EQ(state.device.deviceMode, kModeUnknownModel);  // goes on unchanged
}

struct StartupDeviceModesCase {
  const char* name;
  int detected;
  bool allowed;
  int mode;
  int errorCode;
  const char* mtpTrace;  // nullptr: none
  int permissionCalls;
};

// An identified MTP player asks for permission once, and the answer decides between allowed and
// not allowed. A detected kModeMtpNotAllowed skips the question but still sets the error and the
// NOT ALLOWED trace. MSC and unknown players never trace the MTP check.
std::vector<StartupDeviceModesCase> startupDeviceModesCases() {
  return {
      {"MSC", kModeMsc, true, kModeMsc, 0, nullptr, 0},
      {"unknown model", kModeUnknownModel, true, kModeUnknownModel, 0, nullptr, 0},
      {"MTP allowed", kModeMtpIdentified, true, kModeMtpAllowed, 0, "TrayIcon--WinMain: Check MTP Mode = ALLOWED\n", 1},
      {"MTP not allowed", kModeMtpIdentified, false, kModeMtpNotAllowed, kErrorMtpNotAllowed,
       "TrayIcon--WinMain: Check MTP Mode = NOT ALLOWED\n", 1},
      {"MTP unreadable", kModeMtpNotAllowed, true, kModeMtpNotAllowed, kErrorMtpNotAllowed,
       "TrayIcon--WinMain: Check MTP Mode = NOT ALLOWED\n", 0},
  };
}

class StartupDeviceModes : public StartupTest, public testing::WithParamInterface<StartupDeviceModesCase> {};

TEST_P(StartupDeviceModes, DeviceModesAndTheMtpPermission) {
  const StartupDeviceModesCase& c = GetParam();
  detection.steps = {{c.detected, identity("P520", "P500", "1.00.03", 1)}};
  permission.allowed = c.allowed;
  // Every row ends with kExitQuit, so even a refused MTP permission does not stop start-up; it is
  // only recorded in the mode and the error code.
  EXPECT_EQ(startup.WinMain("-kelvastart"), kExitQuit);
  EXPECT_EQ(state.device.deviceMode, c.mode);
  EXPECT_EQ(state.errorCode, c.errorCode);
  EXPECT_EQ(permission.calls, c.permissionCalls);
  if (c.mtpTrace != nullptr) {
    EXPECT_TRUE(fake.debug.contains(c.mtpTrace));
  } else {
    EXPECT_FALSE(fake.debug.contains("Check MTP Mode"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StartupDeviceModes, testing::ValuesIn(startupDeviceModesCases()),
                         testing_support::ByName());

struct StartupNoticesCase {
  const char* name;
  DeviceIdentity id;
  bool backup;
  bool format;
};

// A T900 series with controller 3 gets the backup notice, and controller 4 gets none. P510, P520
// and P530 at 1.00.00 get the format notice, while 1.00.01 or P540 do not. The last row shows that
// the series decides the backup notice, and that backup excludes format even when the type and
// version would ask for it.
std::vector<StartupNoticesCase> startupNoticesCases() {
  return {
      {"T900 controller 3", identity("T910", "T900", "3.01.00", 3), true, false},
      {"T900 controller 4", identity("T910", "T900", "4.00.00", 4), false, false},
      {"P520 at 1.00.00", identity("P520", "P500", "1.00.00", 1), false, true},
      {"P510 at 1.00.00", identity("P510", "P500", "1.00.00", 1), false, true},
      {"P530 at 1.00.00", identity("P530", "P500", "1.00.00", 1), false, true},
      {"P520 at 1.00.01", identity("P520", "P500", "1.00.01", 1), false, false},
      {"P540 at 1.00.00", identity("P540", "P500", "1.00.00", 1), false, false},
      {"backup wins: a T900 named P520 at 1.00.00", identity("P520", "T900", "1.00.00", 1), true, false},
  };
}

class StartupNotices : public StartupTest, public testing::WithParamInterface<StartupNoticesCase> {};

TEST_P(StartupNotices, TheNoticeFlags) {
  const StartupNoticesCase& c = GetParam();
  detection.steps = {{kModeMsc, c.id}};
  EXPECT_EQ(startup.WinMain("-kelvastart"), kExitQuit);
  EXPECT_EQ(state.backupNotice, c.backup);
  EXPECT_EQ(state.formatNotice, c.format);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartupNotices, testing::ValuesIn(startupNoticesCases()),
                         testing_support::ByName());

TEST_F(StartupTest, TheIdentityAndTheMissingLinkAreTracedInOrder) {
  ASSERT_EQ(startup.WinMain("-kelvastart"), kExitQuit);
  // The six identity lines must appear consecutively and in this order; the values come from the
  // identity() helper and the default step.
  const std::string expected =
      "TrayIcon--WinMain: DeviceDrive= E:\\\n"
      "TrayIcon--WinMain: DeviceType= P520\n"
      "TrayIcon--WinMain: DeviceVersion= 1.00.03\n"
      "TrayIcon--WinMain: DeviceRegion= E\n"
      "TrayIcon--WinMain: DeviceSeries= P500\n"
      "TrayIcon--WinMain: DeviceSerial= KLV0001234\n";
  std::string all;
  for (const std::string& line : fake.debug.lines()) all += line;
  EXPECT_NE(all.find(expected), std::string::npos) << all;
  const std::size_t link = all.find("TrayIcon - WinMain: OpenFileMapping FAILED, KelvaSvr not running. err: 2\n");
  ASSERT_NE(link, std::string::npos);
  // The failed link attempt is traced before the identity, so the link is tried before
  // identification is reported.
  EXPECT_LT(link, all.find("DeviceDrive="));
  EXPECT_FALSE(state.linkAvailable);
  EXPECT_EQ(state.activityCode.load(), 0);
}

}  // namespace
}  // namespace kelva

namespace kelva {
namespace {

// The updater with the dispatcher's link: the test plays the dispatcher on
// the same fake system (its shared memory and its ends of the events).
class LinkedStartupTest : public StartupTest {
 public:
  // The linked startup uses IdleWhileLinked as its continuation and shares the fixture's state,
  // detection and permission.
  LinkedStartupTest() : linked(fake.platform(), build, languages, detection, permission, idle, state) {}

  // The dispatcher's side, made before the updater starts.
  void startDispatcher(std::int32_t value) {
    bool existed = false;
    // The dispatcher must create the shared memory before WinMain runs, or start-up finds no link.
    // The first 32-bit value holds the state that start-up records in linkValueAtStart.
    memory = fake.sharedMemory.create(link::kSharedMemoryName, link::kSharedMemorySize, &existed, nullptr);
    ASSERT_TRUE(memory);
    memory->store32(0, value);
    ASSERT_TRUE(events.create(fake.sync));
  }

  // The quit request as TerminateUpdater sends it; the value after the wait.
  std::int32_t request() {
    // The request is written to offset 0, then Exec wakes the listener, then the test waits up to
    // 5000 ms for Done and reads the listener's answer from the same place. Without an answer it
    // returns whatever value is still there.
    memory->store32(0, link::kValueRequest);
    events.exec->set();
    events.done->wait(5000);
    return memory->load32(0);
  }

  void runInBackground() {
    // WinMain runs on another thread because the idle loop blocks until the quit request; result
    // is atomic because it is written there and read here.
    main = std::thread([this] { result = linked.WinMain("-kelvastart"); });
  }

  ~LinkedStartupTest() override {
    // The thread is joined before the fixture goes away, since destroying a joinable std::thread
    // calls std::terminate.
    if (main.joinable()) main.join();
  }

  IdleWhileLinked idle;
  UpdaterStartup linked;
  std::unique_ptr<platform::SharedMemory> memory;
  link::LinkEvents events;
  std::thread main;
  // A value of -1 means WinMain has not returned yet.
  std::atomic<int> result{-1};
};

TEST_F(LinkedStartupTest, WithoutTheDispatcherTheUpdaterEndsAfterIdentification) {
  EXPECT_EQ(linked.WinMain("-kelvastart"), kExitQuit);
  EXPECT_TRUE(fake.debug.contains("TrayIcon - WinMain: OpenFileMapping FAILED, KelvaSvr not running. err: 2\n"));
  EXPECT_FALSE(state.linkAvailable);
  // A value of -1 in linkValueAtStart means no shared memory was found, and then no window class
  // is registered and announceNewProgram has no one to signal.
  EXPECT_EQ(state.linkValueAtStart, -1);
  EXPECT_TRUE(fake.windows.classNames().empty());
  EXPECT_FALSE(linked.announceNewProgram());  // nothing to announce to
  EXPECT_FALSE(fake.debug.contains("SET ----- Exec"));
}

TEST_F(LinkedStartupTest, AnIdleUpdaterAnswersQuittingAndEndsWith18) {
  startDispatcher(link::kValueHandedOver);
  runInBackground();
  ASSERT_TRUE(fake.windows.waitUntilRunning(5000));
  EXPECT_EQ(fake.windows.classNames(), std::vector<std::string>{"UInstaller"});
  EXPECT_TRUE(state.linkAvailable);
  EXPECT_EQ(state.linkValueAtStart, link::kValueHandedOver);  // started by a handover
  EXPECT_FALSE(fake.debug.contains("OpenFileMapping FAILED"));
  // Two holders of the mapping: the dispatcher's handle and the updater's. After the quit only the
  // dispatcher's remains.
  EXPECT_EQ(fake.sharedMemory.holders(link::kSharedMemoryName), 2);

  EXPECT_EQ(request(), link::kValueQuitting);
  main.join();
  EXPECT_EQ(result, kExitQuit);
  // The exit path came 250 ms after the answer and let go of the link.
  EXPECT_EQ(fake.clock.sleeps().back(), 250u);
  EXPECT_FALSE(state.linkAvailable);
  EXPECT_EQ(fake.sharedMemory.holders(link::kSharedMemoryName), 1);
  EXPECT_EQ(state.linkMemory, nullptr);
  EXPECT_EQ(state.linkEvents.exec, nullptr);
  for (const auto& event : state.events) EXPECT_EQ(event, nullptr);
  EXPECT_EQ(fake.windows.alive(), 0);
  EXPECT_TRUE(fake.debug.contains("WAIT ----- Exec "));
  EXPECT_TRUE(fake.debug.contains("SET ----- Done "));
}

TEST_F(LinkedStartupTest, TheListenerAnswersByTheActivityCode) {
  startDispatcher(0);
  runInBackground();
  ASSERT_TRUE(fake.windows.waitUntilRunning(5000));

  // A firmware installer program runs: busy, and asked again, busy again.
  state.activityCode = link::kActivityFirmwareProgram;
  EXPECT_EQ(request(), link::kValueBusy);
  EXPECT_EQ(request(), link::kValueBusy);
  EXPECT_EQ(fake.windows.running(), 1);

  // The ready announcement: the listener announces the new program through
  // NewAppReady and goes back to idle.
  state.activityCode = link::kActivityIdle;
  // announceNewProgram writes kValueNewProgram and sets Exec; the listener then signals
  // NewAppReady and leaves the activity at idle.
  ASSERT_TRUE(linked.announceNewProgram());
  EXPECT_EQ(events.newAppReady->wait(5000), platform::WaitStatus::Signaled);
  EXPECT_EQ(memory->load32(0), link::kValueNewProgram);
  EXPECT_EQ(state.activityCode.load(), link::kActivityIdle);
  EXPECT_TRUE(fake.debug.contains("SET ----- Exec "));
  EXPECT_TRUE(fake.debug.contains("SET ----- NewAppReady "));
  EXPECT_EQ(fake.windows.running(), 1);

  // The dispatcher's quit request of the handover.
  EXPECT_EQ(request(), link::kValueQuitting);
  main.join();
  EXPECT_EQ(result, kExitQuit);
}

TEST_F(LinkedStartupTest, AQuitRequestDuringIdentificationEndsAtTheWindow) {
  startDispatcher(0);
  // The player is unplugged while the updater still identifies it.
  struct Unplugged : PlayerDetection {
    explicit Unplugged(LinkedStartupTest& t) : t_(t) {}
    int CheckDeviceInfo() override {
      // The request is made on WinMain's own thread from inside identification, so only the
      // listener thread can answer it.
      answer = t_.request();
      return t_.detection.CheckDeviceInfo();
    }
    LinkedStartupTest& t_;
    std::int32_t answer = -1;
  } unplugged(*this);
  UpdaterStartup s(fake.platform(), build, languages, unplugged, permission, idle, state);
  EXPECT_EQ(s.WinMain("-kelvastart"), kExitQuit);
  EXPECT_EQ(unplugged.answer, link::kValueQuitting);
  EXPECT_TRUE(s.exitRequested());
  // No window is left running and the updater's handle on the mapping is gone, so the quit ended
  // start-up through the exit path before the main window.
  EXPECT_EQ(fake.windows.running(), 0);
  EXPECT_EQ(fake.sharedMemory.holders(link::kSharedMemoryName), 1);
}

// The player is unplugged while the updater still waits for it to answer:
// the quit answered during the retries ends start-up through the exit path
// at once, instead of retrying for the rest of the 52 s.
TEST_F(LinkedStartupTest, AQuitAnsweredWhileIdentifyingEndsWithoutWaitingOutTheRetries) {
  startDispatcher(0);
  struct Case {
    const char* name;
    std::size_t requestAtCall;  // the look-up during which the request comes
    bool found;                 // the player answers at that look-up
    std::size_t calls;
  };
  // requestAtCall is the look-up that sends the request, and calls is how many look-ups start-up
  // makes in all, so no look-up follows the quit.
  const Case cases[] = {
      {"at the first look-up, before the retries", 1, false, 1},
      {"at the third look-up, between retries", 3, false, 3},
      {"with the player found, before the settle wait", 1, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own state, script and startup on the shared fake platform, so the fake
    // clock keeps running across cases and start records the starting point.
    platform::fake::FakePlatform& f = fake;
    UpdaterState st;
    ScriptedDetection script(st.device, f.clock);
    // Either six empty look-ups followed by the player, or the player found at the first look-up.
    script.steps.assign(c.found ? 0 : 6, {kModeNoPlayer, {}});
    script.steps.push_back({kModeMsc, identity("P520", "P500", "1.00.03", 1)});
    struct Unplugged : PlayerDetection {
      Unplugged(LinkedStartupTest& t, ScriptedDetection& script, std::size_t at) : t_(t), script_(script), at_(at) {}
      int CheckDeviceInfo() override {
        const int mode = script_.CheckDeviceInfo();
        if (script_.calls == at_) {
          answer = t_.request();
          // The listener asks for the exit on its own thread after its pause.
          for (int i = 0; i < 2000 && !startup->exitRequested(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }
        return mode;
      }
      LinkedStartupTest& t_;
      ScriptedDetection& script_;
      std::size_t at_;
      UpdaterStartup* startup = nullptr;
      std::int32_t answer = -1;
    } unplugged(*this, script, c.requestAtCall);
    UpdaterStartup s(f.platform(), build, languages, unplugged, permission, idle, st);
    // The pointer can only be set once s exists, and s needs unplugged, so it is filled in after
    // construction.
    unplugged.startup = &s;
    const std::uint32_t start = f.clock.tickCount();
    EXPECT_EQ(s.WinMain("-kelvastart"), kExitQuit);
    EXPECT_EQ(unplugged.answer, link::kValueQuitting);
    ASSERT_TRUE(s.exitRequested());
    EXPECT_EQ(script.calls, c.calls);
    // Slept only up to the look-up of the request, and the listener's pause.
    const std::uint32_t slept = f.clock.tickCount() - start;
    // For the third look-up this allows two retry waits plus the listener's exit delay; the settle
    // wait and the remaining retries must not have happened.
    EXPECT_LE(slept, (c.calls - 1) * UpdaterStartup::kRetryWaitMs + LinkListener::kExitDelayMs);
    EXPECT_FALSE(f.debug.contains("TrayIcon--WinMain: DeviceType="));
    EXPECT_TRUE(f.windows.classNames().empty());  // no main window made
    EXPECT_FALSE(st.linkAvailable);               // the exit path let go of the link
    EXPECT_EQ(f.sharedMemory.holders(link::kSharedMemoryName), 1);
    // Clearing the trace lets the next case's DeviceType check see only its own lines.
    f.debug.clear();
  }
}

TEST_F(LinkedStartupTest, ClosingTheWindowRunsTheExitPathToo) {
  startDispatcher(0);
  runInBackground();
  ASSERT_TRUE(fake.windows.waitUntilRunning(5000));
  // Closing every window makes WinMain leave its loop and run the same exit path that a quit
  // request does.
  fake.windows.closeAll();
  main.join();
  EXPECT_EQ(result, kExitQuit);
  EXPECT_FALSE(state.linkAvailable);
  EXPECT_EQ(state.linkMemory, nullptr);
  // The listener was woken and has ended: no handle of the updater is left,
  // and a request finds nobody to answer it.
  EXPECT_EQ(fake.sharedMemory.holders(link::kSharedMemoryName), 1);
  memory->store32(0, link::kValueRequest);
  events.exec->set();
  // With the listener gone, no one sets Done and the request value stays as written.
  EXPECT_EQ(events.done->wait(100), platform::WaitStatus::Timeout);
  EXPECT_EQ(memory->load32(0), link::kValueRequest);
}

TEST_F(LinkedStartupTest, NoWindowNoLoop) {
  startDispatcher(0);
  // Window creation fails with this error, so start-up refuses. The checks below show the exit
  // path still released the link and the events.
  fake.windows.failCreate(platform::kErrNotEnoughMemory);
  EXPECT_EQ(linked.WinMain("-kelvastart"), kExitRefused);
  // The exit path still ran.
  EXPECT_FALSE(state.linkAvailable);
  EXPECT_EQ(fake.sharedMemory.holders(link::kSharedMemoryName), 1);
  for (const auto& event : state.events) EXPECT_EQ(event, nullptr);
}

}  // namespace
}  // namespace kelva
