// The catalogue exchange end to end: a player plugged in by the simulator is
// identified on the posix backend, and the updater's catalogue code asks the
// reference catalogue server (in this process, on a loopback port) over the
// real HTTP client what to offer. The catalogue is tests/data/catalogue/server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "catalogue_server.h"
#include "common/config/build_settings.h"
#include "common/net/http_client.h"
#include "common/util/temp_file_names.h"
#include "platform/fake/fake_platform.h"
#include "platform/posix/posix_platform.h"
#include "tools/kelva-sim/simulator.h"
#include "updater/catalogue/catalogue_worker.h"
#include "updater/device/device_config.h"
#include "updater/device/device_detection.h"
#include "updater/device/msc_identification.h"
#include "updater/device/mtp_identification.h"

namespace kelva {
namespace {

namespace cs = catalogue_server;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, because
// nothing can be read from the closed buffer.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own temporary root, its own loopback catalogue server and a posix backend
// over that root. The steps of SetUp depend on each other in order, and TearDown undoes them.
class CatalogueExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the created name over the XXXXXX in place, so the pattern must be a writable
    // array; afterwards it holds the real directory path.
    char pattern[] = "/tmp/kelva-catalogue-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    traceFile_ = root_ + "/trace.log";
    // The posix debug output picks its target when the backend is made.
    ::setenv("KELVA_TRACE_FILE", traceFile_.c_str(), 1);
    // Temporary download files are named from the time and the runtime's
    // unseeded random numbers: test processes running side by side would
    // pick the same names in a shared folder.
    const std::string tempDir = root_ + "/tmp";
    // The folder must exist before TEMP names it, or the temporary download files would have
    // nowhere to go.
    std::filesystem::create_directories(tempDir);
    ::setenv("TEMP", tempDir.c_str(), 1);
    // The server serves the catalogue in the test data folder. A failed start stops SetUp and
    // prints the server's own error.
    cs::Options options;
    options.catalogueDir = KELVA_CATALOGUE_TEST_DIR;
    std::string error;
    ASSERT_TRUE(server_.start(options, &error)) << error;
    // Made after KELVA_TRACE_FILE is set, so its debug output goes to traceFile_ under this test's
    // root.
    backend_ = platform::posix::createPosixPlatform({root_});
    ASSERT_NE(backend_, nullptr);
    // The trailing slash matters: later paths are built by plain concatenation, for example temp_
    // + "Lista.txt".
    temp_ = root_ + "/temp/KelvaUpdater/";
    std::filesystem::create_directories(temp_);
    std::unique_ptr<platform::RegistryKey> key;
    // The settings key is created before any check runs. If it cannot be made, SetUp stops here
    // instead of letting every test fail later.
    ASSERT_EQ(p().registry.createKey(platform::RegRoot::LocalMachine, settings::kSettingsKey, &key, nullptr),
              platform::kOk);
    build_ = BuildSettings::defaults();
    // Both the directory and the support server point at the loopback server, so every request a
    // check makes is answered from the test catalogue and recorded for requestsTo.
    build_.directoryServer = server_.baseUrl();
    build_.supportServer = server_.baseUrl();
    options_.tempFolder = temp_;
    options_.applicationVersion = "1.602";
    options_.languageId = 1033;
  }

