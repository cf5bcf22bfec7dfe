/*
 * Tests UpdateSelection::CheckForAllUpdates, which reads the content list held by a
 * CatalogueSession and fills CatalogueResults, DeviceConfigState and the target region. The
 * fixture sets up a P520 player at 01.02.05 in region E and a session over FakeNet and the fake
 * registry. It also builds a selection whose device-image hook counts its calls. useList loads a
 * built list into the session through restoreLista, and reachable marks URLs that pass the
 * reachability check. Each test sets the list, the reachability and the answers, calls check(),
 * and reads the results, which carry over between calls within one test.
 */
#include "updater/catalogue/update_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/unit/updater/catalogue/catalogue_test_support.h"

namespace kelva {
namespace {

using namespace testing_catalogue;
using platform::RegRoot;

constexpr char kTemp[] = "C:/Temp/KelvaUpdater/";

class UpdateSelectionTest : public ::testing::Test {
 protected:
  // net and store take parts of p, which is declared before them; session and selection are built
  // in the body because they take references to other members.
  UpdateSelectionTest() : net(p.fs), store(p.registry, p.debug) {
    p.fs.addDirectory("C:/Temp/KelvaUpdater");
    device.deviceMode = kModeMsc;
    device.identity.type = "P520";
    device.identity.series = "P500";
    device.identity.version = "01.02.05";
    device.identity.region = "E";
    device.identity.serial = "KLV0001234";
    device.identity.capacity = "8";
    device.identity.controller = 0;
    CatalogueSessionConfig config;
    config.directoryServer = "http://dir.test";
    config.tempFolder = kTemp;
    session = std::make_unique<CatalogueSession>(net, store, p.registry, p.fs, p.debug, device, config,
                                                 [] { return std::string(32, 'a'); });
    SelectionConfig sc;
    sc.tempFolder = kTemp;
    sc.applicationVersion = "1.602";
    SelectionHooks hooks;
    hooks.deviceImageReady = [this] { ++imageShown; };
    // The tests read targetRegion, results and deviceConfig after check(), so the selection writes
    // into these fixture members.
    selection = std::make_unique<UpdateSelection>(p.platform(), *session, net, store, device, deviceConfig, results,
                                                  targetRegion, sc, hooks);
    done = p.sync.createEvent(false, false);
  }

  // restoreLista hands the list text to the session directly, with no download.
  void useList(const std::vector<Entry>& entries) { session->restoreLista(contentList(entries)); }
  void reachable(std::initializer_list<const char*> urls) {
    // Adds to the map without clearing it, so URLs marked earlier stay reachable.
    for (const char* u : urls) net.available[u] = true;
  }
  // CheckForAllUpdates signals done when it finishes; the tests poll it with wait(0).
  void check() { selection->CheckForAllUpdates(*done); }
  void installedConverter(const char* version) {
    std::unique_ptr<platform::RegistryKey> key;
    p.registry.createKey(RegRoot::LocalMachine, settings::kMediaConverterKey, &key, nullptr);
    // Stores Version as a string including its terminating zero, hence strlen + 1.
    key->setValue("Version", platform::kRegSz, version, std::strlen(version) + 1);
  }
  static RegionRecord region(const char16_t* initial) {
    RegionRecord r;
    r.initial = initial;
    // firmwareIndex starts at 5, so the test can see the check overwrite it with 0, 1 or 999.
    r.firmwareIndex = 5;
    return r;
  }

