#include "updater/device/msc_identification.h"

#include <gtest/gtest.h>

#include "tests/unit/updater/device/device_test_support.h"

namespace kelva {
namespace {

using testing_device::DeviceFixture;
using testing_device::fixture;

class MscTest : public DeviceFixture {
 protected:
  void SetUp() override {
    std::unique_ptr<platform::RegistryKey> key;
    bool created = false;
    ASSERT_EQ(fake.registry.createKey(platform::RegRoot::LocalMachine, settings::kSettingsKey, &key, &created), 0u);
    state.identity.drive = "E:\\";
  }
};

TEST_F(MscTest, VersionFilesOfEveryFormat) {
  struct Case {
    const char* fixture;
    const char* fileOnDrive;
    const char* series;
    bool rVariant;
    bool ok;
    const char* version;
    const char* region;
    int controller;
  };
  const Case cases[] = {
      {"dvn_v02_region_e.dvn", "version.dvn", "T900", false, true, "2.01.07", "E", 2},
      {"dvn_lower_case.dvn", "version.dvn", "P500", false, true, "1.02.00", "A", 1},
      // An R-variant stores no region: the version runs up to "SERIAL: ".
      {"dvn_rvariant_serial_only.dvn", "version.dvn", "P500", true, true, "1.00.03", "R", 1},
      // Without the R flag the character before the region line is cut off as the region.
      {"dvn_rvariant_serial_only.dvn", "version.dvn", "P500", false, true, "1.00.0", "3", 1},
      {"dvn_header_not_first.dvn", "version.dvn", "P500", false, false, "", "", 0},
      {"dvn_no_product.dvn", "version.dvn", "P500", false, false, "", "", 0},
      {"dvn_no_fw.dvn", "version.dvn", "P500", false, false, "", "", 0},
      {"dvn_v02_region_e.dvn", "SYSTEM\\version.dvn", "T900", false, true, "2.01.07", "E", 2},
      {"tcc_a_10203.tcc", "CONFIG\\CONFIG.TCC", "P300", false, true, "1.02.03", "A", 1},
      {"tcc_short.tcc", "CONFIG\\CONFIG.TCC", "P300", false, false, "", "", 0},
      {"tcc_signature_late.tcc", "CONFIG\\CONFIG.TCC", "P300", false, false, "", "", 0},
      {"sysconf_no_marker.dnc", "SYS_CONF.DNC", "P500", false, true, "01.02.03", "A", 0},
      {"sysconf_firmver.dnc", "SYS_CONF.DNC", "P500", false, true, "2.00.11", "U", 2},
      {"sysconf_firmver.dnc", "SYS_CONF.DNC", "P500", true, true, "2.00.11U", "R", 2},
      {"sysconf_no_end.dnc", "SYS_CONF.DNC", "P500", false, false, "", "", 0},
      {"versiontxt_r700.txt", "VERSION.TXT", "R700", false, true, "3.01.02", "K", 3},
      {"versiontxt_rt.txt", "VERSION.TXT", "P300", false, true, "1.10.01", "G", 1},
      // The R700 end marker is not in a file of another series.
      {"versiontxt_r700.txt", "VERSION.TXT", "P300", false, false, "", "", 0},
      // A marker at the very start counts as absent: the first 12 characters are taken.
      {"versiontxt_marker_at_0.txt", "VERSION.TXT", "P300", false, true, "OEMVER.S3", "", 0},
      // The text ends at the first zero byte.
      {"binary_with_zero.txt", "VERSION.TXT", "P300", false, true, "V1.2", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " as " + c.fileOnDrive);
    platform::fake::FakePlatform f;
    SettingsStore store(f.registry, f.debug);
    DeviceState st;
    st.identity.drive = "E:\\";
    st.identity.series = c.series;
    st.rVariant = c.rVariant;
    if (c.rVariant) st.identity.region = "R";
    MscIdentification m(f.platform(), store, st);
    f.fs.addFile(std::string("E:\\") + c.fileOnDrive, fixture(c.fixture));
    EXPECT_EQ(m.FindKelvaVersionRegion(), c.ok);
    EXPECT_EQ(st.identity.version, c.version);
    EXPECT_EQ(st.identity.region, c.region);
    EXPECT_EQ(st.identity.controller, c.controller);
    if (c.ok) {
      EXPECT_TRUE(f.debug.contains("FindKelvaVersionRegion: Controller=")) << f.debug.text();
    }
  }
}

TEST_F(MscTest, EmptyHugeAndUnopenableVersionFilesFail) {
  fake.fs.addFile("E:\\version.dvn", "");
  EXPECT_FALSE(msc.FindKelvaVersionRegion());
  EXPECT_TRUE(fake.debug.contains("Failed to read file, File size=0"));

  // Far larger than any version file, with valid content at its start.
  std::string huge = fixture("dvn_v02_region_e.dvn");
  huge.resize(MscIdentification::kMaxVersionFileSize + 1, 'x');
  fake.fs.addFile("E:\\version.dvn", huge);
  EXPECT_FALSE(msc.FindKelvaVersionRegion());
  EXPECT_EQ(state.identity.version, "");

  std::string binary;
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 37 + 11) % 256 == 0 ? 1 : (i * 37 + 11) % 256);
  fake.fs.addFile("E:\\version.dvn", binary);
  EXPECT_FALSE(msc.FindKelvaVersionRegion());
  EXPECT_TRUE(fake.debug.contains("could not find =#DO NOT EDIT OR REMOVE THIS FILE"));
}

