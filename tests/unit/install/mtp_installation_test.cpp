// The firmware installation on a player in MTP mode: the raw way against the
// simulated player, the media-device way against the fake media layer.
#include "updater/install/mtp_installation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mtp/mtp_device.h"
#include "mtp/sim/sim_responder.h"
#include "platform/fake/fake_media_devices.h"
#include "platform/fake/fake_platform.h"

namespace kelva::install {
namespace {

// The package work folder that the installation reads the firmware files from; the tests that
// check it expect it to be gone after the run, whether the run ends in 10 or in 9.
constexpr char kWork[] = "C:\\Temp\\~KelvaPackage_12-15-2026_10-00-00";

class MtpInstallationTest : public ::testing::Test {
 protected:
  // One simulated player with a single storage under id 0x00010001, and a fake disk holding the
  // work folder with a header and the two files named in install.firmwareFiles, sizes given as
  // text.
  MtpInstallationTest() {
    mtp::MtpStorageInfo storage;
    storage.storageType = 3;
    storage.filesystemType = 2;
    storage.maxCapacity = 3999999999ull;
    storage.freeSpaceInBytes = 1500000000ull;
    storage.storageDescription = u"Internal Storage";
    sim.addStorage(0x00010001, storage);
    mtp::MtpDeviceInfo info;
    info.standardVersion = 100;
    info.manufacturer = u"Dorvane";
    info.model = u"KELVA P520";
    info.deviceVersion = u"01.00.03E";
    info.operationsSupported = {0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1007, 0x1008, 0x100B, 0x100C, 0x100D};
    sim.setDeviceInfo(info);

    fake.fs.addDirectory("C:\\Temp");
    fake.fs.addDirectory(kWork);
    fake.fs.addFile(std::string(kWork) + "\\header.txt", "DEVICE: P520\r\n");
    // 70000 bytes of 'f', matching the "70000" in firmwareFiles; the raw-way test compares these
    // bytes one by one with what lands on the player.
    fake.fs.addFile(std::string(kWork) + "\\P520FW.BIN", std::string(70000, 'f'));
    fake.fs.addFile(std::string(kWork) + "\\README.TXT", "read me");
    install.packageWorkFolder = kWork;
    install.firmwareFiles = {{"P520FW.BIN", "70000", ""}, {"README.TXT", "7", ""}};
    device.deviceMode = kModeMtpAllowed;
  }

  // A fresh installation object on each call, over the shared fakes; its progress callback appends
  // each percent, so a test can compare the whole sequence of reports.
  MtpFirmwareInstallation installation() {
    return MtpFirmwareInstallation(fake.platform(), ports, media, device, install,
                                   [this](int percent) { progress.push_back(percent); });
  }
  // The file names of the simulated player's objects, in the order the simulator keeps them.
  std::vector<std::u16string> objectNames() const {
    std::vector<std::u16string> names;
    for (const mtp::sim::SimObject& o : sim.objects()) names.push_back(o.info.fileName);
    return names;
  }
  bool workFolderGone() { return !fake.fs.exists(kWork); }

  platform::fake::FakePlatform fake;
  mtp::sim::SimResponder sim;
  mtp::MtpPorts ports{sim, fake.sync, fake.clock, 20};
  platform::fake::FakeMediaDevices media;
  DeviceState device;
  InstallState install;
  std::vector<int> progress;
};

// Across these tests, 10 is the success result and 9 the failure; the disk names are upper-case,
// but the player receives them in lower case.
TEST_F(MtpInstallationTest, RawWaySendsEveryFileUnderItsLowerCaseNameAndClosesTheSession) {
  device.identity.mtpAccessPath = kMtpPathRaw;
  EXPECT_EQ(installation().UpgradeDeviceFirmwareMTP(), 10) << fake.debug.text();
  EXPECT_EQ(objectNames(), (std::vector<std::u16string>{u"p520fw.bin", u"readme.txt"}));
  const std::vector<mtp::sim::SimObject> objects = sim.objects();
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].data, std::vector<std::uint8_t>(70000, 'f'));
  // The session opened for the transfer is closed again before the call returns.
  EXPECT_FALSE(sim.sessionOpen());
  EXPECT_TRUE(workFolderGone());
  // The exact sequence of progress reports for two files on the raw way, the repeated 30 included.
  EXPECT_EQ(progress, (std::vector<int>{1, 10, 20, 30, 30, 40, 50, 60}));
}

// The player already holds an object named P520FW.BIN with 10 bytes; afterwards only two objects
// remain and the first has 70000 bytes, so the old one was replaced rather than kept beside the
// new.
TEST_F(MtpInstallationTest, RawWayReplacesAnObjectOfTheSameNameAfterAFailedSend) {
  device.identity.mtpAccessPath = kMtpPathRaw;
  sim.addObject(0x00010001, u"P520FW.BIN", std::vector<std::uint8_t>(10, 'o'));
  // The first announcement of the file is refused (as a player does that
  // holds an object of that name); the old one is deleted and the file sent
  // again.
  sim.injectFault(mtp::kOpSendObjectInfo, {mtp::sim::SimFault::Kind::ResponseCode, 0x2019, 0, false, {}, {}, true});
  // With this fault setup, which differs from the one in the next test in its response code and
  // last field, the install still ends in 10.
  EXPECT_EQ(installation().UpgradeDeviceFirmwareMTP(), 10);
  EXPECT_EQ(objectNames(), (std::vector<std::u16string>{u"p520fw.bin", u"readme.txt"}));
  EXPECT_EQ(sim.objects()[0].data.size(), 70000u);
}