  platform::fake::FakePlatform p;
  FakeNet net;
  SettingsStore store;
  DeviceState device;
  DeviceConfigState deviceConfig;
  CatalogueResults results;
  std::string targetRegion = "E";
  std::unique_ptr<CatalogueSession> session;
  std::unique_ptr<UpdateSelection> selection;
  std::unique_ptr<platform::Event> done;
  int imageShown = 0;
};

TEST_F(UpdateSelectionTest, ApplicationOfferedOnlyWhenNewer) {
  struct Case {
    const char* version;
    int available;
  } cases[] = {{"1.603", 1}, {"1.602", 0}, {"1.61", 0}, {"2", 0}, {"2.000", 1}, {"", 0}};
  // Versions compare as their digits joined into one number, as versionNumber does: 1.603 gives
  // 1603, above 1602; 1.61 gives 161 and 2 gives 2, both below; 2.000 gives 2000, above; empty
  // gives 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    useList({application(c.version, "http://x/KelvaUpdater.xor")});
    reachable({"http://x/KelvaUpdater.xor"});
    check();
    EXPECT_EQ(results.applicationAvailable, c.available);
    // The list holds only the application, so selectedCount follows its offer.
    EXPECT_EQ(results.selectedCount, c.available);
    // Version and size are recorded even when the application is not offered; " 1.0 MB" comes from
    // the default size 1048576.
    EXPECT_EQ(results.records.application.version, c.version);  // keeps its points
    EXPECT_EQ(results.records.application.sizeText, " 1.0 MB");
    EXPECT_EQ(done->wait(0), platform::WaitStatus::Signaled);
  }
}

TEST_F(UpdateSelectionTest, FailedApplicationPassKeepsThePreviousAnswer) {
  useList({application("1.603", "http://x/app")});
  reachable({"http://x/app"});
  check();
  ASSERT_EQ(results.applicationAvailable, 1);

  // Unreachable now: the flag is not touched.
  net.available.clear();
  check();
  EXPECT_EQ(results.applicationAvailable, 1);
  EXPECT_EQ(results.selectedCount, 0);

  // Two application entries: the pass fails at the second, whose values stay.
  reachable({"http://x/app", "http://x/app2"});
  // Reset to 0 so the check can show that the failing pass does not set it.
  results.applicationAvailable = 0;
  p.debug.clear();
  useList({application("1.603", "http://x/app"), application("1.700", "http://x/app2"), sevenZip("http://x/7")});
  check();
  EXPECT_EQ(results.applicationAvailable, 0);
  EXPECT_EQ(results.records.application.version, "1.700");
  EXPECT_EQ(results.records.application.url, "http://x/app2");
  EXPECT_FALSE(p.debug.contains("getapp 1"));
}

TEST_F(UpdateSelectionTest, ApplicationFieldsAreLogged) {
  useList({application("1.603", "http://x/app", "123", "mandatory")});
  check();
  for (const char* line : {
           "CheckForUpdatesPackage--GetApplicationUpdateFromServer: /content_0/ MANDATORY = TRUE\n",
           "CheckForUpdatesPackage--GetApplicationUpdateFromServer: /content_0/ VERSION= 1.603\n",
           "CheckForUpdatesPackage--GetApplicationUpdateFromServer: /content_0/ URL= http://x/app\n",
           "CheckForUpdatesPackage--GetApplicationUpdateFromServer: /content_0/ SIZE= 123\n",
           "CheckForUpdatesPackage--GetApplicationUpdateFromServer: /content_0/ DATE= 2026-11-02\n",
           "CheckForUpdatesPackage--GetApplicationUpdateFromServer: getapp 1\n",
       }) {
    EXPECT_TRUE(p.debug.contains(line)) << line;
  }
}

TEST_F(UpdateSelectionTest, FirmwareChoice) {
  const char* f1 = "http://x/fw1.zip";
  const char* f2 = "http://x/fw2.zip";
  const char* tool = "http://x/7za.exe";
  struct Case {
    const char* name;
    std::vector<Entry> list;
    std::vector<const char*> reachable;
    int available;
    int chosen;
    const char* target;
  } cases[] = {
      {"newer for the player's region", {firmware("E", "01.03.00", f1), sevenZip(tool)}, {f1, tool}, 1, 0, "E"},
      {"same version, no other region", {firmware("E", "01.02.05", f1), sevenZip(tool)}, {f1, tool}, 0, 0, "E"},
      {"older", {firmware("E", "01.02.04", f1), sevenZip(tool)}, {f1, tool}, 0, 0, "-"},
      {"two reachable: the later wins",
       {firmware("E", "01.03.00", f1), firmware("E", "01.04.00", f2), sevenZip(tool)}, {f1, f2, tool}, 1, 1, "E"},
      {"unreachable newer is not chosen",
       {firmware("E", "01.03.00", f1), firmware("E", "01.04.00", f2), sevenZip(tool)}, {f1, tool}, 1, 0, "E"},
      {"only unreachable", {firmware("E", "01.04.00", f2), sevenZip(tool)}, {tool}, 0, 0, "-"},
      {"lower-case region does not match", {firmware("e", "01.03.00", f1), sevenZip(tool)}, {f1, tool}, 0, 0, "-"},
      {"other region only", {firmware("U", "01.03.00", f1), sevenZip(tool)}, {f1, tool}, 0, 0, "-"},
      {"no unpacking tool", {firmware("E", "01.03.00", f1)}, {f1}, 0, 0, "E"},
      {"unpacking tool unreachable", {firmware("E", "01.03.00", f1), sevenZip(tool)}, {f1}, 0, 0, "E"},
  };
  // Every case clears reachability and resets targetRegion to "-", so the expected target shows
  // whether this check set it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net.available.clear();
    for (const char* u : c.reachable) net.available[u] = true;
    targetRegion = "-";
    p.debug.clear();
    useList(c.list);
    check();
    EXPECT_EQ(results.firmwareAvailable, c.available);
    EXPECT_EQ(results.chosenFirmware, c.chosen);
    EXPECT_EQ(targetRegion, c.target);
    // The pass counts as successful only with target E, more than one reachable URL and the tool
    // among them; e.g. "no unpacking tool" has one reachable URL, so the FAILED line must appear.
    const bool passOk = std::string(c.target) == "E" && c.reachable.size() > 1 &&
                        std::find(c.reachable.begin(), c.reachable.end(), tool) != c.reachable.end();
    EXPECT_EQ(p.debug.contains("CheckForFirmwareUpdates: GetFirmwareUpdatesFromLista FAILED\n"), !passOk);
    if (passOk) {
      EXPECT_TRUE(p.debug.contains(c.available
                                       ? "CheckForFirmwareUpdates: User does not have the latest firmware or can "
                                         "cross regions\n"
                                       : "CheckForFirmwareUpdates: User have the latest firmware or Service is not "
                                         "running\n"));
    }
  }
}