  // Stops the server before the backend goes. remove_all takes an error_code, so a folder that
  // cannot be removed does not throw out of TearDown.
  void TearDown() override {
    server_.stop();
    backend_.reset();
    ::unsetenv("KELVA_TRACE_FILE");
    ::unsetenv("TEMP");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  platform::Platform& p() { return backend_->platform(); }
  // Rereads the whole trace file on each call. Lines build up across checks within a test unless
  // the file is truncated, as FaultsAtEachStep does before each case.
  std::string trace() { return readFile(traceFile_); }

  // Plugs the player and identifies it as start-up does.
  DeviceState identify(const sim::PlugOptions& plug) {
    std::string error;
    // Unplugging first removes a player left by an earlier identify, so the plug below always
    // starts from no player. A failed plug is reported but does not stop the test.
    sim::unplug(root_, &error);
    EXPECT_EQ(sim::plug(root_, plug, &error), 0) << error;
    DeviceState device;
    SettingsStore store(p().registry, p().debug);
    MscIdentification msc(p(), store, device);
    MtpIdentificationUnavailable mtp(p().debug);
    DeviceDetection detection(p(), store, device, msc, mtp, build_.usbVendorId);
    // The identity is cleared before CheckDeviceInfo, so the returned state holds only what this
    // detection found.
    device.clearIdentity();
    device.deviceMode = detection.CheckDeviceInfo();
    return device;
  }

  // Every player built here has an 8 GB capacity. Only the serial can be left at its default, and
  // GuidIsKeptAcrossRuns overrides it to get a second GUID.
  static sim::PlugOptions player(const char* model, const char* version, const char* region,
                                 const char* serial = "KLV0001234") {
    sim::PlugOptions o;
    o.model = model;
    o.version = version;
    o.region = region;
    o.serial = serial;
    o.capacityGb = 8;
    return o;
  }

  void installConverter(const char* version) {
    std::unique_ptr<platform::RegistryKey> key;
    ASSERT_EQ(p().registry.createKey(platform::RegRoot::LocalMachine, settings::kMediaConverterKey, &key, nullptr),
              platform::kOk);
    // The length passed includes the terminating zero: "2.0" is stored as 4 bytes.
    key->setValue("Version", platform::kRegSz, version, std::strlen(version) + 1);
  }

  // Matches the fragment anywhere in the recorded path, in the order the server received the
  // requests. For example, "/cocoon" finds the get-project-details request.
  std::vector<cs::RecordedRequest> requestsTo(const std::string& pathPart) {
    std::vector<cs::RecordedRequest> out;
    for (const auto& r : server_.requests()) {
      if (r.path.find(pathPart) != std::string::npos) out.push_back(r);
    }
    return out;
  }

  std::string root_, traceFile_, temp_;
  cs::Server server_;
  std::unique_ptr<platform::PlatformBackend> backend_;
  BuildSettings build_;
  CatalogueOptions options_;
};

// One table of players, each checked against what the test catalogue offers it. The expected trace
// line shows which branch the check took.
TEST_F(CatalogueExchangeTest, EachPlayerGetsWhatTheCatalogueHasForIt) {
  installConverter("2.0");
  struct Case {
    const char* name;
    sim::PlugOptions plug;
    bool loaded;
    int application;
    int firmware;
    const char* firmwareVersion;  // of the chosen entry, when offered
    const char* manuals;          // languages in order
    int converter;
    const char* line;  // in the trace
  } cases[] = {
      {"P520 in Europe: everything", player("P520", "1.00.03", "E"), true, 1, 1, "01.01.00", "de,en,fr,", 1,
       "lista status= ok\n"},
      {"P520 in the US: list refused", player("P520", "1.00.03", "U"), false, 0, 0, "", "", 0,
       "lista status= busy\n"},
      {"controller 2: VK refused", player("P520", "2.00.00", "E"), false, 0, 0, "", "", 0,
       "use-vk status= blocked\n"},
      {"VK the catalogue does not know", player("R720", "2.01.07", "K"), false, 0, 0, "", "", 0,
       "use-vk status= unknown-vk\n"},
      {"T930: firmware without the unpacking tool", player("T930", "3.02.10", "E"), true, 0, 0, "", "", 1,
       "CheckForFirmwareUpdates: GetFirmwareUpdatesFromLista FAILED\n"},
      {"unknown model", player("Q100", "1.00.00", "E"), true, 1, 0, "", "", 0, "VK= KLV03UNKNOWN00000000\n"},
  };
  // All cases share one fixture, so the server, the registry and the converter installed above
  // carry over from case to case. Only the plugged player changes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceState device = identify(c.plug);
    // An ASSERT here ends the whole test, not just the current case.
    ASSERT_NE(device.deviceMode, kModeNoPlayer);
    CatalogueCheckReport report;
    ASSERT_TRUE(runCatalogueCheck(p(), build_, device, options_, &report));
    EXPECT_TRUE(report.workerFinished);
    EXPECT_EQ(report.listaLoaded, c.loaded);
    EXPECT_EQ(report.results.applicationAvailable, c.application);
    EXPECT_EQ(report.results.firmwareAvailable, c.firmware);
    // chosenFirmware indexes the firmware records, and at() throws if it falls outside them. The
    // version is only compared when firmware is offered.
    if (c.firmware) {
      EXPECT_EQ(report.results.records.firmware.at(report.results.chosenFirmware).version, c.firmwareVersion);
    }
    std::string languages;
    // The languages are joined with a trailing comma, so three manuals give "de,en,fr," and none
    // gives "".
    for (const ManualEntry& m : report.results.records.manuals) languages += m.language + ",";
    EXPECT_EQ(languages, c.manuals);
    EXPECT_EQ(report.results.records.converter.available, c.converter);
    EXPECT_NE(trace().find(c.line), std::string::npos) << c.line;
  }
}

