// The install stage on the fakes, wired to the real user-interface
// controller as the program wires it: the order of the items, the Start-menu
// shortcuts and the "Version" setting, the item states, the pages it asks
// for (the installation list, the summary with its rows, the error page when
// the player lacks room), the self-update branch and the end of the firmware
// wait.
#include "updater/install/install_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/fake/fake_browser_windows.h"
#include "platform/thread.h"
#include "tests/unit/updater/ui/ui_test_support.h"
#include "updater/install/install_summary.h"

namespace kelva {
namespace {

using namespace testing_ui;
using install::InstallSequence;
using platform::fake::FakeBrowserWindows;

// The fake shell reports this path as the Recent folder. The tests expect each shortcut to be
// written there by the shell and no file to remain there afterwards, while a copy whose contents
// name the target appears under kStartMenu; a failed open of that copy is reported as a CopyFile
// failure.
constexpr char kRecent[] = "C:\\Users\\kim\\Recent";
constexpr char kPrograms[] = "C:\\Users\\kim\\Start Menu\\Programs";
constexpr char kStartMenu[] = "C:\\Users\\kim\\Start Menu\\Programs\\Dorvane\\Kelva Updater\\";
constexpr char kManualName[] = "User Manual Dorvane";
constexpr char kConverterLink[] = "Media Converter (2.0)";
// The free space the player reports. The fit test measures firmware sizes against it: kFree - 1
// fits, while kFree itself and anything above it do not.
constexpr std::uint64_t kFree = 1000000000ull;

// The fake platform, the shared workflow state, the settings store, page() and kFolder used below
// are not declared here; they come from UiPlatform.
class InstallSequenceTest : public ::testing::Test, public UiPlatform {
 public:
  InstallSequenceTest() : net(fake.fs), transfers(fake.debug) {
    // Every workflow event must exist before the stage runs, because the stage waits on these
    // events and the firmware hook sets kEventUpgradeFirm.
    for (int i = 0; i < kWorkflowEventCount; ++i) state.events[i] = fake.sync.createEvent(false, false);
    // The NT5 generation selects the plain summary pictures, for example Summary_UM.gif in
    // SummaryPicturesAndRegion.
    state.osGeneration = kOsGenerationNt5;
    fake.shell.folders[platform::kCsidlRecent] = kRecent;
    fake.shell.folders[platform::kCsidlPrograms] = kPrograms;
    // The stage copies this value into installState.playerFreeBytes, and the firmware size is
    // measured against it.
    setFreeSpace(kFree);

    // The offer: a newer firmware, a manual, a converter program; all three
    // chosen and downloaded.
    FirmwareEntry fw;
    // The size 3456789 is far below kFree, so by default the firmware fits and its installation
    // starts.
    fw.version = "1.03.00", fw.region = "E", fw.size = "3456789", fw.sizeText = "3.5 MB";
    // Only a newer offer is installed. With kOfferNotNewer the firmware state ends at kNo and its
    // summary row shows the failure text.
    fw.offerRelation = kOfferNewer;
    results.records.firmware = {fw};
    results.firmwareAvailable = 1;
    results.firmwareSelected = 1;
    ManualEntry en;
    en.language = "English", en.version = "1.0", en.extension = ".pdf", en.name = "Dorvane";
    results.records.manuals = {en};
    results.manualFound = 1;
    results.manualChecked = 1;
    results.manualSelected = 1;
    results.records.converter.available = 1;
    results.records.converter.newerThanInstalled = 1;
    results.records.converter.version = "2.0";
    results.records.converter.serverVersion = 20;
    results.records.converter.fileType = "EXE";
    // The order of the items, read from the cases below: application, firmware, user manual, media
    // converter. The application is not offered here; the other three are downloaded.
    results.itemStates = {ui::kStatusNotOffered, ui::kStatusDownloaded, ui::kStatusDownloaded,
                          ui::kStatusDownloaded};

    // The trailing separator lets file names be appended directly to the application folder.
    const std::string folder = std::string(kFolder) + "\\";
    installState.applicationFolder = folder;
    installState.userManualName = kManualName;
    installState.userManualPath = folder + kManualName + ".pdf";
    installState.converterFileName = "Media Converter (2.0).EXE";
    installState.converterPath = folder + installState.converterFileName;
    // Whether this package file survives depends on the firmware selection: the FirmwareCancelled
    // case expects it to be gone, and every other case expects it to stay.
    installState.packageFile = "C:/Temp/~tmp1A.tmp";
    fake.fs.addFile(installState.userManualPath, "%PDF");
    fake.fs.addFile(installState.converterPath, "MZ");
    // All three downloaded files exist before the run, so the stage finds something to install,
    // and the tests can check afterwards which of them are kept.
    fake.fs.addFile(installState.packageFile, "7z");

    // The firmware installation stands in: it reports as the real one does.
    firmwareResult = ui::kStatusInstalled;
    // Replaces the real firmware installation. It snapshots the item states at the moment it is
    // called, writes firmwareResult into the firmware slot and sets kEventUpgradeFirm, which ends
    // the stage's wait for the firmware.
    hooks.startFirmwareUpgrade = [this] {
      ++firmwareStarts;
      statesWhenFirmwareStarted = results.itemStates;
      results.itemStates[kItemFirmware] = firmwareResult;
      state.events[kEventUpgradeFirm]->set();
    };
  }

