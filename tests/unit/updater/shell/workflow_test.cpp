// The workflow from the end of identification to the offer, on the fakes:
// start-up steps 11 to 16 (UpdaterSession::startWork) with fake browser
// windows, the catalogue in list mode, DecideWhatToDoFirst on its thread,
// and what the user sees for each outcome.
#include "updater/shell/workflow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/unit/updater/ui/ui_test_support.h"
#include "updater/shell/updater_session.h"

namespace kelva {
namespace {

using namespace testing_ui;
using namespace testing_catalogue;
using platform::BrowserWindow;
using platform::fake::FakeBrowserWindows;

class WorkflowTest : public ::testing::Test, public UiPlatform {
 protected:
  WorkflowTest() : net(fake.fs) {
    state.listMode = true;
    for (int i = 0; i < kWorkflowEventCount; ++i) {
      state.events[i] = fake.sync.createNamedEvent(kWorkflowEventNames[i], false, false, nullptr);
    }
    net.available = {{"http://dl/app", true}, {"http://dl/fw", true}, {"http://dl/7z", true}, {"http://dl/um", true}};
  }

  void setAutoCheck(std::uint32_t value) {
    EXPECT_EQ(store.RegSetDWORDKeyWithValue(settings::kCheckForUpdatesAuto, value), 0u);
  }
  void lista(const std::vector<Entry>& entries) {
    fake.fs.addFile(std::string(kTemp) + "Lista.txt", contentList(entries));
  }

  // Start-up steps 11-16 and the first decision, to its end.
  void runToTheOffer() {
    session = std::make_unique<UpdaterSession>(
        fake.platform(), build, languages, store, state, "1.602", &net,
        [this](platform::BrowserEvents& events) {
          auto w = std::make_unique<FakeBrowserWindows>(events);
          windows = w.get();
          return w;
        },
        [this] { return internet; });
    session->prepare();
    session->startWork();
    // The decision runs on its own thread; the fake windows run the sent
    // commands on it. Bounded wait for its end.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (session->workflow().busy() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(session->workflow().busy());
  }

  bool sent(const std::string& call) {
    for (const std::string& c : windows->calls()) {
      if (c == call) return true;
    }
    return false;
  }