TEST_F(UpdateSelectionTest, FirmwareEntryFields) {
  // Sizes: "SIZE: 2345678" in the description gives the size; plain text "Fixes playback" falls
  // back to content-size; "SIZE: 0" has leading number 0, so content-size is used, which is empty
  // here.
  useList({firmware("E", "01.03.00", "http://x/a", "1048576", "SIZE: 2345678"),
           firmware("U", "01.03.00", "http://x/b", "1048576", "Fixes playback"),
           firmware("J", "01.03.00", "http://x/c", "", "SIZE: 0"), sevenZip("http://x/7")});
  // J's URL is left unreachable.
  reachable({"http://x/a", "http://x/b", "http://x/7"});
  check();
  ASSERT_EQ(results.records.firmware.size(), 3u);
  const FirmwareEntry& e = results.records.firmware[0];
  EXPECT_EQ(e.size, "2345678");  // from the description
  EXPECT_EQ(e.sizeText, " 2.3 MB");
  EXPECT_EQ(e.offerRelation, kOfferNewer);
  EXPECT_EQ(e.date, "2026-10-01");
  EXPECT_EQ(results.records.firmware[1].size, "1048576");  // from content-size
  EXPECT_EQ(results.records.firmware[1].sizeText, " 1.0 MB");
  EXPECT_EQ(results.records.firmware[2].size, "");  // leading number 0: content-size, empty here
  EXPECT_EQ(results.records.firmware[2].sizeText, " 0.0 KB");
  EXPECT_EQ(results.records.firmware[2].offerRelation, kOfferNotNewer);  // unreachable
  EXPECT_TRUE(p.debug.contains(
      "CheckForUpdatesPackage--GetFirmwareUpdatesFromLista: /content_0/ DESCRIPTION= SIZE: 2345678\n"));
  EXPECT_TRUE(p.debug.contains("CheckForUpdatesPackage--GetFirmwareUpdatesFromLista: /content_1/ REGION= U\n"));
  EXPECT_TRUE(p.debug.contains("CheckForUpdatesPackage--GetFirmwareUpdatesFromLista: /content_1/ SIZE= 1048576\n"));
  // An entry whose size comes from its description logs no SIZE line.
  EXPECT_FALSE(p.debug.contains("GetFirmwareUpdatesFromLista: /content_0/ SIZE="));
}