  // The controller, the companions and the stage, wired as the program does.
  void build() {
    // The construction order matters: the browser windows need the controller, the summary reads
    // the controller's flags, and the sequence's view lambdas call into both the controller and
    // the windows. The sequence is therefore built last.
    ui = std::make_unique<ui::UiController>(ui::UiDependencies{fake.platform(), this->UiPlatform::build,
                                                               languages.table(), state, results, config, transfers,
                                                               net, [] { return true; }, "1.602"});
    windows = std::make_unique<FakeBrowserWindows>(*ui);
    ui->CreateBrowserWindows(*windows);
    // Both summary callbacks read afterUpgrade and the manual choice at the time they are called.
    // A change to afterUpgrade between runs therefore takes effect without a rebuild.
    summary = std::make_unique<install::InstallSummary>(install::SummaryDependencies{
        fake.codePage, languages.table(), state, results, config, ui->flags(), "1.602",
        [this] { return afterUpgrade; }, [this] { return ui->manualChosen(); }});
    ui->setSummaryRowBuilder([this](std::u16string page) { return summary->BuildSummaryRows(std::move(page)); });
    // The value is taken from the member at build time, so a case that clears converterSelected
    // must do so before build() runs.
    ui->flags().converterSelected = converterSelected;
    // The companions report progress through the same controller call that the stage's view uses.
    companions = std::make_unique<install::CompanionInstall>(install::CompanionDependencies{
        fake.platform(), store, installState, results, state,
        [this](int percent, int item) { ui->ShowProgress(percent, item); }});
    // The view is the only path by which the sequence reaches the user interface. Its state page
    // and installation list arrive as window commands, which the tests then find in
    // windows->calls().
    install::InstallView view;
    view.setWorkflowState = [this](int s) { ui->setWorkflowState(s); };
    view.showStatePage = [this] { windows->sendCommand(ui::kCommandShowState); };
    view.showInstallList = [this] { windows->sendCommand(ui::kCommandShowInstallList); };
    view.showProgress = [this](int percent, int item) { ui->ShowProgress(percent, item); };
    sequence = std::make_unique<InstallSequence>(install::SequenceDependencies{
        fake.platform(), state, results, installState, ui->flags(), *companions, view, hooks});
  }

  // Builds on first use; later runs reuse the same objects, as the program
  // runs the stage once per download run.
  void run() {
    // A case whose setUp has already called build() keeps the objects it built, and so keeps any
    // flags it set on them.
    if (!sequence) build();
    sequence->ProcessWithUpdates();
  }

  bool exists(const std::string& path) { return fake.fs.exists(path); }
  // The Start-menu link for a display name. kStartMenu already ends with a separator.
  std::string startMenu(const std::string& name) { return std::string(kStartMenu) + name + ".lnk"; }
  std::string recent(const std::string& name) { return std::string(kRecent) + "\\" + name + ".lnk"; }
  // The position of a trace text, npos when missing.
  std::size_t at(const std::string& needle) { return fake.debug.text().find(needle); }
  // Reads the "Version" value under HKLM in the settings key. Anything that is not exactly 4 bytes
  // counts as absent. The bytes are assembled low byte first, so 14 00 00 00 (hex) gives 20.
  std::optional<std::uint32_t> converterVersionSetting() {
    auto v = fake.registry.peek(platform::RegRoot::LocalMachine, settings::kSettingsKey, "Version");
    if (!v || v->data.size() != 4) return std::nullopt;
    return std::uint32_t{v->data[0]} | std::uint32_t{v->data[1]} << 8 | std::uint32_t{v->data[2]} << 16 |
           std::uint32_t{v->data[3]} << 24;
  }