  FakeNet net;
  bool internet = true;
  std::unique_ptr<UpdaterSession> session;
  FakeBrowserWindows* windows = nullptr;
};

TEST_F(WorkflowTest, NewerFirmwareWithAutomaticCheckingPopsUpTheListForTwentySeconds) {
  setAutoCheck(1);
  lista({firmware("E", "1.03.00", "http://dl/fw"), sevenZip("http://dl/7z")});
  runToTheOffer();
  EXPECT_TRUE(fake.debug.contains("TrayIcon--DecideWhatToDoFirst: Start Auto Check\n"));
  EXPECT_TRUE(fake.debug.contains("After URLDownload\n"));
  EXPECT_TRUE(fake.debug.contains("WAIT ----- CheckForAllUpdates "));
  EXPECT_TRUE(fake.debug.contains("SET ----- CheckForAllUpdates "));
  EXPECT_EQ(session->ui().workflowState(), ui::kStateList);
  EXPECT_TRUE(sent("command 3503"));
  EXPECT_TRUE(windows->shown(BrowserWindow::Main));
  EXPECT_EQ(windows->timers(), (std::map<int, std::uint32_t>{{ui::kAutoHideTimer, 20000}}));
  EXPECT_NE(page("iframe.htm").find("english:4004"), std::string::npos);  // Firmware (New)
  EXPECT_NE(page("tmp.htm").find("english:4007"), std::string::npos);
  EXPECT_TRUE(sent("display main C:/Temp/KelvaUpdater/tmp.htm"));
  // The region configuration wait and the target region.
  EXPECT_EQ(fake.clock.sleeps().front(), 200u);
  EXPECT_EQ(state.targetRegion, "E");
  // 20 s later (the timer) the window fades out by itself.
  ASSERT_TRUE(windows->fire(ui::kAutoHideTimer));
  EXPECT_FALSE(windows->shown(BrowserWindow::Main));
  EXPECT_FALSE(state.windowShown);
}

TEST_F(WorkflowTest, AutomaticCheckingOffPreparesTheListWithoutShowingIt) {
  setAutoCheck(0);
  lista({firmware("E", "1.03.00", "http://dl/fw"), sevenZip("http://dl/7z")});
  runToTheOffer();
  EXPECT_EQ(session->ui().workflowState(), ui::kStateList);
  EXPECT_FALSE(sent("command 3503"));
  EXPECT_FALSE(windows->shown(BrowserWindow::Main));
}

TEST_F(WorkflowTest, OnlyAManualDoesNotPopUp) {
  setAutoCheck(1);
  lista({manual("EN", "http://dl/um"), sevenZip("http://dl/7z")});
  runToTheOffer();
  EXPECT_EQ(session->ui().workflowState(), ui::kStateList);
  EXPECT_TRUE(sent("command 3503"));
  EXPECT_FALSE(windows->shown(BrowserWindow::Main));
  EXPECT_TRUE(windows->timers().empty());
}

TEST_F(WorkflowTest, NothingNewIsStateThreeAndNothingPopsUp) {
  setAutoCheck(1);
  lista({firmware("E", "1.00.03", "http://dl/fw"), sevenZip("http://dl/7z")});
  runToTheOffer();
  EXPECT_EQ(session->ui().workflowState(), ui::kStateNoUpdates);
  EXPECT_FALSE(windows->shown(BrowserWindow::Main));
  // Opening the window then shows the message of page 12.
  session->ui().SetState(session->ui().workflowState());
  EXPECT_NE(page("iframe.htm").find("english:1011"), std::string::npos);
  EXPECT_NE(page("tmp.htm").find("english:4010"), std::string::npos);
}

TEST_F(WorkflowTest, AnErrorCodeSuppressesTheCheckAndShowsTheErrorPage) {
  setAutoCheck(1);
  lista({firmware("E", "1.03.00", "http://dl/fw"), sevenZip("http://dl/7z")});
  state.errorCode = kErrorMtpNotAllowed;
  runToTheOffer();
  EXPECT_FALSE(fake.debug.contains("Start Auto Check"));
  EXPECT_FALSE(fake.debug.contains("WAIT ----- CheckForAllUpdates"));
  EXPECT_EQ(session->ui().workflowState(), ui::kStateChecking);
  session->ui().SetState(ui::kStateError);
  EXPECT_NE(page("iframe.htm").find("english:1058<br><br>english:1059"), std::string::npos);
  EXPECT_NE(page("tmp.htm").find("<font color=\"#FF0000\">english:4018</font>"), std::string::npos);
  EXPECT_NE(page("tmp.htm").find("warning.gif"), std::string::npos);
  EXPECT_EQ(session->ui().workflowState(), ui::kStateChecking);  // unchanged by the error page
}

TEST_F(WorkflowTest, NoInternetAtStartIsATraceOnly) {
  internet = false;
  runToTheOffer();
  EXPECT_TRUE(fake.debug.contains("TrayIcon--DecideWhatToDoFirst: No Internet connection\n"));
  EXPECT_FALSE(fake.debug.contains("WAIT ----- CheckForAllUpdates"));
}

TEST_F(WorkflowTest, P300AtOneZeroZeroThreeIsNotChecked) {
  state.device.identity.type = "P310";
  state.device.identity.series = "P300";
  state.device.identity.version = "1.00.03";
  runToTheOffer();
  EXPECT_FALSE(fake.debug.contains("Start Auto Check"));
}

TEST_F(WorkflowTest, AfterASelfUpdateTheRetrievingPageComesFirst) {
  // Started by the handover (link value 3); the stand-in restores nothing,
  // so the workflow falls back to a normal check.
  state.linkAvailable = true;
  state.linkValueAtStart = 3;
  setAutoCheck(1);
  lista({firmware("E", "1.03.00", "http://dl/fw"), sevenZip("http://dl/7z")});
  runToTheOffer();
  EXPECT_TRUE(fake.debug.contains("TrayIcon--DecideWhatToDoFirst: Start After Application Upgrade\n"));
  EXPECT_EQ(session->transfers().calls().front(), "RestorePendingUpdates");
  EXPECT_EQ(session->ui().workflowState(), ui::kStateList);

  // The after-update worker itself: state 7, the page through 40010, the
  // 2 s pause, then the install stage.
  windows->clearCalls();
  session->workflow().AfterApplicationUpdateWorker();
  EXPECT_EQ(session->ui().workflowState(), ui::kStateRetrieving);
  EXPECT_TRUE(sent("command 40010"));
  EXPECT_NE(page("iframe.htm").find("english:4035"), std::string::npos);
  EXPECT_NE(page("tmp.htm").find("english:4016"), std::string::npos);
  EXPECT_EQ(fake.clock.sleeps().back(), 2000u);
  EXPECT_EQ(session->transfers().calls().back(), "ProcessWithUpdates");
  state.linkAvailable = false;
}

TEST_F(WorkflowTest, APendingSetFoundOnAPlainStartIsRemoved) {
  // Saved by an updater that ended before it could announce the new one, or
  // whose dispatcher ended before acting on it: the dispatcher then starts it
  // normally (no hand-over). The set goes, with its content list copy and the
  // new program it waited for; a value naming anything but our own copy in
  // TEMP deletes nothing.
  struct Case {
    const char* listaPath;
    bool deleted;
  };
  const Case cases[] = {
      {"C:\\Temp\\~tmp1", true},
      {"C:\\Temp\\notes.txt", false},
      {"C:\\Program Files\\Dorvane\\Kelva Updater\\~tmp2", false},
      {"C:\\Temp\\..\\~tmp3", false},
  };
  fake.env.set("TEMP", "C:\\Temp");
  fake.signatures.detachedSuffix = ".sig";
  const std::string newProgram = std::string(kFolder) + "\\KelvaUpdater.tmp";
  lista({firmware("E", "1.03.00", "http://dl/fw"), sevenZip("http://dl/7z")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listaPath);
    fake.debug.clear();
    fake.fs.addFile(c.listaPath, "list");
    fake.fs.addFile(newProgram, "MZ");
    fake.fs.addFile(newProgram + ".sig", "signature");
    EXPECT_EQ(store.RegSetStringKeyWithValue(settings::kFirmwareDownload, "C:\\Temp\\~KelvaPackage"), 0);
    EXPECT_EQ(store.RegSetStringKeyWithValue(settings::kListaPath, c.listaPath), 0);
    runToTheOffer();
    EXPECT_TRUE(fake.debug.contains("TrayIcon--DecideWhatToDoFirst: Stale pending updates removed\n"));
    for (const char* name : settings::kPendingValues) {
      EXPECT_FALSE(fake.registry.peek(platform::RegRoot::LocalMachine, settings::kSettingsKey, name)) << name;
    }
    EXPECT_EQ(fake.fs.exists(c.listaPath), !c.deleted);
    EXPECT_FALSE(fake.fs.exists(newProgram));
    EXPECT_FALSE(fake.fs.exists(newProgram + ".sig"));
    // The normal check still runs.
    EXPECT_EQ(session->ui().workflowState(), ui::kStateList);
    session.reset();
  }
}

TEST_F(WorkflowTest, OpenWindowGetsThePageOfTheNewState) {
  setAutoCheck(0);
  state.windowShown = true;
  lista({firmware("E", "1.03.00", "http://dl/fw"), sevenZip("http://dl/7z")});
  runToTheOffer();
  EXPECT_TRUE(sent("command 40010"));
  EXPECT_NE(page("iframe.htm").find("english:4004"), std::string::npos);
}

TEST_F(WorkflowTest, OfferCleanUpDropsInstalledItems) {
  setAutoCheck(0);
  lista({firmware("E", "1.03.00", "http://dl/fw"), sevenZip("http://dl/7z")});
  runToTheOffer();
  CatalogueResults& results = session->catalogue().results();
  ASSERT_EQ(results.firmwareAvailable, 1);
  results.itemStates[kItemFirmware] = ui::kStatusInstalled;
  session->catalogue().deviceConfig().crossRegionAvailable = 1;
  session->workflow().OfferCleanUp();
  EXPECT_EQ(results.firmwareAvailable, 0);
  EXPECT_EQ(session->catalogue().deviceConfig().crossRegionAvailable, 0);
  EXPECT_EQ(session->ui().workflowState(), ui::kStateNoUpdates);
}

}  // namespace
}  // namespace kelva