TEST_F(CatalogueExchangeTest, EverythingTheEuropeanPlayerIsOffered) {
  installConverter("2.0");
  const DeviceState device = identify(player("P520", "1.00.03", "E"));
  CatalogueCheckReport report;
  ASSERT_TRUE(runCatalogueCheck(p(), build_, device, options_, &report));
  const CatalogueResults& r = report.results;
  const ContentRecords& rec = r.records;
  const std::string base = server_.baseUrl();

  // The VK comes from the model, controller and region of the plugged player.
  EXPECT_EQ(report.vk, "KLV03P5201E000000000");
  EXPECT_EQ(report.guid.size(), 32u);
  // rfind(x, 0) == 0 is a starts-with test: the first 20 of the 32 characters carry the series and
  // the serial, and the rest is not checked.
  EXPECT_EQ(report.guid.rfind("DOR01P5201KLV0001234", 0), 0u);

  EXPECT_EQ(rec.application.version, "1.700");
  EXPECT_EQ(rec.application.url, base + "/download/updater/KelvaUpdater.bin");
  EXPECT_EQ(r.selectedCount, 1);

  // Four firmware entries counted (the hidden updater is not one of them);
  // the unreachable newer one is never chosen.
  ASSERT_EQ(rec.firmwareCount, 4);
  // Index 0 is the firmware of the player's own region.
  EXPECT_EQ(r.chosenFirmware, 0);
  EXPECT_EQ(rec.firmware[0].size, "6291456");  // from the description
  // Matches 6291456 / 1,000,000 = 6.29 rounded to one decimal, with a leading space.
  EXPECT_EQ(rec.firmware[0].sizeText, " 6.3 MB");
  EXPECT_EQ(rec.firmware[1].version, "09.00.00");
  EXPECT_EQ(rec.firmware[1].offerRelation, kOfferNotNewer);
  EXPECT_EQ(rec.firmware[3].offerRelation, kOfferNotNewer);  // J 01.00.02 is older
  EXPECT_EQ(rec.sevenZip.url, base + "/download/7za/7za.exe");

  // Region configuration from the support server: Europe may go to U and J;
  // U has firmware of the chosen version, J has none.
  EXPECT_TRUE(report.regionChoice);
  // Three region entries. A firmwareIndex of 999 is what the J entry gets, since J has no firmware
  // of the chosen version.
  const auto& cross = report.deviceConfig.crossRegion.entries;
  ASSERT_EQ(cross.size(), 3u);
  EXPECT_EQ(cross[0].name, u"Europe");
  EXPECT_EQ(cross[0].firmwareIndex, 0);
  EXPECT_EQ(cross[1].name, u"United States");
  EXPECT_EQ(cross[1].firmwareIndex, 2);
  EXPECT_EQ(cross[2].firmwareIndex, 999);
  EXPECT_EQ(report.deviceConfig.crossRegionAvailable, 1);
  EXPECT_EQ(report.targetRegion, "E");

  ASSERT_EQ(rec.manuals.size(), 3u);
  EXPECT_EQ(rec.manuals[0].name, "Kelva Handbuch");
  EXPECT_EQ(rec.manuals[0].extension, ".pdf");
  EXPECT_EQ(rec.manuals[2].extension, ".txt");

  EXPECT_EQ(rec.converter.version, "2.1");
  // The catalogue's 2.1 against the installed 2.0 from installConverter gives 1.
  EXPECT_EQ(rec.converter.newerThanInstalled, 1);

  EXPECT_EQ(rec.deviceImage, "Device_Image.jpg");
  // The device image is downloaded into temp_ and must equal the catalogue's file byte for byte.
  EXPECT_EQ(readFile(temp_ + "Device_Image.jpg"),
            readFile(std::string(KELVA_CATALOGUE_TEST_DIR) + "/files/p520.jpg"));
  EXPECT_EQ(rec.registrationLink, base + "/files/register.html?model=P520");

  // The offer as kelva-check prints it.
  const std::string offer = describeOffer(p().codePage, device, report);
  EXPECT_NE(offer.find("application: OFFERED version 1.700"), std::string::npos) << offer;
  EXPECT_NE(offer.find("firmware: OFFERED version 01.01.00 for region E,  6.3 MB"), std::string::npos) << offer;
  EXPECT_NE(offer.find("United States"), std::string::npos) << offer;
}