  testing_catalogue::FakeNet net;
  ui::RecordingTransferSteps transfers;
  CatalogueResults results;
  DeviceConfigState config;
  install::InstallState installState;
  install::InstallHooks hooks;
  // Read by the summary at each build of its rows. After a self-update the summary shows the
  // application row and the after-upgrade pictures.
  bool afterUpgrade = false;
  bool converterSelected = true;
  // The state the firmware hook writes into the firmware slot: kStatusInstalled unless a case sets
  // another value.
  int firmwareResult = 0;
  int firmwareStarts = 0;
  // Holds the states at the moment the firmware started, to show that the companions had finished
  // before it.
  std::array<int, kItemCount> statesWhenFirmwareStarted{};
  std::unique_ptr<ui::UiController> ui;
  std::unique_ptr<FakeBrowserWindows> windows;
  std::unique_ptr<install::InstallSummary> summary;
  std::unique_ptr<install::CompanionInstall> companions;
  std::unique_ptr<InstallSequence> sequence;
};

TEST_F(InstallSequenceTest, InstallsManualConverterAndFirmwareInOrderAndShowsTheSummary) {
  run();

  // Order: manual, converter, then the firmware, which starts only after
  // both are installed.
  ASSERT_NE(at("URLUpdate: In UM\n"), std::string::npos);
  EXPECT_LT(at("URLUpdate: In UM\n"), at("SET ----- UpgradeUM"));
  EXPECT_LT(at("SET ----- UpgradeUM"), at("URLUpdate: In SMC\n"));
  EXPECT_LT(at("URLUpdate: In SMC\n"), at("SET ----- UpgradeSMC"));
  EXPECT_LT(at("SET ----- UpgradeSMC"), at("URLUpdate: In Firm\n"));
  EXPECT_LT(at("URLUpdate: In Firm\n"), at("URLUpdate: In UpgradeStart\n"));
  EXPECT_LT(at("URLUpdate: In UpgradeStart\n"), at("WAIT ----- UpgradeFirm"));
  EXPECT_EQ(firmwareStarts, 1);
  EXPECT_EQ(statesWhenFirmwareStarted[kItemUserManual], ui::kStatusInstalled);
  EXPECT_EQ(statesWhenFirmwareStarted[kItemMediaConverter], ui::kStatusInstalled);
  // At its start the firmware stands at Ready, not Installed; only the hook moves it on.
  EXPECT_EQ(statesWhenFirmwareStarted[kItemFirmware], ui::kStatusReady);

  // The shortcuts are in the Start-menu folder, open the installed files,
  // and the Recent folder keeps nothing.
  ASSERT_TRUE(exists(startMenu(kManualName)));
  // A fake link file holds its target path as its contents, so this shows the link opens the
  // installed manual.
  EXPECT_EQ(fake.fs.contents(startMenu(kManualName)), installState.userManualPath);
  ASSERT_TRUE(exists(startMenu(kConverterLink)));
  EXPECT_EQ(fake.fs.contents(startMenu(kConverterLink)), installState.converterPath);
  // The shell's record of the Recent shortcut keeps its description, even though the file itself
  // is gone from Recent.
  EXPECT_EQ(fake.shell.shortcuts[recent(kManualName)].description, "User Manual");
  EXPECT_EQ(fake.shell.shortcuts[recent(kConverterLink)].description, "Media Converter");
  EXPECT_FALSE(exists(recent(kManualName)));
  EXPECT_FALSE(exists(recent(kConverterLink)));
  // The setting receives serverVersion (20), not the text version "2.0".
  EXPECT_EQ(converterVersionSetting(), 20u);
  EXPECT_TRUE(installState.manualInstalled);
  EXPECT_TRUE(installState.converterInstalled);
  // The downloaded files stay where they are.
  EXPECT_TRUE(exists(installState.userManualPath));
  EXPECT_TRUE(exists(installState.converterPath));
  // Both events were consumed by the stage's waits.
  EXPECT_EQ(state.events[kEventUpgradeUM]->wait(0), platform::WaitStatus::Timeout);
  EXPECT_EQ(state.events[kEventUpgradeSMC]->wait(0), platform::WaitStatus::Timeout);

  // All three offered items end installed; the application slot stays not offered.
  EXPECT_EQ(results.itemStates, (std::array<int, kItemCount>{ui::kStatusNotOffered, ui::kStatusInstalled,
                                                              ui::kStatusInstalled, ui::kStatusInstalled}));
  EXPECT_EQ(ui->workflowState(), ui::kStateSummary);
  EXPECT_EQ(installState.runningDownloads, 0);
  // The pages: the installation list first, then the summary.
  const std::vector<std::string> calls = windows->calls();
  // The installation list must come first, so the state command is searched for only from that
  // position onward.
  const auto list = std::find(calls.begin(), calls.end(), "command " + std::to_string(ui::kCommandShowInstallList));
  ASSERT_NE(list, calls.end());
  EXPECT_NE(std::find(list, calls.end(), "command " + std::to_string(ui::kCommandShowState)), calls.end());
  const std::string summaryPage = page("iframeSummary.htm");
  EXPECT_NE(summaryPage.find("english:4030"), std::string::npos);  // the converter installed
  EXPECT_NE(summaryPage.find("english:4031"), std::string::npos);  // the manual installed
  EXPECT_NE(summaryPage.find("english:4032"), std::string::npos);  // the firmware installed
  EXPECT_NE(summaryPage.find("english:4048"), std::string::npos);
  // No "<TAG_" placeholder may be left unreplaced in the summary.
  EXPECT_EQ(summaryPage.find("<TAG_"), std::string::npos);
  // The outer page loads the summary frame.
  EXPECT_NE(page("tmp.htm").find("iframeSummary.htm"), std::string::npos);
  // The progress frames end at 100 %.
  EXPECT_NE(page("iframeUM.htm").find("100"), std::string::npos);
  EXPECT_NE(page("iframeSMC.htm").find("100"), std::string::npos);
}

// What each item's selection, cancel and offer lead to: its state before the
// installation and at the end, its file, and its row in the summary.
struct ItemCase {
  const char* name;
  // Runs before run(). It may call build() itself, in order to set controller flags that exist
  // only once the controller has been built.
  std::function<void(InstallSequenceTest&)> setUp;
  std::array<int, kItemCount> states;  // at the end
  // Summary rows: 'i' installed, 'f' failed, '-' none (converter, manual, firmware).
  const char* rows;
  // Whether the manual, the converter and the package file still exist after the run.
  bool manualFileKept, converterFileKept, packageKept;
};

class InstallSequenceItems : public InstallSequenceTest, public ::testing::WithParamInterface<ItemCase> {};

TEST_P(InstallSequenceItems, StatesFilesAndRows) {
  const ItemCase& c = GetParam();
  // If setUp built the objects, run() below reuses them, and the flags set here take effect.
  c.setUp(*this);
  run();
  EXPECT_EQ(results.itemStates, c.states);
  EXPECT_EQ(exists(installState.userManualPath), c.manualFileKept);
  EXPECT_EQ(exists(installState.converterPath), c.converterFileKept);
  EXPECT_EQ(exists(installState.packageFile), c.packageKept);
  const std::string summaryPage = page("iframeSummary.htm");
  // The three arrays follow the row order: converter, manual, firmware. The failure text of both
  // companions includes the application folder, as shown, followed by a period.
  const char* installedText[] = {"english:4030", "english:4031", "english:4032"};
  const char* titles[] = {"english:4006:", "english:4001:", "english:4003:"};
  const char* failedText[] = {"english:4034C:\\Program Files\\Dorvane\\Kelva Updater.",
                              "english:4034C:\\Program Files\\Dorvane\\Kelva Updater.", "english:4033"};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(titles[k]);
    // The item's row: from the "<tr" before its title to the next "</tr>".
    const std::size_t title = summaryPage.find(titles[k]);
    EXPECT_EQ(title != std::string::npos, c.rows[k] != '-');
    if (title == std::string::npos) continue;
    const std::size_t begin = summaryPage.rfind("<tr", title);
    // The row runs from the "<tr" before the title to the next "</tr>", so the installed or failed
    // text is looked for only inside that item's row.
    const std::string row = summaryPage.substr(begin, summaryPage.find("</tr>", title) - begin);
    EXPECT_EQ(row.find(installedText[k]) != std::string::npos, c.rows[k] == 'i') << row;
    EXPECT_EQ(row.find(failedText[k]) != std::string::npos, c.rows[k] == 'f') << row;
  }
  // The summary leaves no cancel flag behind for the next list.
  EXPECT_FALSE(ui->flags().manualCancelled);
  EXPECT_FALSE(ui->flags().converterCancelled);
  EXPECT_FALSE(ui->flags().firmwareCancelled);
}

// kFail is the literal state value that the failure cases expect, both from the firmware hook and
// from a failed companion.
constexpr int kNo = ui::kStatusNotOffered, kOff = ui::kStatusOffered, kIn = ui::kStatusInstalled, kFail = 9;

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallSequenceItems,
    ::testing::Values(
        ItemCase{"AllThree", [](InstallSequenceTest&) {}, {kNo, kIn, kIn, kIn}, "iii", true, true, true},
        ItemCase{"ManualCancelled",
                 [](InstallSequenceTest& t) {
                   t.results.manualSelected = 0;  // the cancel clears the selection
                   // The flags live in the controller, so the controller must be built before the
                   // cancel flag can be set. The following run() reuses this build.
                   t.build();
                   t.ui->flags().manualCancelled = true;
                 },
                 {kNo, kIn, kOff, kIn}, "i-i", false, true, true},
        ItemCase{"ConverterCancelled",
                 [](InstallSequenceTest& t) {
                   // Set before build(), which copies the value into the controller's flags.
                   t.converterSelected = false;
                   t.build();
                   t.ui->flags().converterCancelled = true;
                 },
                 {kNo, kIn, kIn, kOff}, "-ii", true, false, true},
        ItemCase{"FirmwareCancelled",
                 [](InstallSequenceTest& t) {
                   t.results.firmwareSelected = 0;
                   t.build();
                   t.ui->flags().firmwareCancelled = true;
                 },
                 {kNo, kOff, kIn, kIn}, "ii-", true, true, false},
        ItemCase{"NothingButTheManual",
                 [](InstallSequenceTest& t) {
                   // No build here; run() builds with these values, and the flags remain unset.
                   t.results.firmwareSelected = 0;
                   t.converterSelected = false;
                 },
                 {kNo, kOff, kIn, kOff}, "-i-", true, true, true},
        ItemCase{"FirmwareNotNewerIsNotInstalled",
                 [](InstallSequenceTest& t) { t.results.records.firmware[0].offerRelation = kOfferNotNewer; },
                 {kNo, kNo, kIn, kIn}, "iif", true, true, true},
        ItemCase{"FirmwareInstallationFailed", [](InstallSequenceTest& t) { t.firmwareResult = kFail; },
                 {kNo, kFail, kIn, kIn}, "iif", true, true, true},
        ItemCase{"ConverterLinkCopyFails",
                 [](InstallSequenceTest& t) {
                   // Only the converter's Start-menu copy fails. The converter ends in kFail and
                   // its row shows failure, while the manual and the firmware are unaffected.
                   t.fake.fs.failOpen(t.startMenu(kConverterLink), platform::kErrAccessDenied);
                 },
                 {kNo, kIn, kIn, kFail}, "fii", true, true, true},
        ItemCase{"ShellCannotWriteLinks", [](InstallSequenceTest& t) { t.fake.shell.failShortcuts = true; },
                 {kNo, kIn, kFail, kFail}, "ffi", true, true, true},
        ItemCase{"MakerFolderIsAFile",
                 [](InstallSequenceTest& t) { t.fake.fs.addFile(std::string(kPrograms) + "\\Dorvane", "x"); },
                 {kNo, kIn, kFail, kFail}, "ffi", true, true, true},
        ItemCase{"ProductFolderIsAFile",
                 [](InstallSequenceTest& t) {
                   t.fake.fs.addFile(std::string(kPrograms) + "\\Dorvane\\Kelva Updater", "x");
                 },
                 {kNo, kIn, kFail, kFail}, "ffi", true, true, true},
        ItemCase{"NoProgramsFolder",
                 [](InstallSequenceTest& t) { t.fake.shell.folders.erase(platform::kCsidlPrograms); },
                 {kNo, kIn, kFail, kFail}, "ffi", true, true, true}),
    [](const ::testing::TestParamInfo<ItemCase>& info) { return std::string(info.param.name); });