TEST_F(MscTest, CandidatesAreTriedInOrder) {
  VersionFileRecord r;
  EXPECT_FALSE(msc.FindConfigFile(&r));

  fake.fs.addFile("E:\\VERSION.TXT", "x");
  ASSERT_TRUE(msc.FindConfigFile(&r));
  EXPECT_EQ(r.kind, kVersionTxt);
  EXPECT_EQ(r.endMarker, "RT");
  state.identity.series = "R700";
  ASSERT_TRUE(msc.FindConfigFile(&r));
  EXPECT_EQ(r.kind, kVersionTxtR700);
  EXPECT_EQ(r.endMarker, "-D");

  fake.fs.addFile("E:\\CONFIG\\CONFIG.TCC", "x");
  ASSERT_TRUE(msc.FindConfigFile(&r));
  EXPECT_EQ(r.kind, kVersionConfigTcc);
  fake.fs.addFile("E:\\version.dvn", "x");
  ASSERT_TRUE(msc.FindConfigFile(&r));
  EXPECT_EQ(r.kind, kVersionDvn);
  fake.fs.addFile("E:\\SYS_CONF.DNC", "x");
  fake.debug.clear();
  ASSERT_TRUE(msc.FindConfigFile(&r));
  EXPECT_EQ(r.path, "E:\\SYS_CONF.DNC");
  EXPECT_EQ(r.kind, kVersionSysConf);
  EXPECT_EQ(r.startMarker, "FIRMVER>");
  EXPECT_EQ(r.endMarker, "<SETID>");
  EXPECT_EQ(fake.debug.text(), "DriverUtility--FindConfigFile: Succeded to open version file: E:\\SYS_CONF.DNC\n");

  state.identity.drive.clear();
  EXPECT_FALSE(msc.FindConfigFile(&r));
}

TEST_F(MscTest, SubFolderVersionFileIsTheLastResort) {
  fake.fs.addFile("E:\\MUSIC\\song.mp3", "x");
  fake.fs.addFile("E:\\version.dvn.bak", "x");
  fake.fs.addFile("E:\\DEEP\\ER\\version.dvn", "x");  // second level: not looked at
  VersionFileRecord r;
  EXPECT_FALSE(msc.FindConfigFile(&r));
  fake.fs.addFile("E:\\SYSTEM\\version.dvn", "x");
  ASSERT_TRUE(msc.FindConfigFile(&r));
  EXPECT_EQ(r.path, "E:\\SYSTEM\\version.dvn");
  EXPECT_EQ(r.kind, kVersionDvn);
  EXPECT_TRUE(fake.debug.contains("Failed to open version file: E:\\VERSION.TXT\n"));
  EXPECT_TRUE(fake.debug.contains("Succeded to open version file in sub-folder: E:\\SYSTEM\\version.dvn\n"));
}

