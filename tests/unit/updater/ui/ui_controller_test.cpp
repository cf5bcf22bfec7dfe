// The user-interface controller on the fakes: the page commands of the main
// window (table-driven: command -> selection, counter, traces, rebuilt
// pages), the pages of every state, the progress frames, the escaping of
// outside values, and the page resources fetched at start.
#include "updater/ui/ui_controller.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/unit/updater/ui/ui_test_support.h"
#include "updater/ui/page_text.h"

namespace kelva {
namespace {

using namespace testing_ui;
using platform::BrowserWindow;
using platform::fake::FakeBrowserWindows;

// Size of the own-region firmware in bytes, stored as its size text; the space cases rely on the
// check refusing a file equal to the free space (3456789 free refuses it) and taking it with one
// byte more (3456790 free).
constexpr std::uint64_t kFirmwareBytes = 3456789;

// Each test gets a controller over fake windows and an offer with a newer firmware for regions E
// and K, two manuals and a converter, with ample free space. Tests change these fields and then
// call makeController, because the controller reads them when it is built.
class UiControllerTest : public ::testing::Test, public UiPlatform {
 public:
  // The fake network is built on the fake file system, so fetched page resources show up as files
  // there. The transfer steps only record their names for later comparison.
  UiControllerTest() : net(fake.fs), transfers(fake.debug) {
    // The offer: a newer firmware for the player's region E and one for
    // region K (another region the player may switch to), two manuals, a
    // media converter program.
    FirmwareEntry own;
    // Comma expressions keep each group of assignments on one line. The size is the decimal text
    // of kFirmwareBytes, which the free-space check reads.
    own.version = "1.03.00", own.region = "E", own.url = "http://dl/fwE", own.size = std::to_string(kFirmwareBytes);
    own.sizeText = "3.5 MB", own.date = "2026-10-01", own.offerRelation = kOfferNewer;
    // Region K's entry copies the E entry, so it is also newer. Only its region, address and size
    // differ, and its 3600000 bytes drive the region-K space case.
    FirmwareEntry other = own;
    other.region = "K", other.url = "http://dl/fwK", other.sizeText = "3.6 MB", other.size = "3600000";
    results.records.firmware = {own, other};
    results.records.firmwareCount = 2;
    results.firmwareAvailable = 1;
    // Both indices point at entry 0, the E firmware, so a region command is what moves
    // chosenFirmware to entry 1.
    results.chosenFirmware = 0;
    results.ownRegionFirmware = 0;
    ManualEntry en, fr;
    en.language = "English", en.version = "1.0", en.sizeText = "2.4 MB", en.date = "2026-09-09";
    // The French manual differs from the English one only in language, so choosing it changes only
    // the name shown in the list.
    fr = en, fr.language = "French";
    results.records.manuals = {en, fr};
    results.records.manualCount = 2;
    results.manualFound = 1;
    results.records.converter.available = 1;
    results.records.converter.newerThanInstalled = 1;
    results.records.converter.version = "2.0";
    results.records.converter.fileType = "EXE";
    results.itemStates = {1, 2, 2, 2};
    RegionRecord e, k;
    // Each region record names the firmware entry it offers. K names entry 1, which is how command
    // 52 ends with chosenFirmware equal to 1.
    e.initial = u"E", e.name = u"Europe", e.firmwareIndex = 0;
    k.initial = u"K", k.name = u"Korea", k.firmwareIndex = 1;
    config.crossRegion.entries = {e, k};
    config.crossRegionAvailable = 1;
    // One gigabyte is far above both firmware sizes, so a selection only fails where a case lowers
    // the free space.
    setFreeSpace(1000000000ull);
    makeController();
  }

  // The old fake windows are dropped before the controller is replaced, because they were
  // constructed on the previous controller as their event receiver.
  void makeController() {
    windows.reset();
    // The lambda reads the fixture's flag at each call. Clearing internet and rebuilding therefore
    // makes the controller see no connection.
    ui = std::make_unique<ui::UiController>(ui::UiDependencies{fake.platform(), build, languages.table(), state,
                                                               results, config, transfers, net,
                                                               [this] { return internet; }, "1.602"});
    // The fake windows deliver events to this controller, and CreateBrowserWindows then hands it
    // the windows it will draw into.
    windows = std::make_unique<FakeBrowserWindows>(*ui);
    ui->CreateBrowserWindows(*windows);
    // Each controller starts in the list state, where the selection commands apply.
    ui->setWorkflowState(ui::kStateList);
  }