TEST_F(InstallSequenceTest, FailedCompanionsReportOnceAndLeaveNoRecentLink) {
  // Both Start-menu copies fail to open, so each companion takes its failure path.
  fake.fs.failOpen(startMenu(kManualName), platform::kErrAccessDenied);
  fake.fs.failOpen(startMenu(kConverterLink), platform::kErrAccessDenied);
  run();
  // The manual's failure is traced under this text.
  EXPECT_NE(at("URLUpdate--URLUpdateUserManual: Failed in CopyFile.\n"), std::string::npos);
  EXPECT_FALSE(exists(recent(kManualName)));
  EXPECT_FALSE(exists(recent(kConverterLink)));
  EXPECT_FALSE(installState.manualInstalled);
  EXPECT_FALSE(installState.converterInstalled);
  // Each failure signalled its event once, which the stage's wait took.
  EXPECT_EQ(state.events[kEventUpgradeUM]->wait(0), platform::WaitStatus::Timeout);
  EXPECT_EQ(state.events[kEventUpgradeSMC]->wait(0), platform::WaitStatus::Timeout);
  // The stage traces this text when an event it waits on was not signalled. Its absence shows that
  // each failure set its event exactly once.
  EXPECT_EQ(at("was not signalled"), std::string::npos);
  // The firmware still follows.
  EXPECT_EQ(results.itemStates[kItemFirmware], ui::kStatusInstalled);
}

