#include "updater/device/device_config.h"

#include <gtest/gtest.h>

#include "tests/unit/updater/catalogue/catalogue_test_support.h"

namespace kelva {
namespace {

using namespace testing_catalogue;

constexpr char kTemp[] = "C:/Temp/KelvaUpdater/";
constexpr char kMtpUrl[] = "http://support.test/kelva/Config/MTPConfig.xml";
constexpr char kMtpPath[] = "C:/Temp/KelvaUpdater/MTPConfig.xml";
constexpr char kRegionUrl[] = "http://support.test/kelva/Config/RegionConfigP5001.xml";
constexpr char kRegionPath[] = "C:/Temp/KelvaUpdater/RegionConfigP5001.xml";

class DeviceConfigTest : public ::testing::Test {
 protected:
  DeviceConfigTest()
      : net(p.fs), config(p.platform(), net, device, state, "http://support.test", kTemp) {
    p.fs.addDirectory("C:/Temp/KelvaUpdater");
    device.deviceMode = kModeMtpIdentified;
    device.identity.type = "P520";
    device.identity.series = "P500";
    device.identity.version = "1.60.00";
    device.identity.region = "E";
    device.identity.controller = 1;
  }

  void cacheRegionFile(const std::string& bytes) { p.fs.addFile(kRegionPath, bytes); }
  static std::u16string names(const CrossRegionList& list) {
    std::u16string out;
    for (const RegionRecord& r : list.entries) out += (r.initial.empty() ? u"-" : r.initial) + u":" + r.name + u";";
    return out;
  }
  static RegionRecord entry(const char16_t* initial, int firmwareIndex) {
    RegionRecord r;
    r.initial = initial;
    r.firmwareIndex = firmwareIndex;
    return r;
  }

