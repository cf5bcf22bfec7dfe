// Devices and OsInfo contract: device interfaces, drives, volume names and
// the system version.
#include "contract_env.h"

#ifndef _WIN32
#include "platform/posix/device_table.h"
#include "platform/posix/posix_platform.h"
#endif

namespace kelva::contract {
namespace {

using platform::DeviceClass;
using platform::DeviceInterface;

class DevicesContract : public ContractTest {
 protected:
  void SetUp() override {
    ContractTest::SetUp();
    // Every system has its C: drive; the fake is told so.
    if (ready() && env().isFake()) env().fake()->devices.addDrive('C', platform::kDriveFixed);
  }

  // A letter that no drive uses.
  char unusedLetter() {
    std::uint32_t mask = 0;
    EXPECT_EQ(p().devices.logicalDrives(&mask), platform::kOk);
    for (char c = 'Z'; c > 'C'; --c) {
      if ((mask & (1u << (c - 'A'))) == 0) return c;
    }
    return 0;
  }
};

TEST_P(DevicesContract, EnumerationOfBothClassesSucceeds) {
  // Under Wine, and on a sandbox without players, the lists are empty; what
  // matters is that asking works.
  for (DeviceClass cls : {DeviceClass::Disk, DeviceClass::Volume}) {
    std::vector<DeviceInterface> list{{"sentinel", 1, ""}};
    EXPECT_EQ(p().devices.enumerateInterfaces(cls, &list), platform::kOk);
    for (const DeviceInterface& d : list) EXPECT_FALSE(d.devicePath.empty());
  }
}

TEST_P(DevicesContract, DriveCIsAFixedDriveAndMissingLettersHaveNoRoot) {
  std::uint32_t mask = 0;
  ASSERT_EQ(p().devices.logicalDrives(&mask), platform::kOk);
  EXPECT_NE(mask & (1u << ('C' - 'A')), 0u);
  EXPECT_EQ(p().devices.driveType("C:\\"), platform::kDriveFixed);
  const char unused = unusedLetter();
  ASSERT_NE(unused, 0);
  EXPECT_EQ(p().devices.driveType(std::string(1, unused) + ":\\"), platform::kDriveNoRootDir);

  std::string name = "untouched";
  EXPECT_NE(p().devices.volumeNameForMountPoint(std::string(1, unused) + ":\\", &name), platform::kOk);
  EXPECT_NE(p().devices.volumeNameForMountPoint("C:", &name), platform::kOk);  // no trailing separator
  EXPECT_EQ(name, "untouched");
}

TEST_P(DevicesContract, APluggedPlayerShowsItsDiskVolumeAndDrive) {
  if (env().isWin32()) GTEST_SKIP() << "no removable disks can be plugged in from a test";
  const std::string diskPath = "\\\\?\\usbstor#disk&ven_dorvane&prod_kelva_p520&rev_1.00#c1&0#{53f56307}";
  const std::string volumePath = "\\\\?\\storage#volume#c1";
  const std::string volumeName = "\\\\?\\Volume{c1}\\";
  const char letter = unusedLetter();
  ASSERT_NE(letter, 0);
  const std::string root = std::string(1, letter) + ":\\";
  if (env().isFake()) {
    auto& d = env().fake()->devices;
    d.disks.push_back({diskPath, 40, "USBSTOR\\X"});
    d.children[40] = 41;
    d.volumes.push_back({volumePath, 41, "STORAGE\\X"});
    d.volumeNames[volumePath + "\\"] = volumeName;
    d.volumeNames[root] = volumeName;
    d.addDrive(letter, platform::kDriveRemovable);
  } else {
#ifndef _WIN32
    const std::string& posixRoot = env().sandbox()->posixRoot();
    ASSERT_EQ(platform::posix::addDrive(posixRoot, letter, env().scratch(), platform::posix::DriveType::Removable),
              platform::kOk);
    platform::posix::DeviceEntry disk{DeviceClass::Disk, 40, 0, "USBSTOR\\X", diskPath, "", "", 0};
    platform::posix::DeviceEntry volume{DeviceClass::Volume, 41, 40, "STORAGE\\X", volumePath, volumeName, root, 0};
    ASSERT_EQ(platform::posix::addDeviceEntries(posixRoot, {disk, volume}), platform::kOk);
#endif
  }
  std::vector<DeviceInterface> disks, volumes;
  ASSERT_EQ(p().devices.enumerateInterfaces(DeviceClass::Disk, &disks), platform::kOk);
  ASSERT_EQ(p().devices.enumerateInterfaces(DeviceClass::Volume, &volumes), platform::kOk);
  ASSERT_EQ(disks.size(), 1u);
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(disks[0].devicePath, diskPath);
  std::uint32_t child = 0;
  ASSERT_EQ(p().devices.firstChild(disks[0].devNode, &child), platform::kOk);
  EXPECT_EQ(child, volumes[0].devNode);
  EXPECT_NE(p().devices.firstChild(volumes[0].devNode, &child), platform::kOk);

  std::string byPath, byRoot;
  ASSERT_EQ(p().devices.volumeNameForMountPoint(volumes[0].devicePath + "\\", &byPath), platform::kOk);
  ASSERT_EQ(p().devices.volumeNameForMountPoint(root, &byRoot), platform::kOk);
  EXPECT_EQ(byPath, volumeName);
  EXPECT_EQ(byRoot, volumeName);
  EXPECT_EQ(p().devices.driveType(root), platform::kDriveRemovable);
  std::uint32_t mask = 0;
  ASSERT_EQ(p().devices.logicalDrives(&mask), platform::kOk);
  EXPECT_NE(mask & (1u << (letter - 'A')), 0u);
}

TEST_P(DevicesContract, TheSystemIsOfTheNtFamily) {
  if (env().isPosix()) p().env.set("KELVA_OS_VERSION", std::nullopt);
  platform::OsVersion v;
  ASSERT_TRUE(p().os.version(&v));
  EXPECT_EQ(v.platformId, platform::kPlatformNt);
  EXPECT_GE(v.major, 4u);
  if (env().isPosix()) {
    EXPECT_EQ(v.major, 6u);
    EXPECT_EQ(v.minor, 0u);
    // Tests and the demo choose another system through the environment.
    ASSERT_TRUE(p().env.set("KELVA_OS_VERSION", std::string_view("9x:4.10")));
    ASSERT_TRUE(p().os.version(&v));
    p().env.set("KELVA_OS_VERSION", std::nullopt);
    EXPECT_EQ(v.platformId, platform::kPlatformWindows9x);
    EXPECT_EQ(v.major, 4u);
    EXPECT_EQ(v.minor, 10u);
  }
}

KELVA_CONTRACT_SUITE(DevicesContract);

}  // namespace
}  // namespace kelva::contract