TEST_F(UpdateSelectionTest, CrossRegionData) {
  // Player at 01.02.05 in E; the same version exists for E and (written in
  // lower case) for u; J has another version.
  deviceConfig.crossRegion.entries = {region(u"E"), region(u"u"), region(u"J"), region(u"K")};
  useList({firmware("E", "01.02.05", "http://x/e"), firmware("u", "01.02.05", "http://x/u"),
           firmware("J", "01.02.06", "http://x/j"), sevenZip("http://x/7")});
  reachable({"http://x/e", "http://x/7"});  // u's URL does not answer: still counted
  check();
  const auto& regions = deviceConfig.crossRegion.entries;
  // E and u point at their list positions 0 and 1; J (another version) and K (not in the list) get
  // 999.
  EXPECT_EQ(regions[0].firmwareIndex, 0);
  EXPECT_EQ(regions[1].firmwareIndex, 1);
  EXPECT_EQ(regions[1].initial, u"U");  // upper-cased in place
  EXPECT_EQ(results.records.firmware[1].region, "U");
  EXPECT_EQ(regions[2].firmwareIndex, 999);
  EXPECT_EQ(regions[3].firmwareIndex, 999);
  // Two regions carry the player's version, so a region change is available and the same version
  // counts as offered.
  EXPECT_EQ(deviceConfig.crossRegionAvailable, 1);
  EXPECT_EQ(results.firmwareAvailable, 1);  // same version, but another region can be had

  // Only one region with that version: no choice, and the same version is
  // not offered.
  deviceConfig.crossRegion.entries = {region(u"E"), region(u"J")};
  check();
  EXPECT_EQ(deviceConfig.crossRegionAvailable, 0);
  EXPECT_EQ(results.firmwareAvailable, 0);

  // No list at all: nothing to fill.
  deviceConfig.crossRegion.entries.clear();
  check();
  EXPECT_EQ(deviceConfig.crossRegionAvailable, 0);
}