// Names from the catalogue that must not place a shortcut anywhere but in
// the Start-menu folder.
TEST_F(InstallSequenceTest, HostileShortcutNamesAreRefused) {
  struct Case {
    const char* publisher;
    const char* converterVersion;
  };
  // The names carry path climbing, separators, a drive, a pipe, a newline, a colon and a question
  // mark. Each of them makes the manual link name or the converter link name, or both, something
  // other than a single plain file name.
  const Case cases[] = {
      {"..\\..\\..\\Startup\\evil", "2.0/../../x"}, {"a/b", "C:\\x"}, {"x|y", "1\n2"}, {"x:y", "a?b"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.publisher);
    // The objects are reused across the cases, so the trace, the recorded shortcuts and the item
    // states are reset before each run.
    fake.debug.clear();
    fake.shell.shortcuts.clear();
    installState.userManualName = std::string("User Manual ") + c.publisher;
    // The converter's link name is built from its version, as in "Media Converter (2.0)".
    results.records.converter.version = c.converterVersion;
    results.itemStates = {kNo, ui::kStatusDownloaded, ui::kStatusDownloaded, ui::kStatusDownloaded};
    run();
    EXPECT_EQ(results.itemStates[kItemUserManual], kFail);
    EXPECT_EQ(results.itemStates[kItemMediaConverter], kFail);
    EXPECT_TRUE(fake.shell.shortcuts.empty());
    EXPECT_NE(at("URLUpdate--URLUpdateUserManual: Refused the shortcut name.\n"), std::string::npos);
    // A refused converter writes no Version setting.
    EXPECT_FALSE(converterVersionSetting().has_value());
  }
}

TEST_F(InstallSequenceTest, AManualThatReplacedAnOldOneKeepsItsShortcut) {
  // A manual that replaced an existing file still counts as installed, but it gets no new
  // shortcut, either in Recent or in the Start menu.
  installState.manualFileExisted = true;
  run();
  EXPECT_EQ(results.itemStates[kItemUserManual], kIn);
  EXPECT_TRUE(installState.manualInstalled);
  EXPECT_EQ(fake.shell.shortcuts.count(recent(kManualName)), 0u);
  EXPECT_FALSE(exists(startMenu(kManualName)));
  EXPECT_NE(page("iframeSummary.htm").find("english:4031"), std::string::npos);
}

TEST_F(InstallSequenceTest, TheSameConverterTwiceWritesItsVersionOnce) {
  run();
  ASSERT_EQ(converterVersionSetting(), 20u);
  // Someone changes the setting; the second installation of the same
  // version finds its shortcut and leaves the setting alone.
  ASSERT_EQ(store.RegSetDWORDKeyWithValue("Version", 7), 0u);
  // With the shell's records cleared, a Recent shortcut for the same name would appear again only
  // if the second run asked the shell to make it.
  fake.shell.shortcuts.clear();
  results.itemStates = {kNo, ui::kStatusDownloaded, ui::kStatusDownloaded, ui::kStatusDownloaded};
  run();
  EXPECT_EQ(results.itemStates[kItemMediaConverter], kIn);
  EXPECT_EQ(fake.shell.shortcuts.count(recent(kConverterLink)), 0u);
  EXPECT_EQ(converterVersionSetting(), 7u);
  // A new version gets a new shortcut beside the old one, and its number.
  results.records.converter.version = "2.1";
  results.records.converter.serverVersion = 21;
  run();
  EXPECT_TRUE(exists(startMenu("Media Converter (2.1)")));
  EXPECT_TRUE(exists(startMenu(kConverterLink)));
  EXPECT_EQ(converterVersionSetting(), 21u);
}

