/*
 * Tests runCatalogueCheck and CatalogueService against the fake platform, with FakeNet standing in
 * for the network. The fixture writes a three-entry content list (application 1.603, firmware
 * 1.03.00 for E, and the unpacking tool) to Lista.txt in the temp folder and marks all three
 * download URLs reachable. It also gives the MTP configuration URL a fixture as its answer. The
 * tests vary device mode and version to see which players get a check, follow the named workflow
 * event and the offer text, and show that the service keeps its loaded list across worker runs
 * until the session is cleared.
 */
#include "updater/catalogue/catalogue_worker.h"

#include <gtest/gtest.h>

#include "tests/unit/updater/catalogue/catalogue_test_support.h"

namespace kelva {
namespace {

using namespace testing_catalogue;

constexpr char kTemp[] = "C:/Temp/KelvaUpdater/";
// Answered with the MTPConfig.xml fixture; in WhoGetsACheck only the MTP-identified cases expect
// report.mtpAsked.
constexpr char kMtpUrl[] = "http://cat.test/kelva/Config/MTPConfig.xml";

class CatalogueWorkerTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so p exists before net takes a reference to p.fs.
  CatalogueWorkerTest() : net(p.fs) {
    p.fs.addDirectory("C:/Temp/KelvaUpdater");
    build.directoryServer = "http://cat.test";
    build.supportServer = "http://cat.test";
    options.tempFolder = kTemp;
    options.listMode = true;  // the list comes from Lista.txt
    options.applicationVersion = "1.602";
    device.deviceMode = kModeMsc;
    device.identity.type = "P310";
    device.identity.series = "P300";
    device.identity.version = "1.02.03";
    device.identity.region = "E";
    p.fs.addFile(std::string(kTemp) + "Lista.txt",
                 contentList({application("1.603", "http://dl/app"), firmware("E", "1.03.00", "http://dl/fw"),
                              sevenZip("http://dl/7z")}));
    net.available = {{"http://dl/app", true}, {"http://dl/fw", true}, {"http://dl/7z", true}};
    net.answers[kMtpUrl] = readFixture("MTPConfig.xml");
  }

  platform::fake::FakePlatform p;
  FakeNet net;
  BuildSettings build;
  CatalogueOptions options;
  DeviceState device;
};

TEST_F(CatalogueWorkerTest, WhoGetsACheck) {
  struct Case {
    const char* name;
    int mode;
    const char* version;
    bool ran;
    bool mtpAsked;
  } cases[] = {
      {"mass storage", kModeMsc, "1.02.03", true, false},
      {"unknown model", kModeUnknownModel, "1.02.03", true, false},
      {"MTP, allowed", kModeMtpIdentified, "1.02.03", true, true},
      {"MTP, version below the minimum", kModeMtpIdentified, "1.01.09", false, true},
      {"MTP player that cannot be read", kModeMtpNotAllowed, "1.02.03", false, false},
      {"no player", kModeNoPlayer, "1.02.03", false, false},
  };
  // Every case reruns the check on the same fixture with a fresh report, changing only the device
  // mode and the firmware version.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device.deviceMode = c.mode;
    device.identity.version = c.version;
    CatalogueCheckReport report;
    // No workflow event is passed here; the return value says whether the worker ran.
    EXPECT_EQ(runCatalogueCheck(p.platform(), build, device, options, &report, nullptr, &net), c.ran);
    EXPECT_EQ(report.mtpAsked, c.mtpAsked);
    EXPECT_EQ(report.workerFinished, c.ran);
    // The list's application 1.603 is newer than the configured 1.602, so every run that happens
    // offers it, and a refused run leaves the count at 0.
    EXPECT_EQ(report.results.applicationAvailable, c.ran ? 1 : 0);
  }
}

TEST_F(CatalogueWorkerTest, SignalsTheWorkflowEventAndReportsTheOffer) {
  std::unique_ptr<platform::Event> checkAll = p.sync.createNamedEvent("CheckAllUpdates", false, false, nullptr);
  CatalogueCheckReport report;
  ASSERT_TRUE(runCatalogueCheck(p.platform(), build, device, options, &report, checkAll.get(), &net));
  EXPECT_TRUE(p.debug.contains("WAIT ----- CheckForAllUpdates "));
  EXPECT_TRUE(p.debug.contains("SET ----- CheckForAllUpdates "));
  EXPECT_EQ(checkAll->wait(0), platform::WaitStatus::Timeout);  // the one signal was taken by the wait
  EXPECT_EQ(report.targetRegion, "E");
  const std::string offer = describeOffer(p.codePage, device, report);
  EXPECT_NE(offer.find("application: OFFERED version 1.603"), std::string::npos) << offer;
  // The default firmware size 3456789 shows as " 3.5 MB" with a leading space, hence the two
  // spaces after the comma.
  EXPECT_NE(offer.find("firmware: OFFERED version 1.03.00 for region E,  3.5 MB, newer, http://dl/fw"),
            std::string::npos)
      << offer;
  EXPECT_NE(offer.find("media converter: not offered"), std::string::npos) << offer;
}

// The service keeps its session between checks: the list is read once, and a
// later check after one that found nothing asks again only when told to.
TEST_F(CatalogueWorkerTest, ServiceKeepsTheListBetweenChecks) {
  std::string targetRegion = "E";
  CatalogueService service(p.platform(), build, device, targetRegion, options, &net);
  auto done = p.sync.createEvent(false, false);
  for (int round = 0; round < 2; ++round) {
    // Each round starts a worker that signals done when it has finished.
    auto worker = service.startWorker(*done);
    ASSERT_NE(worker, nullptr);
    // Waiting on done and then joining ensures the worker has ended before its results are read.
    ASSERT_EQ(done->wait(platform::kInfinite), platform::WaitStatus::Signaled);
    worker->join();
    EXPECT_EQ(service.results().firmwareAvailable, 1);
    // Changing the file has no effect while the list is loaded.
    p.fs.addFile(std::string(kTemp) + "Lista.txt", "&status=ok");
  }
  // Clearing the loaded state makes the next worker read Lista.txt again, which now holds only
  // "&status=ok" and no entries.
  service.session().clearLoaded();
  auto worker = service.startWorker(*done);
  ASSERT_EQ(done->wait(platform::kInfinite), platform::WaitStatus::Signaled);
  worker->join();
  // The reread list has no firmware entry, so the firmware offer drops to 0.
  EXPECT_EQ(service.results().firmwareAvailable, 0);
  // An application pass that finds no updater leaves the earlier answer.
  EXPECT_EQ(service.results().applicationAvailable, 1);
}

}  // namespace
}  // namespace kelva