TEST_F(UpdateSelectionTest, MediaConverter) {
  struct Case {
    const char* name;
    Entry entry;
    const char* installed;  // nullptr: not installed
    bool reachable;
    std::string pointer;  // answer of the pointer URL
    int available;
    int newer;
    const char* url;
  } cases[] = {
      {"EXE newer than installed", converter("EXE", "2.0", "http://x/smc.exe"), "1.5", true, "", 1, 1,
       "http://x/smc.exe"},
      {"exe in lower case", converter("exe", "2.0", "http://x/smc.exe"), "1.5", true, "", 1, 1, "http://x/smc.exe"},
      {"EXE not installed", converter("EXE", "2.0", "http://x/smc.exe"), nullptr, true, "", 0, 0, "http://x/smc.exe"},
      {"EXE older", converter("EXE", "1.0", "http://x/smc.exe"), "1.5", true, "", 0, 0, "http://x/smc.exe"},
      {"EXE unreachable", converter("EXE", "2.0", "http://x/smc.exe"), "1.5", false, "", 0, 0, "http://x/smc.exe"},
      {"URL kind", converter("URL", "1.0", "http://x/ptr.txt"), nullptr, true, "http://vendor/smc", 1, 0,
       "http://vendor/smc"},
      {"URL unreachable", converter("URL", "1.0", "http://x/ptr.txt"), nullptr, false, "http://vendor/smc", 0, 0,
       "http://x/ptr.txt"},
      {"URL pointer empty", converter("URL", "1.0", "http://x/ptr.txt"), nullptr, true, "", 0, 0, ""},
      {"unknown kind", converter("ZIP", "9.0", "http://x/smc.zip"), "1.5", true, "", 0, 0, "http://x/smc.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p.registry.failOpen(RegRoot::LocalMachine, settings::kMediaConverterKey, platform::kOk);
    if (c.installed) {
      installedConverter(c.installed);
    } else {
      p.registry.failOpen(RegRoot::LocalMachine, settings::kMediaConverterKey, platform::kErrFileNotFound);
    }
    net.available.clear();
    net.answers.clear();
    // converter() puts content-url first in download.
    const std::string url = c.entry.download[0].second;
    if (c.reachable) net.available[url] = true;
    // For the URL kind the entry URL's answer becomes the converter link; with no answer set, the
    // recorded url ends up empty.
    if (!c.pointer.empty()) net.answers[url] = c.pointer;
    useList({c.entry});
    check();
    const MediaConverterItem& m = results.records.converter;
    EXPECT_EQ(m.available, c.available);
    EXPECT_EQ(m.newerThanInstalled, c.newer);
    EXPECT_EQ(m.url, c.url);
    // The list holds only the converter, so anythingAvailable follows its offer.
    EXPECT_EQ(results.anythingAvailable(), c.available == 1);
  }
  // ZIP is logged by the last case, the unknown kind.
  EXPECT_TRUE(p.debug.contains("CheckForUpdatesPackage--CheckForOtherUpdates: /content_0/ FILE TYPE= ZIP\n"));
}

TEST_F(UpdateSelectionTest, ManualsAreSortedByLanguage) {
  // The upper-case mime type does not map, so it is kept unchanged as the extension, as
  // manualExtension shows.
  useList({manual("fr", "http://x/fr.pdf"), manual("de", "http://x/de.txt", "text/plain"),
           manual("en", "http://x/en", "application/PDF", "Guide")});
  check();
  EXPECT_EQ(results.manualFound, 1);
  ASSERT_EQ(results.records.manuals.size(), 3u);
  EXPECT_EQ(results.records.manuals[0].language, "de");
  EXPECT_EQ(results.records.manuals[0].extension, ".txt");
  EXPECT_EQ(results.records.manuals[1].language, "en");
  EXPECT_EQ(results.records.manuals[1].extension, "application/PDF");
  EXPECT_EQ(results.records.manuals[1].name, "Guide");
  EXPECT_EQ(results.records.manuals[2].language, "fr");
  EXPECT_EQ(results.records.manuals[2].extension, ".pdf");
  // 2500000 bytes shows as " 2.5 MB".
  EXPECT_EQ(results.records.manuals[2].sizeText, " 2.5 MB");
  EXPECT_TRUE(results.anythingAvailable());
  // The manual's name goes out under the size label.
  EXPECT_TRUE(p.debug.contains("CheckForUpdatesPackage--CheckForOtherUpdates: /content_2/ SIZE= Guide\n"));
  EXPECT_TRUE(p.debug.contains("CheckForUpdatesPackage--CheckForOtherUpdates: /content_2/ TYPE= application/PDF\n"));

  // A stable sort: equal languages keep their order.
  useList({manual("en", "http://x/1"), manual("de", "http://x/2"), manual("en", "http://x/3")});
  check();
  ASSERT_EQ(results.records.manuals.size(), 3u);
  EXPECT_EQ(results.records.manuals[1].url, "http://x/1");
  EXPECT_EQ(results.records.manuals[2].url, "http://x/3");
}

TEST_F(UpdateSelectionTest, DeviceImage) {
  struct Case {
    const char* type;
    bool reachable;
    const char* image;  // expected name, "" none
    const char* file;   // file written, nullptr none
  } cases[] = {
      {"jpg", true, "Device_Image.jpg", "C:/Temp/KelvaUpdater/Device_Image.jpg"},
      {"png", false, "", nullptr},
      {"../../evil.exe", true, "", nullptr},
      {"x\\..\\..\\evil", true, "", nullptr},
      {"jpg:stream", true, "", nullptr},
  };
  // Each case clears the image name, the hook counter and the call log; the picture always has an
  // answer, so only reachability and the type vary. Types containing path separators, ".." or ':'
  // give no image name and no file download.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    results.records.deviceImage.clear();
    imageShown = 0;
    net.calls.clear();
    net.available.clear();
    net.answers["http://x/pic"] = "JFIF picture bytes";
    if (c.reachable) net.available["http://x/pic"] = true;
    // Built inline: meta has the lower-case title "device_image" and the type as authors; download
    // has only a content-url; eligibility keeps its default.
    useList({{{{"title", "device_image"}, {"authors", c.type}}, {{"content-url", "http://x/pic"}}}});
    check();
    EXPECT_EQ(results.records.deviceImage, c.image);
    // The hook fires once, and only when an image name was set.
    EXPECT_EQ(imageShown, c.image[0] ? 1 : 0);
    EXPECT_EQ(net.count("file "), c.file ? 1 : 0);
    if (c.file) {
      EXPECT_EQ(p.fs.contents(c.file), "JFIF picture bytes");
    }
  }
}