// The GUID made on the first check must be reused on the next one with the same player, and must
// differ for a player with another serial.
TEST_F(CatalogueExchangeTest, GuidIsKeptAcrossRuns) {
  const DeviceState device = identify(player("P520", "1.00.03", "E"));
  CatalogueCheckReport first, second;
  ASSERT_TRUE(runCatalogueCheck(p(), build_, device, options_, &first));
  ASSERT_TRUE(runCatalogueCheck(p(), build_, device, options_, &second));
  EXPECT_EQ(first.guid, second.guid);
  // Each check sends exactly one use-vk request, and each carries the GUID reported by the first
  // run.
  const auto useVk = requestsTo("/use-vk");
  ASSERT_EQ(useVk.size(), 2u);
  EXPECT_EQ(useVk[0].guid, first.guid);
  EXPECT_EQ(useVk[1].guid, first.guid);
  EXPECT_EQ(useVk[0].vk, "KLV03P5201E000000000");
  const auto directory = requestsTo("/cocoon/bls/directory/get-project-details");
  ASSERT_EQ(directory.size(), 2u);
  // The directory lookup always asks for the same project, whatever the player.
  EXPECT_EQ(directory[0].query, "dummy=dummy&project-id=KELVA");

  // Another player of the same type and controller gets a GUID of its own.
  const DeviceState other = identify(player("P520", "1.00.03", "E", "KLV0009999"));
  CatalogueCheckReport third;
  ASSERT_TRUE(runCatalogueCheck(p(), build_, other, options_, &third));
  EXPECT_NE(third.guid, first.guid);
  // The new GUID starts with the new serial, KLV0009999.
  EXPECT_EQ(third.guid.rfind("DOR01P5201KLV0009999", 0), 0u);
}

