// Detection end to end on the posix backend, with players plugged in by the
// simulator: the same algorithms as on Windows, reading the registry store,
// the drive table and the device table.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/posix/device_table.h"
#include "platform/posix/posix_platform.h"
#include "tools/kelva-sim/simulator.h"
#include "updater/device/device_detection.h"
#include "updater/device/disk_helpers.h"

namespace kelva {
namespace {

class SimulatedPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelva-simtest-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // A fresh updater-side view of the machine, as a new process would have.
  struct Updater {
    explicit Updater(const std::string& root)
        : backend(platform::posix::createPosixPlatform({root})),
          settings(backend->platform().registry, backend->platform().debug),
          msc(backend->platform(), settings, state),
          mtp(backend->platform().debug),
          detection(backend->platform(), settings, state, msc, mtp, "4B45") {}
    std::unique_ptr<platform::PlatformBackend> backend;
    SettingsStore settings;
    DeviceState state;
    MscIdentification msc;
    MtpIdentificationUnavailable mtp;
    DeviceDetection detection;
  };

  std::string root_;
};

TEST_F(SimulatedPlayerTest, EveryVersionFileFormatIsIdentified) {
  struct Case {
    sim::VersionFormat format;
    const char* model;
    const char* version;
    const char* region;
  };
  const Case cases[] = {
      {sim::VersionFormat::SysConf, "P520", "1.00.03", "E"},
      {sim::VersionFormat::Dvn, "T930", "3.02.10", "U"},
      {sim::VersionFormat::ConfigTcc, "P310", "1.02.03", "A"},
      {sim::VersionFormat::VersionTxt, "R720", "2.01.07", "K"},
      {sim::VersionFormat::VersionTxt, "P530", "1.01.00", "J"},
      {sim::VersionFormat::DvnInFolder, "ZAPO", "4.00.01", "E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.format)) + " " + c.model);
    sim::PlugOptions o;
    o.format = c.format;
    o.model = c.model;
    o.version = c.version;
    o.region = c.region;
    o.serial = "KS-0042";
    o.drive = 'F';
    o.capacityGb = 16;
    std::string error;
    ASSERT_EQ(sim::plug(root_, o, &error), 0) << error;
    {
      Updater u(root_);
      EXPECT_EQ(u.detection.CheckDeviceInfo(), kModeMsc);
      EXPECT_EQ(u.state.identity.drive, "F:\\");
      EXPECT_EQ(u.state.identity.type, c.model);
      EXPECT_EQ(u.state.identity.version, c.version);
      EXPECT_EQ(u.state.identity.region, c.region);
      EXPECT_EQ(u.state.identity.serial, "KS0042");
      EXPECT_EQ(u.state.identity.capacity, "16");
      EXPECT_EQ(u.state.identity.controller, c.version[0] - '0');
      u.state.deviceMode = kModeMsc;
      EXPECT_GT(AvailableBytes(u.state, u.backend->platform().fs), 0u);
      EXPECT_LE(AvailableBytes(u.state, u.backend->platform().fs), 16000000000ull);
    }
    ASSERT_EQ(sim::unplug(root_, &error), 0) << error;
    Updater after(root_);
    EXPECT_EQ(after.detection.FindKelvaDriveTypeSerial(), 5);
    EXPECT_TRUE(platform::posix::listDeviceEntries(root_).empty());
  }
}

TEST_F(SimulatedPlayerTest, RVariantMtpAndSimulatorPathPlayers) {
  std::string error;
  sim::PlugOptions r;
  r.model = "R740R";
  r.version = "1.10.02";
  ASSERT_EQ(sim::plug(root_, r, &error), 0) << error;
  {
    Updater u(root_);
    EXPECT_EQ(u.detection.CheckDeviceInfo(), kModeMsc);
    EXPECT_EQ(u.state.identity.type, "R740");
    EXPECT_EQ(u.state.identity.region, "R");
    EXPECT_EQ(u.state.identity.version, "1.10.02");
    EXPECT_TRUE(u.state.rVariant);
  }
  EXPECT_NE(sim::plug(root_, r, &error), 0);  // one player at a time
  ASSERT_EQ(sim::unplug(root_, &error), 0) << error;

  sim::PlugOptions m;
  m.mtp = true;
  m.productId = 0x7300;
  ASSERT_EQ(sim::plug(root_, m, &error), 0) << error;
  {
    Updater u(root_);
    EXPECT_EQ(u.detection.FindKelvaDriveTypeSerial(), 1);
    EXPECT_EQ(u.detection.CheckDeviceInfo(), kModeMtpNotAllowed);
  }
  ASSERT_EQ(sim::unplug(root_, &error), 0) << error;

  sim::PlugOptions s;
  s.simulatorPath = true;
  s.model = "MIRU";
  s.format = sim::VersionFormat::None;
  ASSERT_EQ(sim::plug(root_, s, &error), 0) << error;
  {
    Updater u(root_);
    EXPECT_EQ(u.detection.CheckDeviceInfo(), kModeMsc);
    EXPECT_EQ(u.state.identity.drive, root_ + "/players/E/");
    EXPECT_EQ(u.state.identity.version, "1.00.00");
  }
  ASSERT_EQ(sim::unplug(root_, &error), 0) << error;
  Updater u(root_);
  EXPECT_EQ(u.msc.CheckSimulatorPath(), MscIdentification::kNoSimulator);
}

TEST(DeviceTableFormat, MalformedLinesAreSkipped) {
  std::vector<std::string> problems;
  const auto entries = platform::posix::parseDeviceTable(
      "# comment\n"
      "disk\t1\t0\tUSBSTOR\\X\t\\\\?\\usbstor#x\t-\t-\t-\n"
      "volume\t2\t1\t-\t\\\\?\\storage#2\t\\\\?\\Volume{2}\\\tE:\\\t123\r\n"
      "disk\t0\t0\ta\tb\t-\t-\t-\n"
      "tape\t3\t0\ta\tb\t-\t-\t-\n"
      "disk\t4\t0\ta\tb\t-\t-\n"
      "volume\t5\t1\ta\tb\tc\td\tlots\n"
      "disk\t99999999999\t0\ta\tb\t-\t-\t-\n"
      "\x01\xff garbage",
      &problems);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].volumeName, "\\\\?\\Volume{2}\\");
  EXPECT_EQ(entries[1].mountPoint, "E:\\");
  EXPECT_EQ(entries[1].size, 123u);
  EXPECT_EQ(problems.size(), 6u);
  EXPECT_EQ(platform::posix::parseDeviceTable(platform::posix::formatDeviceTable(entries), nullptr).size(), 2u);
}

TEST(OsVersionSetting, ParsesFamilyAndVersion) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t id, major, minor;
  };
  const Case cases[] = {{"nt:5.1", true, 2, 5, 1},  {"9x:4.10", true, 1, 4, 10}, {"NT:4.0", true, 2, 4, 0},
                        {"win32s:1.0", true, 0, 1, 0}, {"3:7.0", true, 3, 7, 0}, {"nt:6", false, 0, 0, 0},
                        {"vista", false, 0, 0, 0},   {"nt:a.b", false, 0, 0, 0}, {"", false, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    platform::OsVersion v;
    EXPECT_EQ(platform::posix::parseOsVersion(c.text, &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v.platformId, c.id);
      EXPECT_EQ(v.major, c.major);
      EXPECT_EQ(v.minor, c.minor);
    }
  }
}

}  // namespace
}  // namespace kelva

#endif  // _WIN32