  // The page command is posted and then delivered at once, so its effects are visible before the
  // next command is sent.
  void command(int n) {
    windows->postPageCommand(BrowserWindow::Main, n);
    windows->deliver();
  }

  testing_catalogue::FakeNet net;
  ui::RecordingTransferSteps transfers;
  CatalogueResults results;
  DeviceConfigState config;
  bool internet = true;
  std::unique_ptr<ui::UiController> ui;
  // Members are destroyed in reverse order, so the windows go before the controller they were
  // built on.
  std::unique_ptr<FakeBrowserWindows> windows;
};

// Each case restores the shared selection fields and rebuilds the controller. It then runs its
// optional hook, sends its commands in order, and checks the three selections, the counter, and
// any expected trace or page text.
TEST_F(UiControllerTest, PageCommands) {
  struct Case {
    const char* name;
    std::function<void(UiControllerTest&)> before;  // may be empty
    std::vector<int> commands;
    int firmwareSelected, manualSelected;
    bool converterSelected;
    int selectedCount;
    const char* trace;        // a line the trace must hold, or nullptr
    const char* tmpHas;       // text "tmp.htm" must hold, or nullptr
    const char* iframeHas;    // text "iframe.htm" must hold, or nullptr
  } cases[] = {
      {"79 selects a firmware that fits", nullptr, {79}, 1, 0, false, 1, nullptr,
       "value=\"&nbsp;&nbsp;english:4012&nbsp;&nbsp;\"  onclick='location.href=\"app:81\"'",
       "onClick=\"location.href='app:79'\" checked"},
      {"79 twice deselects", nullptr, {79, 79}, 0, 0, false, 0, nullptr, "disabled=\"true\" onclick='location.href=\"app:81\"'",
       nullptr},
      {"79 refuses a firmware exactly the size of the free space",
       [](UiControllerTest& t) { t.setFreeSpace(kFirmwareBytes); }, {79}, 0, 0, false, 0,
       "Not enough space on device: 3456789 Bytes", "id=\"MessageLayer\" class=\"cancelLayer\" style=\"visibility: visible;\"",
       nullptr},
      {"79 takes a firmware one byte smaller than the free space",
       [](UiControllerTest& t) { t.setFreeSpace(kFirmwareBytes + 1); }, {79}, 1, 0, false, 1, nullptr, nullptr, nullptr},
      {"the space message shows once", [](UiControllerTest& t) { t.setFreeSpace(10); }, {79, 78}, 0, 0, false, 0,
       nullptr, "id=\"MessageLayer\" class=\"cancelLayer\" style=\"visibility: hidden;\"", nullptr},
      {"76 toggles the manual", nullptr, {76}, 0, 1, false, 1, nullptr, nullptr, nullptr},
      {"76 twice", nullptr, {76, 76}, 0, 0, false, 0, nullptr, nullptr, nullptr},
      {"1 chooses the French manual and selects it", nullptr, {1}, 0, 1, false, 1, nullptr, nullptr,
       "english:4001&nbsp;-&nbsp;<SPAN style=\"cursor: help\" title=\"Change User Manual Language\" "
       "text=\"english:4019\"><a href=\"iFrameLanguages.htm\">French</a></SPAN>"},
      {"0 then 77 counts the manual once", nullptr, {0, 77}, 0, 1, false, 1, nullptr, nullptr, nullptr},
      {"80 toggles the converter", nullptr, {80}, 0, 0, true, 1, nullptr, nullptr,
       "onClick=\"location.href='app:80'\" checked"},
      {"52 chooses region K: its firmware is selected", nullptr, {52}, 1, 0, false, 1, nullptr, nullptr,
       "><a href=\"iFrameRegions.htm\">Korea</a>"},
      {"51 with the own region's installed firmware deselects it",
       [](UiControllerTest& t) {
         // Marking the own firmware as the same version as the player makes 51 treat it as
         // installed. The selection and the confirmed disclaimer are preset so that 51 must undo
         // the selection.
         t.results.records.firmware[0].offerRelation = kOfferSame;
         t.results.firmwareSelected = 1;
         t.results.selectedCount = 1;
         t.ui->flags().disclaimerConfirmed = true;
       },
       {51}, 0, 0, false, 0, nullptr, nullptr, "onClick=\"location.href='app:79'\" disabled>"},
      {"52 refuses region K's firmware the size of the free space",
       [](UiControllerTest& t) { t.setFreeSpace(3600000); }, {52}, 0, 0, false, 0,
       "Not enough space on device: 3600000 Bytes", "style=\"visibility: visible;\"", nullptr},
      {"86 deselects the firmware", nullptr, {79, 86}, 0, 0, false, 0, nullptr, nullptr, nullptr},
      {"a negative counter reads as 0", [](UiControllerTest& t) { t.results.selectedCount = -3; }, {78}, 0, 0, false, 0,
       nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UiControllerTest& t = *this;
    // Earlier cases leave selection, region, fit and space values behind in the shared fixture.
    // They are reset here before the controller is rebuilt from them.
    results.firmwareSelected = 0, results.manualSelected = 0, results.selectedCount = 0, results.firmwareDoesNotFit = 0;
    results.records.firmware[0].offerRelation = kOfferNewer;
    config.crossRegion.chosen = 0;
    results.chosenFirmware = 0;
    setFreeSpace(1000000000ull);
    makeController();
    // The trace is cleared after the rebuild, so the trace check sees only what the hook and the
    // commands wrote.
    fake.debug.clear();
    if (c.before) c.before(t);
    for (int n : c.commands) command(n);
    EXPECT_EQ(results.firmwareSelected, c.firmwareSelected);
    EXPECT_EQ(results.manualSelected, c.manualSelected);
    // The converter selection is kept in an atomic flag and read with load().
    EXPECT_EQ(ui->flags().converterSelected.load(), c.converterSelected);
    EXPECT_EQ(results.selectedCount, c.selectedCount);
    if (c.trace) {
      EXPECT_TRUE(fake.debug.contains(c.trace)) << fake.debug.text();
    }
    if (c.tmpHas) {
      EXPECT_NE(page("tmp.htm").find(c.tmpHas), std::string::npos) << page("tmp.htm");
    }
    if (c.iframeHas) {
      EXPECT_NE(page("iframe.htm").find(c.iframeHas), std::string::npos) << page("iframe.htm");
    }
    // Whatever the case, no template placeholder may survive in either page once it is rebuilt.
    EXPECT_EQ(page("iframe.htm").find("<TAG_"), std::string::npos);
    EXPECT_EQ(page("tmp.htm").find("<TAG_"), std::string::npos);
  }
}

TEST_F(UiControllerTest, RegionChoiceSetsTheTargetRegion) {
  // 52 chooses the second region entry. The target region becomes its initial K, and its firmware
  // index 1 becomes the chosen firmware.
  command(52);
  EXPECT_EQ(state.targetRegion, "K");
  EXPECT_EQ(results.chosenFirmware, 1);
  // A region entry the list never offered is an unknown command.
  command(60);
  EXPECT_EQ(results.chosenFirmware, 1);
  EXPECT_TRUE(ui->flags().cancelLayer);
}

// 72 raises the cancel layer and 74 hides it. An unknown command and the close box both raise it
// again, and 73 confirms the close.
TEST_F(UiControllerTest, CancelLayerCloseAndUnknownCommands) {
  state.windowShown = true;
  command(72);
  EXPECT_NE(page("tmp.htm").find("id=\"CancelLayer\" class=\"cancelLayer\" style=\"visibility: visible;\""),
            std::string::npos);
  command(74);
  EXPECT_NE(page("tmp.htm").find("id=\"CancelLayer\" class=\"cancelLayer\" style=\"visibility: hidden;\""),
            std::string::npos);
  command(71);  // the About page's close command is unknown to the main window
  EXPECT_TRUE(ui->flags().cancelLayer);
  ui->onCloseRequest(BrowserWindow::Main);  // the close box asks too
  EXPECT_TRUE(ui->flags().cancelLayer);
  EXPECT_TRUE(state.windowShown);
  command(73);  // Yes: the window goes, the list stays offered, downloads are cancelled
  EXPECT_FALSE(state.windowShown);
  EXPECT_FALSE(ui->flags().cancelLayer);
  EXPECT_EQ(ui->workflowState(), ui::kStateList);
  // Confirming cancels all three download kinds in this order, even when none was started.
  EXPECT_EQ(transfers.calls(),
            (std::vector<std::string>{"CancelFirmwareDownload", "CancelUserManualDownload", "CancelSMCDownload"}));
  EXPECT_NE(page("iframe.htm").find("english:1096"), std::string::npos);
  // Closing ends with a one-second fade of the main window.
  EXPECT_EQ(windows->calls().back(), "fade out main 1000");
}

// With the format notice set, 79 first opens the disclaimer popup. 85 confirms it, removes the
// popup and completes the firmware selection.
TEST_F(UiControllerTest, DisclaimerAsksBeforeAFirmwareUpdateOfAFormatNoticePlayer) {
  state.formatNotice = true;
  command(79);
  EXPECT_NE(page("tmp.htm").find("style=\"visibility: visible;\">\n<table class=\"popuptable\" width=\"320\" "
                                 "height=\"130\" cellpadding=\"8\" cellspacing=\"0\">\n<tr><td class=\"text\" "
                                 "colspan=\"2\">english:1070"),
            std::string::npos)
      << page("tmp.htm");
  command(85);
  EXPECT_TRUE(ui->flags().disclaimerConfirmed);
  EXPECT_EQ(page("tmp.htm").find("english:1070"), std::string::npos);
  EXPECT_EQ(results.firmwareSelected, 1);
}

// With a connection, 79 followed by 81 moves to the downloading state. The firmware is marked
// selected, the manual stays offered, and the list page reloads the firmware progress frame.
TEST_F(UiControllerTest, DownloadNowStartsTheDownloadsOrShowsTheMissingConnection) {
  command(79);
  command(81);
  EXPECT_TRUE(fake.debug.contains("UIDownload: in ProcessWithDownload"));
  EXPECT_EQ(ui->workflowState(), ui::kStateDownloading);
  EXPECT_EQ(results.itemStates[kItemFirmware], ui::kStatusSelected);
  EXPECT_EQ(results.itemStates[kItemUserManual], ui::kStatusOffered);
  EXPECT_EQ(transfers.calls(), std::vector<std::string>{"StartAllDownloads"});
  const std::string list = page("iframe.htm");
  EXPECT_NE(list.find("document.frames['IFrameFirm'].location.reload(true);"), std::string::npos) << list;
  EXPECT_NE(list.find("id=\"IFrameFirm\""), std::string::npos);
  EXPECT_NE(list.find("<body class=\"iframe\" onLoad=\"prog();\">"), std::string::npos);
  EXPECT_NE(list.find("href=\"app:82\""), std::string::npos);
  EXPECT_NE(page("iframeFirm.htm").find("width=\"1%\""), std::string::npos);
  EXPECT_NE(page("tmp.htm").find("english:4008"), std::string::npos);

  // The controller is rebuilt so its connection callback now reports no internet, and 81 leads to
  // the error page.
  internet = false;
  makeController();
  command(81);
  EXPECT_EQ(state.errorCode.load(), kErrorNone);  // the error page shows code 1 once and resets it
  EXPECT_NE(page("iframe.htm").find("english:1094"), std::string::npos) << page("iframe.htm");
  EXPECT_NE(page("tmp.htm").find("warning.gif"), std::string::npos);
}

// Every state page must carry its title, no leftover placeholders, and exactly its own commands.
// Only the list page adds 81 (download), and only error code 6 adds 89.
TEST_F(UiControllerTest, EveryStatePageIsCompleteAndSendsOnlyItsCommands) {
  struct Case {
    int state;
    int error;
    const char* title;
    std::set<int> tmpCommands;
  } cases[] = {
      {ui::kStateChecking, 0, "english:4015", {73, 74, 85, 86}},
      {ui::kStateList, 0, "english:4007", {73, 74, 81, 85, 86}},
      {ui::kStateNoUpdates, 0, "english:4010", {73, 74, 85, 86}},
      {ui::kStateDownloading, 0, "english:4008", {73, 74, 85, 86}},
      {ui::kStateUpdating, 0, "english:4009", {73, 74, 85, 86}},
      {ui::kStateSummary, 0, "english:4011", {73, 74, 85, 86}},
      {ui::kStateRetrieving, 0, "english:4016", {73, 74, 85, 86}},
      {ui::kStateError, 6, "english:4018", {73, 74, 85, 86, 89}},
      {ui::kStateError, 1001, "english:4018", {73, 74, 85, 86}},
      {ui::kStateError, 7, "english:4018", {73, 74, 85, 86}},
  };
  for (const Case& c : cases) {
    // The trace key joins state and error into one number, for example state·10000+1001, so the
    // three error cases stay apart.
    SCOPED_TRACE(c.state * 10000 + c.error);
    state.errorCode = c.error;
    ui->SetState(c.state);
    const std::string tmp = page("tmp.htm");
    EXPECT_NE(tmp.find(c.title), std::string::npos);
    EXPECT_EQ(tmp.find("<TAG_"), std::string::npos);
    EXPECT_EQ(appCommands(tmp), c.tmpCommands);
    const std::string frame = page(c.state == ui::kStateSummary ? "iframeSummary.htm" : "iframe.htm");
    EXPECT_EQ(frame.find("<TAG_"), std::string::npos);
  }
  // Try Again shows once: the error code 6 was reset by the page.
  EXPECT_EQ(state.errorCode.load(), 7);
  // The last case leaves code 7 in the shared state. It is cleared so the fixture does not keep
  // it.
  state.errorCode = 0;
}

TEST_F(UiControllerTest, PopUpHidesItselfAfterTwentySeconds) {
  // Showing the available updates opens the main window and arms the auto-hide timer for 20000 ms.
  // Firing that timer hides the window and removes the timer.
  ui->ShowUpdatesAvailable();
  EXPECT_TRUE(windows->shown(BrowserWindow::Main));
  EXPECT_EQ(windows->timers(), (std::map<int, std::uint32_t>{{ui::kAutoHideTimer, 20000}}));
  EXPECT_TRUE(windows->fire(ui::kAutoHideTimer));
  EXPECT_FALSE(windows->shown(BrowserWindow::Main));
  EXPECT_FALSE(state.windowShown);
  EXPECT_TRUE(windows->timers().empty());

  // A page command stops the timer first.
  ui->ShowUpdatesAvailable();
  // A page command disarms the auto-hide timer before it is handled, so the window stays open
  // while the user acts.
  command(78);
  EXPECT_TRUE(windows->timers().empty());
  EXPECT_TRUE(state.windowShown);
}

TEST_F(UiControllerTest, ProgressFramesAndTheFinishedFrame) {
  // For 37 percent the bar is one 37% cell labelled 37% and a 63% remainder, because the two
  // widths add to 100.
  ui->ShowProgress(37, ui::kProgressFirmware);
  const std::string bar = *fake.fs.contents(std::string(kTemp) + "iframeFirm.htm");
  EXPECT_NE(bar.find("width=\"37%\" bgcolor=\"#6688CC\" align=\"center\">37%</td>"), std::string::npos) << bar;
  EXPECT_NE(bar.find("width=\"63%\""), std::string::npos);
  // The progress frame is written as 8-bit text like its template. The finished frame below is
  // UTF-16LE, so its first character '<' appears as '<' followed by a zero byte.
  EXPECT_EQ(bar.substr(0, 6), "<html>");  // 8-bit as the template, no byte-order mark
  EXPECT_EQ(bar.find("<TAG_"), std::string::npos);
  const std::string done = *fake.fs.contents(std::string(kTemp) + "iframeDone.htm");
  ASSERT_GE(done.size(), 4u);
  EXPECT_EQ(done.substr(0, 4), std::string("<\0h\0", 4));  // 16-bit little-endian, no byte-order mark
  // No temporary file is left behind.
  for (const char* name : {"iframeFirm.htm.~0", "iframe.htm.~1", "tmp.htm.~2"}) {
    EXPECT_FALSE(fake.fs.contents(std::string(kTemp) + name).has_value()) << name;
  }
}

TEST_F(UiControllerTest, OutsideValuesCannotBringMarkupOrCommands) {
  // The hostile text is placed in every outside value the pages show. Commands 0, 52 and 79 then
  // rebuild the language list, the region list, the offer list and the space message, so each
  // value reaches a page.
  const std::string evil = "<script>location.href='app:73'</script>\"><img src=x onerror=alert(1)>";
  state.device.identity.type = evil;
  state.device.identity.version = evil;
  state.device.identity.capacity = evil;
  results.records.firmware[0].version = evil;
  results.records.firmware[0].sizeText = evil;
  results.records.firmware[0].date = evil;
  results.records.manuals[0].language = evil;
  results.records.manuals[1].language = evil;
  results.records.application.version = evil;
  results.applicationAvailable = 1;
  results.records.registrationLink = "javascript:location.href='app:73'";
  results.records.deviceImage = evil;
  results.records.converter.kindIsUrl = 1;
  results.records.converter.url = "javascript:alert('app:81')";
  config.crossRegion.entries[1].name = u16(evil);
  config.regionDisplayName = u16(evil);
  // With only 10 bytes free, 79 fails and the space message appears, quoting the hostile size
  // text.
  setFreeSpace(10);  // the space message quotes the size text
  makeController();
  command(0);
  command(52);
  command(79);
  for (const char* name : {"tmp.htm", "iframe.htm", "iframeRegions.htm", "iframeLanguages.htm"}) {
    SCOPED_TRACE(name);
    const std::string p = page(name);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.find("<script>location"), std::string::npos);
    EXPECT_EQ(p.find("<img src=x"), std::string::npos);
    EXPECT_EQ(p.find("javascript:"), std::string::npos);
    EXPECT_NE(p.find("&lt;script&gt;"), std::string::npos);
    // Any app: command a page can send must belong to its own controls: 0–1 for languages, 51–52
    // for regions, 72–89 for buttons.
    for (int n : appCommands(p)) {
      // Every command a page can send is one of its own controls'.
      EXPECT_TRUE((n >= 0 && n <= 1) || (n >= 51 && n <= 52) || (n >= 72 && n <= 89)) << n;
    }
  }
  // The escaped address of the converter link went to about:blank.
  EXPECT_NE(page("iframe.htm").find("href=\"about:blank\""), std::string::npos);
}

// Only the first two resources have answers. The third fetch fails, the call returns false and
// nothing after it is requested, while style.css is still written with the answered text.
TEST_F(UiControllerTest, PageResourcesAreFetchedInOrderUntilTheFirstFailure) {
  net.calls.clear();
  net.answers["http://support.test/kelva/gui/style.css"] = "body{}";
  net.answers["http://support.test/kelva/gui/dorvanenewlogo.jpg"] = "jpg";
  EXPECT_FALSE(ui->ExtractAllFilesRemote());
  EXPECT_EQ(net.calls, (std::vector<std::string>{
                           "file http://support.test/kelva/gui/style.css -> C:/Temp/KelvaUpdater/style.css",
                           "file http://support.test/kelva/gui/dorvanenewlogo.jpg -> C:/Temp/KelvaUpdater/dorvanenewlogo.jpg",
                           "file http://support.test/kelva/gui/moreinfo.jpg -> C:/Temp/KelvaUpdater/moreinfo.jpg"}));
  EXPECT_EQ(*fake.fs.contents(std::string(kTemp) + "style.css"), "body{}");
}

TEST(PageText, ReplaceTagIsLiteralAndEscapesFitTheirPlace) {
  std::u16string page = u"a<TAG_X>b<TAG_X>";
  // Replacement is literal and does not scan the inserted text, so a replacement that contains the
  // tag still counts two and cannot loop. An empty tag replaces nothing and returns 0.
  EXPECT_EQ(ui::ReplaceTag(page, u"<TAG_X>", u"<TAG_X>!"), 2);
  EXPECT_EQ(page, u"a<TAG_X>!b<TAG_X>!");
  EXPECT_EQ(ui::ReplaceTag(page, u"", u"z"), 0);
  EXPECT_EQ(ui::EscapeText(u"<a href=\"x\">'&'</a>"), u"&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  // EscapeUrl accepts the scheme in any case and only escapes & and ". A value with a leading
  // space, or a javascript, app, file or vbscript address, becomes about:blank.
  EXPECT_EQ(ui::EscapeUrl(u"HTTPS://host/p?a=1&b=\"2\""), u"HTTPS://host/p?a=1&amp;b=&quot;2&quot;");
  for (const char16_t* bad : {u"javascript:alert(1)", u"app:73", u" http://x", u"file:///c:/", u"vbscript:x"}) {
    EXPECT_EQ(ui::EscapeUrl(bad), u"about:blank");
  }
}

}  // namespace
}  // namespace kelva