TEST_F(MtpInstallationTest, RawWayFailingTwiceEndsWithNothingHalfSentAndTheFolderGone) {
  device.identity.mtpAccessPath = kMtpPathRaw;
  // Sending file information is answered with 0x2002, and the run ends in 9 with no object left on
  // the player.
  sim.injectFault(mtp::kOpSendObjectInfo, {mtp::sim::SimFault::Kind::ResponseCode, 0x2002, 0, false, {}, {}, false});
  EXPECT_EQ(installation().UpgradeDeviceFirmwareMTP(), 9);
  EXPECT_TRUE(objectNames().empty());
  EXPECT_TRUE(workFolderGone());
  EXPECT_FALSE(sim.sessionOpen());
  EXPECT_TRUE(fake.debug.contains("sending the firmware files failed"));
}

TEST_F(MtpInstallationTest, RawWayWithoutThePlayerFails) {
  device.identity.mtpAccessPath = kMtpPathRaw;
  // With the player disconnected, opening fails; the log line names the raw routine.
  sim.disconnect();
  EXPECT_EQ(installation().UpgradeDeviceFirmwareMTP(), 9);
  EXPECT_TRUE(fake.debug.contains("UpgradeDeviceFirmwareMTP_WMP10: Open Failed"));
}

// A media-layer device with storage, for the tests that take the media-device way.
platform::MediaDeviceInfo mediaPlayer() {
  platform::MediaDeviceInfo d;
  d.id = "player-1";
  d.manufacturer = "Dorvane";
  d.model = "Kelva P520";
  d.hasStorage = true;
  return d;
}

TEST_F(MtpInstallationTest, MediaWayInsertsEveryFileIntoTheFirstStorage) {
  device.identity.mtpAccessPath = kMtpPathWmdm;
  media.devices.push_back({mediaPlayer(), {}});
  // The fake media layer knows source files by their native path and size; without these entries
  // it would find nothing to insert.
  media.sourceFiles[fake.fs.nativePath(std::string(kWork) + "\\P520FW.BIN")] = 70000;
  media.sourceFiles[fake.fs.nativePath(std::string(kWork) + "\\README.TXT")] = 7;
  EXPECT_EQ(installation().UpgradeDeviceFirmwareMTP(), 10);
  EXPECT_EQ(media.devices[0].objects, (std::vector<std::string>{"p520fw.bin", "readme.txt"}));
  EXPECT_TRUE(workFolderGone());
  // The last progress report of a media-way run is 100.
  EXPECT_EQ(progress.back(), 100);
}

struct MediaFailure {
  const char* name;
  const char* failing;  // the fake layer's operation that fails, nullptr: none
  platform::SysError error;
  // Whether any player is listed at all; false makes the media layer enumerate no device.
  bool player;
};

// Parameterised on MediaFailure, reusing the whole fixture setup.
class MtpMediaFailures : public MtpInstallationTest, public ::testing::WithParamInterface<MediaFailure> {};

// Every case returns 9 and removes the work folder; where a player is listed, nothing is left on
// it.
TEST_P(MtpMediaFailures, EndCleanly) {
  const MediaFailure& c = GetParam();
  device.identity.mtpAccessPath = kMtpPathWmdm;
  if (c.player) media.devices.push_back({mediaPlayer(), {}});
  if (c.failing != nullptr) media.failures[c.failing] = c.error;
  EXPECT_EQ(installation().UpgradeDeviceFirmwareMTP(), 9);
  EXPECT_TRUE(workFolderGone());
  if (c.player) {
    EXPECT_TRUE(media.devices[0].objects.empty());
  }
}

// Each case is named after its name field; the failing string keys media.failures with the error
// that operation returns.
INSTANTIATE_TEST_SUITE_P(Cases, MtpMediaFailures,
                         ::testing::Values(MediaFailure{"AuthenticationRefused", "enumerate",
                                                        platform::kErrMediaAccessDenied, true},
                                           MediaFailure{"NoPlayerListed", nullptr, 0, false},
                                           MediaFailure{"InsertFailsTwice", "insert", platform::kErrMediaFailed, true}),
                         [](const ::testing::TestParamInfo<MediaFailure>& info) { return std::string(info.param.name); });

// Access path 0 is neither kMtpPathRaw nor kMtpPathWmdm here; the run ends in 9 and sends nothing
// to the player.
TEST_F(MtpInstallationTest, NoAccessPathFails) {
  device.identity.mtpAccessPath = 0;
  EXPECT_EQ(installation().UpgradeDeviceFirmwareMTP(), 9);
  EXPECT_TRUE(objectNames().empty());
}

}  // namespace
}  // namespace kelva::install