  platform::fake::FakePlatform p;
  FakeNet net;
  DeviceState device;
  DeviceConfigState state;
  DeviceConfiguration config;
};

TEST_F(DeviceConfigTest, MtpModeByMinimumVersion) {
  struct Case {
    const char* series;
    const char* region;
    const char* version;
    bool allowed;
    const char* line;
  } cases[] = {
      {"P300", "E", "1.02.03", true, "MTP MODE TRUE"},   // 10203 >= 10110
      {"P300", "U", "1.01.10", true, "MTP MODE TRUE"},   // equal is enough
      {"P300", "E", "1.01.09", false, "MTP MODE FALSE"},
      // The first P500 element with a regions list names only J; the later
      // one for E is never looked at.
      {"P500", "E", "9.00.00", false, "GetValueFromXMLString Failed."},
      {"P500", "J", "1.00.00", true, "MTP MODE TRUE"},
      {"T900", "K", "3.00.00", true, "MTP MODE TRUE"},
      {"ZAPO", "E", "9.99.99", false, "GetValueFromXMLString Failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.series) + " " + c.region + " " + c.version);
    device.identity.series = c.series;
    device.identity.region = c.region;
    device.identity.version = c.version;
    net.answers[kMtpUrl] = readFixture("MTPConfig.xml");
    p.debug.clear();
    EXPECT_EQ(config.IsMTPModeAllowed(), c.allowed);
    EXPECT_TRUE(p.debug.contains(c.line)) << p.debug.text();
    EXPECT_TRUE(p.debug.contains("After Download"));
    EXPECT_FALSE(p.fs.exists(kMtpPath));  // deleted once read
  }
  EXPECT_TRUE(p.clock.sleeps().empty());
}

TEST_F(DeviceConfigTest, MtpConfigDownloadIsTriedTwice) {
  net.answers[kMtpUrl] = readFixture("MTPConfig.xml");
  device.identity.series = "P300";
  device.identity.version = "1.02.03";
  net.failures[kMtpUrl] = 1;
  EXPECT_TRUE(config.IsMTPModeAllowed());
  EXPECT_TRUE(p.debug.contains(std::string("Failed to download: ") + kMtpUrl));
  EXPECT_FALSE(p.debug.contains("Failed AGAIN"));
  EXPECT_EQ(p.clock.sleeps(), std::vector<std::uint32_t>{5000});

  p.debug.clear();
  net.failures[kMtpUrl] = 2;
  EXPECT_FALSE(config.IsMTPModeAllowed());
  EXPECT_TRUE(p.debug.contains(std::string("Failed AGAIN to download: ") + kMtpUrl));
  EXPECT_EQ(net.count(std::string("file ") + kMtpUrl), 4);
}

TEST_F(DeviceConfigTest, MtpConfigThatIsEmptyOrTooLarge) {
  net.emptyFileSucceeds = true;
  net.answers[kMtpUrl] = "";
  EXPECT_FALSE(config.IsMTPModeAllowed());
  EXPECT_TRUE(p.debug.contains("Error: MTP Config file is empty"));
  EXPECT_TRUE(p.fs.exists(kMtpPath));  // kept when empty

  // Larger than any configuration: refused like a failed download.
  p.debug.clear();
  net.answers[kMtpUrl] = "<version P500 regions=E>1.00.00</version>" + std::string(kMaxConfigFileBytes, ' ');
  EXPECT_FALSE(config.IsMTPModeAllowed());
  EXPECT_TRUE(p.debug.contains("Failed AGAIN to download: "));
}

TEST_F(DeviceConfigTest, RegionConfigBuildsTheCrossRegionList) {
  struct Case {
    const char* name;
    const char* region;
    int language;
    bool result;
    const char16_t* list;  // initial:name; per entry
    const char16_t* displayName;
  } cases[] = {
      {"Europe may go to U and J", "E", 1033, true, u"E:Europe;U:United States;J:Japan;", u"Europe"},
      {"names follow the language", "E", 1031, true, u"E:Europa;U:Vereinigte Staaten;J:;", u"Europa"},
      {"no cross text", "J", 1033, false, u"-:Japan;", u"Japan"},
      {"unknown initial in the cross text", "K", 1033, true, u"K:Korea;E:Europe;X:;", u"Korea"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device.identity.region = c.region;
    state = DeviceConfigState();
    cacheRegionFile(utf16le(readFixture("region_config_p500.txt")));
    EXPECT_EQ(config.GetRegionConfig(c.language), c.result);
    EXPECT_EQ(names(state.crossRegion), c.list);
    EXPECT_EQ(state.regionDisplayName, c.displayName);
    EXPECT_EQ(state.crossRegion.chosen, 0);
  }
  EXPECT_TRUE(net.calls.empty());  // the cached file was used every time
}

TEST_F(DeviceConfigTest, RegionMissingFromTheConfigurationKeepsTheList) {
  device.identity.region = "A";
  state.crossRegion.entries = {entry(u"A", 2), entry(u"E", 3)};
  state.crossRegion.chosen = 1;
  cacheRegionFile(utf16le(readFixture("region_config_p500.txt")));
  EXPECT_FALSE(config.GetRegionConfig(1033));
  EXPECT_EQ(state.crossRegion.entries.size(), 2u);
  EXPECT_EQ(state.crossRegion.chosen, 1);
}

TEST_F(DeviceConfigTest, ReadingAgainKeepsTheFirmwareAssignment) {
  cacheRegionFile(utf16le(readFixture("region_config_p500.txt")));
  state.crossRegion.entries = {entry(u"E", 4), entry(u"U", 7), entry(u"J", 999)};
  state.crossRegion.chosen = 2;
  EXPECT_TRUE(config.GetRegionConfig(1031));  // after a switch to German
  ASSERT_EQ(state.crossRegion.entries.size(), 3u);
  EXPECT_EQ(state.crossRegion.entries[0].firmwareIndex, 4);
  EXPECT_EQ(state.crossRegion.entries[1].firmwareIndex, 7);
  EXPECT_EQ(state.crossRegion.entries[1].name, u"Vereinigte Staaten");
  EXPECT_EQ(state.crossRegion.entries[2].firmwareIndex, 999);  // J has no German record
  EXPECT_EQ(state.crossRegion.chosen, 2);

  // A shorter list no longer reaches the chosen entry.
  device.identity.region = "U";
  EXPECT_TRUE(config.GetRegionConfig(1033));
  EXPECT_EQ(state.crossRegion.entries.size(), 2u);
  EXPECT_EQ(state.crossRegion.chosen, 0);
}

TEST_F(DeviceConfigTest, RegionFileIsDownloadedOnceAndRemovedAtExit) {
  net.answers[kRegionUrl] = utf16le(readFixture("region_config_p500.txt"));
  EXPECT_TRUE(config.GetRegionConfig(1033));
  EXPECT_TRUE(config.GetRegionConfig(1031));
  EXPECT_EQ(net.calls, std::vector<std::string>{std::string("file ") + kRegionUrl + " -> " + kRegionPath});
  EXPECT_EQ(config.RegionConfigPath(), kRegionPath);
  EXPECT_TRUE(p.debug.contains("buffer size before=386, after=386."));
  config.RemoveRegionConfigFile();
  EXPECT_FALSE(p.fs.exists(kRegionPath));
  config.RemoveRegionConfigFile();  // nothing there: no harm
}

TEST_F(DeviceConfigTest, BrokenRegionFiles) {
  const std::string good = utf16le(readFixture("region_config_p500.txt"));
  struct Case {
    const char* name;
    bool cached;
    std::string bytes;
    bool result;
    const char* line;
    bool fileKept;
  } cases[] = {
      {"odd byte count", true, good + "X", true, "buffer size before=386, after=386.", true},
      {"not cached, download fails", false, "", false,
       "Failed to download RegionConfig file: http://support.test/kelva/Config/RegionConfigP5001.xml", false},
      {"larger than any configuration", true, good + std::string(kMaxConfigFileBytes, ' '), false,
       "Problem with cross region config file.", false},
      {"not UTF-16", true, readFixture("region_config_p500.txt"), false,
       "Could not get cross region configuration. #regions=0", true},
      {"total=0", true, utf16le("<regions total=0><region language=1033 name=Europe initial=E>U</region></regions>"),
       false, "Could not get cross region configuration.", true},
      {"unterminated element", true,
       utf16le("<regions total=2><region language=1033 name=Europe initial=E>U</regions>"), false,
       "Could not get cross region configuration.", true},
      {"one byte", true, "<", false, "Could not get cross region configuration.", true},
      {"empty file", true, "", false, "Could not get cross region configuration.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p.fs.deleteFile(kRegionPath);
    if (c.cached) cacheRegionFile(c.bytes);
    p.debug.clear();
    state = DeviceConfigState();
    EXPECT_EQ(config.GetRegionConfig(1033), c.result);
    EXPECT_TRUE(p.debug.contains(c.line)) << p.debug.text();
    EXPECT_EQ(p.fs.exists(kRegionPath), c.fileKept);
    if (!c.result) {
      EXPECT_TRUE(state.crossRegion.entries.empty());
    }
  }
}

// A file that cannot be read whole is deleted, so that the next run
// downloads it again.
TEST_F(DeviceConfigTest, IncompleteRegionFileIsDeleted) {
  cacheRegionFile(utf16le(readFixture("region_config_p500.txt")));
  p.fs.shortRead(kRegionPath, 100);
  EXPECT_FALSE(config.GetRegionConfig(1033));
  EXPECT_TRUE(p.debug.contains("Problem with cross region config file."));
  EXPECT_FALSE(p.debug.contains("buffer size before"));
  EXPECT_FALSE(p.fs.exists(kRegionPath));
}

}  // namespace
}  // namespace kelva