TEST_F(UpdateSelectionTest, RegistrationLinkForThePlayersCapacity) {
  struct Case {
    const char* capacity;
    const char* answer;
    const char* link;
  } cases[] = {{"8", "http://register/here", "http://register/here"},
               {"08", "http://register/here", ""},
               {"16", "http://register/here", ""},
               {"8", "", ""}};
  // The link is kept only when digital-edition equals the capacity "8" exactly ("08" does not
  // match) and the URL answers with non-empty text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    results.records.registrationLink.clear();
    net.available["http://x/reg.txt"] = true;
    net.answers["http://x/reg.txt"] = c.answer;
    useList({{{{"title", "REGISTRATION"}, {"digital-edition", c.capacity}}, {{"content-url", "http://x/reg.txt"}}}});
    check();
    EXPECT_EQ(results.records.registrationLink, c.link);
  }
}

TEST_F(UpdateSelectionTest, NoCatalogueStillSignalsAndOffersNothing) {
  // Set as though left by an earlier check, so the test can see which values the check resets.
  results.applicationAvailable = 1;  // from an earlier check
  results.firmwareSelected = 1;
  results.itemStates = {10, 10, 10, 10};
  deviceConfig.crossRegionAvailable = 1;
  // No list was loaded through restoreLista and FakeNet has no answers, so getting the list fails.
  check();  // nothing loaded and no server answers
  EXPECT_EQ(done->wait(0), platform::WaitStatus::Signaled);
  // The application flag keeps its 1, while the firmware offer, firmware selection, firmware item
  // state and cross-region flag are reset to 0.
  EXPECT_EQ(results.applicationAvailable, 1);
  EXPECT_EQ(results.firmwareAvailable, 0);
  EXPECT_EQ(results.firmwareSelected, 0);
  EXPECT_EQ(results.itemStates[kItemFirmware], 0);
  EXPECT_EQ(deviceConfig.crossRegionAvailable, 0);
  for (const char* fn : {"GetApplicationUpdateFromServer", "GetFirmwareUpdatesFromLista", "CheckForOtherUpdates"}) {
    // Each of the three passes logs its own GetLista FAILED line.
    EXPECT_TRUE(p.debug.contains(std::string("CheckForUpdatesPackage--") + fn + ": GetLista FAILED\n")) << fn;
  }
  EXPECT_TRUE(p.debug.contains("SET ----- CheckForAllUpdates "));
}

// A list as the vendor writes it, from the fixture folder: every kind once.
TEST_F(UpdateSelectionTest, FixtureListOffersEveryKind) {
  session->restoreLista(readFixture("lista_full.txt"));
  reachable({"http://dl.test/KelvaUpdater-1.700.xor", "http://dl.test/P520_E_01.03.00.zip",
             "http://dl.test/P520_U_01.03.00.zip", "http://dl.test/7za.exe", "http://dl.test/smc-2.1.exe",
             "http://dl.test/p520.jpg"});
  // The device image is fetched to a file, so it needs an answer as well as reachability.
  net.answers["http://dl.test/p520.jpg"] = "picture";
  // Installed converter version 2.0, below the list's smc-2.1 download.
  installedConverter("2.0");
  check();
  EXPECT_EQ(results.applicationAvailable, 1);
  EXPECT_EQ(results.firmwareAvailable, 1);
  EXPECT_EQ(results.records.firmwareCount, 2);
  EXPECT_EQ(results.manualFound, 1);
  EXPECT_EQ(results.records.manualCount, 2);
  EXPECT_EQ(results.records.converter.available, 1);
  EXPECT_EQ(results.records.deviceImage, "Device_Image.jpg");
  EXPECT_EQ(results.records.manuals[0].language, "de");
  EXPECT_EQ(results.records.sevenZip.url, "http://dl.test/7za.exe");
  EXPECT_EQ(results.selectedCount, 1);
}

}  // namespace
}  // namespace kelva