TEST_F(InstallSequenceTest, FirmwareThatDoesNotFitEndsTheStageWithTheErrorPage) {
  struct Case {
    std::uint64_t size;
    bool fits;
  };
  // Equal to the free bytes does not fit; sizes beyond 32 bits are compared
  // whole.
  const Case cases[] = {{kFree - 1, true}, {kFree, false}, {kFree + 1, false}, {kFree + (1ull << 32), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    fake.debug.clear();
    // Removes the summary page written by the previous case, so the empty-page checks below see
    // only this run.
    fake.fs.deleteFile(state.pageFiles[kPageIframeSummary]);
    state.errorCode = kErrorNone;
    firmwareStarts = 0;
    results.records.firmware[0].size = std::to_string(c.size);
    results.itemStates = {kNo, ui::kStatusDownloaded, ui::kStatusDownloaded, ui::kStatusDownloaded};
    run();
    // The free space is recorded whether or not the firmware fits.
    EXPECT_EQ(installState.playerFreeBytes, kFree);
    // The items before the firmware stay installed either way.
    EXPECT_EQ(results.itemStates[kItemUserManual], kIn);
    EXPECT_EQ(results.itemStates[kItemMediaConverter], kIn);
    if (c.fits) {
      EXPECT_EQ(firmwareStarts, 1);
      EXPECT_EQ(ui->workflowState(), ui::kStateSummary);
      EXPECT_NE(page("iframeSummary.htm"), "");
      continue;
    }
    EXPECT_EQ(firmwareStarts, 0);
    // The trace gives the free bytes in decimal.
    EXPECT_NE(at("URLUpdate: Not enough space on device: 1000000000 Bytes \n"), std::string::npos);
    // Refused for lack of room, the firmware stays at Ready, because the hook that would change it
    // never ran.
    EXPECT_EQ(results.itemStates[kItemFirmware], ui::kStatusReady);
    EXPECT_EQ(ui->workflowState(), ui::kStateError);
    EXPECT_EQ(installState.runningDownloads, 0);
    // No summary is written on this path; the error page is shown instead.
    EXPECT_EQ(page("iframeSummary.htm"), "");
    // The error page says the player is full (and the code is then shown).
    EXPECT_NE(page("iframe.htm").find("english:1057"), std::string::npos);
    EXPECT_NE(page("tmp.htm").find("english:4018"), std::string::npos);
  }
}

TEST_F(InstallSequenceTest, AnApplicationUpdateSavesTheRestAndHandsOver) {
  struct Case {
    int saveResult;
    bool announced;
    int errorCode;
  };
  // A save result of 0 leads to the announcement. A save result of 1 leads to kErrorSavePending,
  // no announcement and the error state.
  for (const Case& c : {Case{0, true, kErrorNone}, Case{1, false, install::kErrorSavePending}}) {
    SCOPED_TRACE(c.saveResult);
    fake.debug.clear();
    state.errorCode = kErrorNone;
    results.applicationAvailable = 1;
    state.linkAvailable = true;
    results.itemStates = {ui::kStatusDownloaded, ui::kStatusDownloaded, ui::kStatusDownloaded,
                          ui::kStatusDownloaded};
    int saves = 0, announcements = 0;
    std::array<int, kItemCount> statesWhenSaved{};
    // The hook snapshots the states at the moment of saving. All four are expected to be Ready by
    // then.
    hooks.savePendingUpdates = [&] {
      ++saves;
      statesWhenSaved = results.itemStates;
      return c.saveResult;
    };
    hooks.announceNewApplication = [&] { ++announcements; };
    // Rebuilt on each case, after the hooks have been set for that case.
    build();
    sequence->ProcessWithUpdates();
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(statesWhenSaved, (std::array<int, kItemCount>{ui::kStatusReady, ui::kStatusReady, ui::kStatusReady,
                                                             ui::kStatusReady}));
    EXPECT_EQ(announcements, c.announced ? 1 : 0);
    EXPECT_EQ(state.errorCode, c.errorCode);
    EXPECT_NE(at("URLUpdate: In App\n"), std::string::npos);
    // Nothing else is installed in this run, and no summary is shown.
    EXPECT_EQ(at("URLUpdate: In UM\n"), std::string::npos);
    EXPECT_EQ(firmwareStarts, 0);
    EXPECT_TRUE(fake.shell.shortcuts.empty());
    EXPECT_EQ(page("iframeSummary.htm"), "");
    // A handed-over update leaves the workflow updating; a failed save ends in the error state.
    EXPECT_EQ(ui->workflowState(), c.announced ? ui::kStateUpdating : ui::kStateError);
  }
}

TEST_F(InstallSequenceTest, ARefusedNewUpdaterIsDeletedAndNotHandedOver) {
  // The downloaded new updater, which the refusal deletes.
  const std::string program = installState.applicationFolder + "KelvaUpdater.tmp";
  for (platform::SignatureVerdict v : {platform::SignatureVerdict::NotSigned, platform::SignatureVerdict::WrongSigner,
                                       platform::SignatureVerdict::BadSignature}) {
    SCOPED_TRACE(platform::signatureVerdictText(v));
    fake.debug.clear();
    state.errorCode = kErrorNone;
    // The file is added again on each case, because the previous refusal removed it.
    fake.fs.addFile(program, "MZ new");
    fake.signatures.verdicts[program] = v;
    results.applicationAvailable = 1;
    state.linkAvailable = true;
    results.itemStates = {ui::kStatusDownloaded, ui::kStatusDownloaded, ui::kStatusDownloaded,
                          ui::kStatusDownloaded};
    int saves = 0, announcements = 0;
    // The comma expression counts the call and returns 0, so any refusal seen below does not come
    // from the save.
    hooks.savePendingUpdates = [&] { return ++saves, 0; };
    hooks.announceNewApplication = [&] { ++announcements; };
    build();
    sequence->ProcessWithUpdates();
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(announcements, 0);
    EXPECT_FALSE(exists(program));
    EXPECT_TRUE(fake.debug.contains(std::string("URLUpdate: The new updater is refused (") +
                                    platform::signatureVerdictText(v) + "): " + program));
    // The application slot turns Failed, while the other three slots are left as they were.
    EXPECT_EQ(results.itemStates[kItemApplication], ui::kStatusFailed);
    // The error page of a failed download (which takes the code back once shown).
    EXPECT_EQ(ui->workflowState(), ui::kStateError);
    EXPECT_NE(page("iframe.htm").find("english:4049"), std::string::npos);
    // Nothing else was installed and no summary shown.
    EXPECT_EQ(firmwareStarts, 0);
    EXPECT_TRUE(fake.shell.shortcuts.empty());
    EXPECT_EQ(page("iframeSummary.htm"), "");
  }
  // The accepted program stays for the dispatcher.
  fake.signatures.verdicts[program] = platform::SignatureVerdict::Trusted;
  fake.fs.addFile(program, "MZ new");
  state.errorCode = kErrorNone;
  int announcements = 0;
  hooks.announceNewApplication = [&] { ++announcements; };
  build();
  sequence->ProcessWithUpdates();
  EXPECT_EQ(announcements, 1);
  EXPECT_TRUE(exists(program));
}

// Program headers as the loaders read them: an ELF identification with
// e_machine, or a DOS header pointing at a PE header with its Machine.
std::string elfProgram(unsigned char elfClass, unsigned char elfData, std::uint16_t machine) {
  // 200 bytes of 0x01 filler. Byte 4 is the ELF class, byte 5 the data encoding, and bytes 18–19
  // e_machine in that encoding: with elfData 1 the low byte comes first, so 62 gives 62, 0, and
  // with elfData 2 it gives 0, 62.
  std::string bytes(200, '\x01');
  bytes.replace(0, 4, "\x7f" "ELF");
  bytes[4] = static_cast<char>(elfClass);
  bytes[5] = static_cast<char>(elfData);
  bytes[18] = static_cast<char>(elfData == 1 ? machine & 0xFF : machine >> 8);
  bytes[19] = static_cast<char>(elfData == 1 ? machine >> 8 : machine & 0xFF);
  return bytes;
}
std::string peProgram(std::uint16_t machine) {
  // Byte 0x3C holds 0x80, the offset of the "PE\0\0" signature written there. Machine follows at
  // 0x84, low byte first, so 0x14C is stored as 4C 01.
  std::string bytes(0x200, '\0');
  bytes.replace(0, 2, "MZ");
  bytes[0x3C] = static_cast<char>(0x80);
  bytes.replace(0x80, 4, std::string("PE\0\0", 4));
  bytes[0x84] = static_cast<char>(machine & 0xFF);
  bytes[0x85] = static_cast<char>(machine >> 8);
  return bytes;
}

// The candidate is compared with the running program, which the fake resources name and which each
// case writes. Both must be the same kind of program and name the same machine.
TEST_F(InstallSequenceTest, ASignedNewUpdaterForAnotherSystemIsRefusedBeforeTheHandover) {
  const std::string program = installState.applicationFolder + "KelvaUpdater.tmp";
  const std::string x64Elf = elfProgram(2, 1, 62), i386Pe = peProgram(0x14C);
  struct Case {
    const char* name;
    std::string running;  // the running program's bytes
    std::string candidate;
    const char* refusal;  // nullptr: handed over
  };
  // The first case passes with extra bytes after the header, so only the header is compared. The
  // 30-byte cut and the 0x80-byte "MZ" file, with zero at 0x3C, both count as not being programs.
  const Case cases[] = {
      {"same ELF machine", x64Elf, x64Elf + "more code", nullptr},
      {"ELF for another machine", x64Elf, elfProgram(2, 1, 183), "wrong architecture"},
      {"32-bit ELF", x64Elf, elfProgram(1, 1, 62), "wrong architecture"},
      {"big-endian ELF", x64Elf, elfProgram(2, 2, 62), "wrong architecture"},
      {"Windows program on an ELF system", x64Elf, i386Pe, "wrong architecture"},
      {"same PE machine", i386Pe, i386Pe, nullptr},
      {"PE for another machine", i386Pe, peProgram(0x8664), "wrong architecture"},
      {"ELF on a PE system", i386Pe, x64Elf, "wrong architecture"},
      {"garbage", x64Elf, std::string(300, '\x5A'), "not a program"},
      {"cut inside its header", x64Elf, x64Elf.substr(0, 30), "not a program"},
      {"MZ without a PE header", i386Pe, "MZ" + std::string(0x7E, '\0'), "not a program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.debug.clear();
    state.errorCode = kErrorNone;
    fake.fs.addFile(fake.resources.program, c.running);
    fake.fs.addFile(program, c.candidate);
    // Every candidate is signed and Trusted, so each refusal here comes from the header check and
    // not from the signature.
    fake.signatures.verdicts[program] = platform::SignatureVerdict::Trusted;
    results.applicationAvailable = 1;
    state.linkAvailable = true;
    results.itemStates = {ui::kStatusDownloaded, ui::kStatusDownloaded, ui::kStatusDownloaded,
                          ui::kStatusDownloaded};
    int saves = 0, announcements = 0;
    hooks.savePendingUpdates = [&] { return ++saves, 0; };
    hooks.announceNewApplication = [&] { ++announcements; };
    build();
    sequence->ProcessWithUpdates();
    // A handed-over candidate is saved, announced and kept, with no refusal traced.
    if (c.refusal == nullptr) {
      EXPECT_EQ(saves, 1);
      EXPECT_EQ(announcements, 1);
      EXPECT_TRUE(exists(program));
      EXPECT_FALSE(fake.debug.contains("The new updater is refused"));
      continue;
    }
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(announcements, 0);
    EXPECT_FALSE(exists(program));
    EXPECT_TRUE(fake.debug.contains(std::string("URLUpdate: The new updater is refused (") + c.refusal + "): " +
                                    program));
    EXPECT_EQ(results.itemStates[kItemApplication], ui::kStatusFailed);
    EXPECT_EQ(ui->workflowState(), ui::kStateError);
    EXPECT_EQ(page("iframeSummary.htm"), "");
  }
}

// Without the dispatcher link the application item is skipped. The rest installs and the summary
// is shown.
TEST_F(InstallSequenceTest, WithoutTheDispatcherLinkTheApplicationIsSkipped) {
  results.applicationAvailable = 1;
  state.linkAvailable = false;
  bool saved = false;
  hooks.savePendingUpdates = [&] { return saved = true, 0; };
  run();
  EXPECT_FALSE(saved);
  EXPECT_EQ(results.itemStates[kItemUserManual], kIn);
  EXPECT_EQ(ui->workflowState(), ui::kStateSummary);
}

TEST_F(InstallSequenceTest, TheFirmwareWaitEndsWhenStopped) {
  // This hook never sets kEventUpgradeFirm, so the stage blocks in its firmware wait until it is
  // stopped.
  hooks.startFirmwareUpgrade = [this] { ++firmwareStarts; };  // never reports
  build();
  std::atomic<bool> returned{false};
  // The stage runs on its own thread, so the test can watch it block and then stop it.
  auto stage = platform::startThread([&] {
    sequence->ProcessWithUpdates();
    returned = true;
  });
  ASSERT_TRUE(stage);
  // A single 30-second limit covers both polling loops.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fake.debug.contains("WAIT ----- UpgradeFirm") && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fake.debug.contains("WAIT ----- UpgradeFirm"));
  // The stage reached the wait and does not leave it by itself.
  EXPECT_FALSE(returned);
  // Stopping ends the wait. The workflow stays at Updating, and no summary is written.
  sequence->RequestStop();
  while (!returned && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(returned);
  // Joined only after returned is seen, or after the limit has passed.
  stage->join();
  EXPECT_TRUE(fake.debug.contains("URLUpdate: stopped waiting for UpgradeFirm"));
  EXPECT_EQ(ui->workflowState(), ui::kStateUpdating);
  EXPECT_EQ(page("iframeSummary.htm"), "");
}

// The summary's pictures follow the system, and the firmware row names the
// region as the region list does, or as the entry does after a self-update.
TEST_F(InstallSequenceTest, SummaryPicturesAndRegion) {
  // Both regions point at firmware entry 0, and the second one is chosen. Its "<b>" checks that
  // the region name is escaped in the summary.
  RegionRecord e, k;
  e.initial = u"E", e.name = u"Europe", e.firmwareIndex = 0;
  k.initial = u"K", k.name = u"Korea <b>", k.firmwareIndex = 0;
  config.crossRegion.entries = {e, k};
  config.crossRegion.chosen = 1;
  struct Case {
    std::uint16_t os;
    bool afterUpgrade;
    const char* image;
    const char* region;
  };
  const Case cases[] = {{kOsGenerationNt5, false, "Summary_UM.gif", "Korea &lt;b&gt;"},
                        {kOsGenerationNt6, false, "Summary_UM_Vista.gif", "Korea &lt;b&gt;"},
                        {kOsGenerationNt6, true, "Summary_SMC_Vista.gif", "english:4028: E<"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    state.osGeneration = c.os;
    afterUpgrade = c.afterUpgrade;
    // The states are reset because the previous run left them installed. The objects from the
    // first run are reused.
    results.itemStates = {kNo, ui::kStatusDownloaded, ui::kStatusDownloaded, ui::kStatusDownloaded};
    run();
    const std::string summaryPage = page("iframeSummary.htm");
    EXPECT_NE(summaryPage.find(c.image), std::string::npos);
    EXPECT_NE(summaryPage.find(c.region), std::string::npos);
    // The application row only after a self-update, with this updater's version.
    EXPECT_EQ(summaryPage.find("english:4024:") != std::string::npos, c.afterUpgrade);
    if (c.afterUpgrade) {
      EXPECT_NE(summaryPage.find("english:4026: 1.602"), std::string::npos);
    }
  }
}

// Reserved device names are refused with or without an extension and in any case, while COM10 and
// CONSOLE are accepted. A trailing dot or space, separators, a drive colon, wildcards and control
// characters are all refused too.
TEST(PlainFileNames, OnlyOneHarmlessNameIsAccepted) {
  struct Case {
    const char* name;
    bool plain;
  };
  const Case cases[] = {
      {"User Manual Dorvane", true}, {"Media Converter (2.0)", true}, {"a.b.c", true},  {"", false},
      {".", false},                  {"..", false},                   {"a\\b", false},  {"a/b", false},
      {"C:x", false},                {"a*", false},                   {"a\tb", false},  {"name.", false},
      {"name ", false},              {"CON", false},                  {"nul.txt", false}, {"com1", false},
      {"LPT9.pdf", false},           {"COM10", true},                 {"CONSOLE", true},
  };
  for (const Case& c : cases) EXPECT_EQ(install::IsPlainFileName(c.name), c.plain) << '"' << c.name << '"';
  // The comparison ignores case and the kind of slash. The name must be a plain file name directly
  // inside the folder: ".." and subfolders are refused, and so is a prefix match that is missing
  // the separator, such as "Kelvax.pdf".
  EXPECT_TRUE(install::IsPlainChildOf("C:\\Program Files\\Kelva\\", "c:/program files/kelva/User Manual.pdf"));
  EXPECT_FALSE(install::IsPlainChildOf("C:\\Program Files\\Kelva\\", "C:\\Program Files\\Kelva\\..\\x.pdf"));
  EXPECT_FALSE(install::IsPlainChildOf("C:\\Program Files\\Kelva\\", "C:\\Program Files\\Kelva\\a\\b.pdf"));
  EXPECT_FALSE(install::IsPlainChildOf("C:\\Program Files\\Kelva\\", "C:\\Program Files\\Kelvax.pdf"));
}

}  // namespace
}  // namespace kelva