// Broken answers at every step: the check still ends, and offers nothing it
// could not verify.
TEST_F(CatalogueExchangeTest, FaultsAtEachStep) {
  installConverter("2.0");
  // Each case breaks one request path. The case gives whether the list still loads, whether
  // firmware and a region choice survive, and the trace line that names the failing step.
  struct Case {
    const char* name;
    const char* prefix;
    cs::Fault fault;
    bool loaded;
    int firmware;
    bool regionChoice;
    const char* line;
  } cases[] = {
      {"directory answers 500", "/cocoon", cs::Fault::withStatus(500), false, 0, true, "Server URL status= \n"},
      {"directory drops the connection", "/cocoon", cs::Fault::dropConnection(), false, 0, true,
       "Server URL status= \n"},
      {"use-vk drops the connection", "/projects/KELVA/use-vk", cs::Fault::dropConnection(), false, 0, true,
       "use-vk status= \n"},
      {"content list cut short", "/projects/KELVA/content-list", cs::Fault::truncated(100), false, 0, true,
       "lista status= \n"},
      {"content list announced far too long", "/projects/KELVA/content-list",
       [] {
         // Built in an immediately called lambda because the fault needs a declared length, which
         // has no named factory. The 11-digit length is above the 1048576-byte limit the trace
         // line names.
         cs::Fault f;
         f.length = cs::FaultLength::Declared;
         f.declaredLength = "99999999999";
         return f;
       }(),
       false, 0, true, "exceeds 1048576 bytes"},
      {"firmware URL does not answer", "/download/fw-p520-e", cs::Fault::withStatus(404), true, 0, true,
       "CheckForFirmwareUpdates: GetFirmwareUpdatesFromLista FAILED\n"},
      {"unpacking tool missing", "/download/7za", cs::Fault::withStatus(404), true, 0, true,
       "GetFirmwareUpdatesFromLista FAILED\n"},
      {"region configuration missing", "/kelva/Config", cs::Fault::withStatus(404), true, 1, false,
       "Failed to download RegionConfig file: "},
      {"region configuration cut short", "/kelva/Config", cs::Fault::truncated(41), true, 1, false,
       "Failed to download RegionConfig file: "},
  };
  // The player is identified once. Only the fault changes between cases.
  const DeviceState device = identify(player("P520", "1.00.03", "E"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing first means only this case's fault is active, not the one left by the case before.
    server_.clearFaults();
    server_.setFault(c.prefix, c.fault);
    // Removing the cached region configuration forces each case to download it again, so the
    // region faults are actually hit.
    std::filesystem::remove(temp_ + "RegionConfigP5001.xml");
    // Truncating the trace keeps lines from earlier cases from satisfying the search below.
    std::filesystem::resize_file(traceFile_, 0);
    CatalogueCheckReport report;
    ASSERT_TRUE(runCatalogueCheck(p(), build_, device, options_, &report));
    EXPECT_EQ(report.listaLoaded, c.loaded);
    EXPECT_EQ(report.results.firmwareAvailable, c.firmware);
    EXPECT_EQ(report.regionChoice, c.regionChoice);
    if (!c.regionChoice) {
      // A broken download leaves no cache behind.
      EXPECT_FALSE(std::filesystem::exists(temp_ + "RegionConfigP5001.xml"));
    }
    EXPECT_NE(trace().find(c.line), std::string::npos) << c.line;
    // With no list, nothing at all may be offered, whatever else succeeded.
    if (!c.loaded) {
      EXPECT_FALSE(report.results.anythingAvailable());
    }
  }
}

// A Content-Length shorter than the body: the answer is taken as announced;
// whatever survives of the list is read without harm.
TEST_F(CatalogueExchangeTest, ContentListShorterThanTheBody) {
  // A declared length of 60 bytes, shorter than the real content list. The client reads only that
  // much, and the check must still end with nothing offered.
  cs::Fault f;
  f.length = cs::FaultLength::Declared;
  f.declaredLength = "60";
  server_.setFault("/projects/KELVA/content-list", f);
  const DeviceState device = identify(player("P520", "1.00.03", "E"));
  CatalogueCheckReport report;
  ASSERT_TRUE(runCatalogueCheck(p(), build_, device, options_, &report));
  EXPECT_TRUE(report.workerFinished);
  EXPECT_EQ(report.results.firmwareAvailable, 0);
  EXPECT_EQ(report.results.applicationAvailable, 0);
}

// In list mode the check reads Lista.txt from temp_ and sends no catalogue requests at all.
TEST_F(CatalogueExchangeTest, ListModeAsksNoCatalogue) {
  const DeviceState device = identify(player("P520", "1.00.03", "E"));
  // The list as the catalogue would answer it, saved where list mode reads it.
  TempFileNames names(p().env, p().clock, p().debug);
  HttpClient client(p().http, p().clock, p().fs, p().debug, names, build_.connectionCheckUrl);
  // A first ordinary check, with no report, is made only so that the server records a use-vk
  // request carrying this player's GUID.
  ASSERT_TRUE(runCatalogueCheck(p(), build_, device, options_, nullptr));
  // at(0) throws if the first run sent no use-vk request.
  const std::string guid = requestsTo("/use-vk").at(0).guid;
  // The content list is fetched with that GUID, exactly as the catalogue answers it.
  const std::string lista = client.downloadUrlToString(server_.baseUrl() + "/projects/KELVA/content-list?guid=" + guid);
  ASSERT_NE(lista.find("&status=ok"), std::string::npos);
  {
    std::ofstream out(temp_ + "Lista.txt", std::ios::binary);
    out << lista;
  }
  // Forgetting the earlier requests means the emptiness checks below see only the list-mode run.
  server_.clearRequests();
  options_.listMode = true;
  CatalogueCheckReport report;
  ASSERT_TRUE(runCatalogueCheck(p(), build_, device, options_, &report));
  EXPECT_TRUE(report.listaLoaded);
  EXPECT_EQ(report.results.firmwareAvailable, 1);
  EXPECT_EQ(report.results.applicationAvailable, 1);
  EXPECT_TRUE(requestsTo("/cocoon").empty());
  EXPECT_TRUE(requestsTo("/use-vk").empty());
  EXPECT_TRUE(requestsTo("/content-list").empty());

  // No Lista.txt: an empty list, which offers nothing.
  std::filesystem::remove(temp_ + "Lista.txt");
  // Even without Lista.txt the list counts as loaded: it is empty, and it offers nothing.
  ASSERT_TRUE(runCatalogueCheck(p(), build_, device, options_, &report));
  EXPECT_TRUE(report.listaLoaded);
  EXPECT_FALSE(report.results.anythingAvailable());
}

// The MTP permission from the support server. MTP identification is not in
// this build, so the identity is written by hand; the clock is a fake one so
// that the 5 s retry pause costs nothing.
TEST_F(CatalogueExchangeTest, MtpPermission) {
  // Only the configuration object gets the fake clock. The HTTP client below keeps the real one.
  platform::fake::FakeClock clock;
  platform::Platform& real = p();
  // Every member is taken from the real platform except the clock. The braced list must follow the
  // member order of Platform.
  platform::Platform withFakeClock{clock,         real.codePage,  real.debug,        real.env,     real.fs,
                                   real.registry, real.resources, real.shell,        real.sync,    real.devices,
                                   real.os,       real.http,      real.processes,    real.sharedMemory,
                                   real.windows,  real.tasks, real.signatures};
  TempFileNames names(real.env, real.clock, real.debug);
  HttpClient client(real.http, real.clock, real.fs, real.debug, names, build_.connectionCheckUrl);
  HttpNetAccess net(client, real.fs, real.debug);
  struct Case {
    const char* series;
    const char* region;
    const char* version;
    const char* faultPrefix;
    // The number of times the 503 fault answers. Per its note, 1 lets the retry succeed, and in
    // the last case -1 makes both attempts fail.
    int faultTimes;
    bool allowed;
    int requests;
  } cases[] = {
      {"P300", "E", "1.02.03", nullptr, 0, true, 1},
      {"P300", "E", "1.01.09", nullptr, 0, false, 1},
      {"P500", "E", "9.99.99", nullptr, 0, false, 1},
      {"P300", "U", "1.02.03", "/kelva/Config/MTPConfig.xml", 1, true, 2},   // second try succeeds
      {"P300", "U", "1.02.03", "/kelva/Config/MTPConfig.xml", -1, false, 2},  // both fail
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.series) + " " + c.version + (c.faultPrefix ? " with fault" : ""));
    // Faults and recorded requests are reset for each case, so the request count below belongs to
    // this case alone.
    server_.clearFaults();
    server_.clearRequests();
    if (c.faultPrefix) {
      cs::Fault f = cs::Fault::withStatus(503);
      f.times = c.faultTimes;
      server_.setFault(c.faultPrefix, f);
    }
    DeviceState device;
    device.deviceMode = kModeMtpIdentified;
    device.identity.series = c.series;
    device.identity.region = c.region;
    device.identity.version = c.version;
    DeviceConfigState state;
    DeviceConfiguration config(withFakeClock, net, device, state, build_.supportServer, temp_);
    EXPECT_EQ(config.IsMTPModeAllowed(), c.allowed);
    // One request when the first answer arrives, two when a retry follows a 503.
    EXPECT_EQ(static_cast<int>(requestsTo("/kelva/Config/MTPConfig.xml").size()), c.requests);
    // The MTP configuration is never left behind in temp_, whether or not the download worked.
    EXPECT_FALSE(std::filesystem::exists(temp_ + "MTPConfig.xml"));
  }
}

}  // namespace
}  // namespace kelva