TEST_F(MscTest, VolumeLookupResults) {
  const std::string path = "USBSTOR\\DISK&VEN_DORVANE&PROD_KELVA_P520&REV_1.00\\SER1&0";
  struct Case {
    const char* name;
    std::function<void(platform::fake::FakeDevices&)> setUp;
    std::uint32_t result;
    const char* drive;
  };
  const Case cases[] = {
      {"found", [](auto&) {}, 0, "E:\\"},
      {"disk without volume", [](auto& d) { d.children.clear(); }, 3, ""},
      {"volume interface missing", [](auto& d) { d.volumes.clear(); }, 87, ""},
      {"drive is fixed", [](auto& d) { d.driveTypes['E'] = platform::kDriveFixed; }, 87, ""},
      {"drive letter gone", [](auto& d) { d.driveMask = 0; }, 87, ""},
      {"another volume on the letter",
       [](auto& d) { d.volumeNames["E:\\"] = "\\\\?\\Volume{other}\\"; }, 87, ""},
      {"no matching disk", [](auto& d) { d.disks[0].devicePath = "\\\\?\\usbstor#other"; }, 259, ""},
      {"enumeration refused", [](auto& d) { d.enumerateError = 5; }, 5, ""},
      {"second disk matches after a first without volume",
       [](auto& d) {
         d.disks.insert(d.disks.begin(), {"\\\\?\\first#ser1&0", 99, ""});
       },
       0, "E:\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fake::FakePlatform f;
    SettingsStore store(f.registry, f.debug);
    DeviceState st;
    MscIdentification m(f.platform(), store, st);
    f.devices.disks.push_back({"\\\\?\\usbstor#disk&ven_dorvane&prod_kelva_p520&rev_1.00#ser1&0#{53f56307}", 10, ""});
    f.devices.children[10] = 11;
    f.devices.volumes.push_back({"\\\\?\\storage#volume#11", 11, ""});
    f.devices.volumeNames["\\\\?\\storage#volume#11\\"] = "\\\\?\\Volume{11}\\";
    f.devices.volumeNames["E:\\"] = "\\\\?\\Volume{11}\\";
    f.devices.volumeNames["C:\\"] = "\\\\?\\Volume{c}\\";
    f.devices.addDrive('C', platform::kDriveFixed);
    f.devices.addDrive('E', platform::kDriveRemovable);
    c.setUp(f.devices);
    std::string drive;
    EXPECT_EQ(m.MDRMGetDriveLetter(path, &drive), c.result);
    EXPECT_EQ(drive, c.drive);
  }
}

TEST_F(MscTest, OverlongInstancePathFallsBackToTheDriveSearch) {
  const std::string path = "USBSTOR\\DISK&VEN_DORVANE&PROD_KELVA_P520&REV_1.00\\" + std::string(240, '1') + "&0";
  plugDevice(std::string(240, '1') + "&0", 'E');
  std::string drive;
  EXPECT_NE(msc.MDRMGetDriveLetter(path, &drive), 0u);
  EXPECT_EQ(fake.devices.enumerateCalls, 0);
  fake.fs.addFile("E:\\version.dvn", "x");
  EXPECT_TRUE(msc.ServGetDriveLetter(path, &drive));
  EXPECT_EQ(drive, "E:\\");
  EXPECT_EQ(fake.clock.sleeps(), (std::vector<std::uint32_t>{5000, 2000}));
  EXPECT_TRUE(fake.debug.contains("KelvaGetDriveLetter: Removable drive=E:\\\n"));
}

TEST_F(MscTest, SecondVolumeAttemptAfterFiveSeconds) {
  const std::string path = "USBSTOR\\DISK&VEN_DORVANE&PROD_KELVA_P520&REV_1.00\\LATE&0";
  // The drive shows up while the lookup waits.
  fake.clock.onSleep = [&](std::uint32_t) { plugDevice("late&0", 'H'); };
  std::string drive;
  EXPECT_TRUE(msc.ServGetDriveLetter(path, &drive));
  EXPECT_EQ(drive, "H:\\");
  EXPECT_EQ(fake.clock.sleeps(), std::vector<std::uint32_t>{5000});
}

TEST_F(MscTest, FallbackSearchProbesRemovableDrivesBToZ) {
  fake.devices.addDrive('A', platform::kDriveRemovable);
  fake.fs.addFile("A:\\version.dvn", "x");
  std::string drive;
  EXPECT_FALSE(msc.KelvaGetDriveLetter(&drive));

  fake.devices.addDrive('D', platform::kDriveFixed);
  fake.fs.addFile("D:\\version.dvn", "x");
  fake.devices.addDrive('F', platform::kDriveRemovable);  // no version file
  fake.devices.addDrive('K', platform::kDriveRemovable);
  fake.fs.addFile("K:\\version.dvn", "x");
  fake.fs.addFile("M:\\version.dvn", "x");  // not in the drive mask
  fake.devices.driveTypes['M'] = platform::kDriveRemovable;
  EXPECT_TRUE(msc.KelvaGetDriveLetter(&drive));
  EXPECT_EQ(drive, "K:\\");
  EXPECT_TRUE(fake.debug.contains("Removable drive=F:\\\n"));
  EXPECT_FALSE(fake.debug.contains("Removable drive=A:\\"));
  EXPECT_FALSE(fake.debug.contains("Removable drive=D:\\"));

  EXPECT_FALSE(msc.KelvaGetDriveLetter(nullptr));
  EXPECT_TRUE(fake.debug.contains("KelvaGetDriveLetter: Invalid parameter.\n"));
  fake.devices.driveMaskError = 31;
  EXPECT_FALSE(msc.KelvaGetDriveLetter(&drive));
  EXPECT_TRUE(fake.debug.contains("KelvaGetDriveLetter: GetLogicalDrives failed.\n"));
}

TEST_F(MscTest, SimulatedPlayerUsesTheSimulatorPathSetting) {
  const std::string path = "USBSTOR\\DISK&VEN_DORVANE&PROD_KELVA_P520&REV_1.00\\SIMUL01&0";
  EXPECT_EQ(msc.CheckSimulatorPath(), MscIdentification::kNoSimulator);
  std::string drive;
  // Without the setting the normal lookup runs (and finds nothing here).
  EXPECT_FALSE(msc.ServGetDriveLetter(path, &drive));
  EXPECT_TRUE(fake.debug.contains("ServGetDriveLetter: Simulation Drive not found.\n"));

  settings.RegSetStringKeyWithValue(settings::kSimulatorPath, "");
  EXPECT_EQ(msc.CheckSimulatorPath(), MscIdentification::kNoSimulator);

  settings.RegSetStringKeyWithValue(settings::kSimulatorPath, "S:\\player\\");
  fake.clock.onSleep = nullptr;
  const std::size_t sleepsBefore = fake.clock.sleeps().size();
  EXPECT_TRUE(msc.ServGetDriveLetter(path, &drive));
  EXPECT_EQ(drive, "S:\\player\\");
  EXPECT_EQ(state.simulatorPath, "S:\\player\\");
  EXPECT_EQ(fake.clock.sleeps().size(), sleepsBefore);
  EXPECT_TRUE(fake.debug.contains("ServGetDriveLetter: Found Simulation drive =S:\\player\\\n"));

  // "SIMUL" at the very start is not a simulated device.
  fake.debug.clear();
  EXPECT_FALSE(msc.ServGetDriveLetter("SIMUL\\X", &drive));
  EXPECT_FALSE(fake.debug.contains("Simulation"));
}

}  // namespace
}  // namespace kelva
