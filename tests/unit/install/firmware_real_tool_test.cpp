// The firmware package with the real 7-Zip program: the tool is fetched (as
// the catalogue would serve it) into the application folder, and a package
// made with the tool itself is unpacked and checked.
//
// Posix backend: Debian's 7-Zip build; the checked package is then installed
// on a player drive, and a package that holds a link is refused.
// Windows build: the console program 7za.exe built from source
// (scripts/build-7za.sh), named at configure time by KELVA_7ZA_EXE; the
// archive is made and unpacked through the Windows process layer. Without
// the program the tests skip.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#ifndef _WIN32
#include <stdlib.h>
#include <unistd.h>

#include "platform/posix/posix_platform.h"
#endif

#include "common/settings/settings_store.h"
#include "platform/fake/fake_platform.h"
#include "updater/install/firmware_installation.h"
#include "updater/install/firmware_package.h"

namespace kelva::install {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
std::string sevenZipProgram() {
  for (const char* p : {"/usr/bin/7zz", "/usr/bin/7za", "/usr/bin/7z"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return std::string();
}
#else
// The configured 7za.exe as this program names it. The cross build's tests
// run under wine, whose drive Z: is the host's "/"; the configure step gives
// such paths with the drive already in front.
std::string sevenZipProgram() {
  std::string path = KELVA_7ZA_EXE;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}
#endif

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeAll(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Serves the tool's bytes as the catalogue's download would, written through
// the file-system layer like any download.
class ToolServer : public NetAccess {
 public:
  ToolServer(platform::FileSystem& files, std::string program) : files_(files), program_(std::move(program)) {}
  std::string downloadUrlToString(std::string_view, std::size_t) override { return std::string(); }
  bool downloadUrlToFile(std::string_view, std::string_view path, std::uint64_t) override {
    ++downloads;
    const std::string bytes = readAll(program_);
    std::unique_ptr<platform::File> file;
    if (files_.open(path, platform::FileAccess::Write, platform::FileDisposition::CreateAlways, {}, &file) !=
        platform::kOk) {
      return false;
    }
    std::size_t written = 0;
    return file->write(bytes.data(), bytes.size(), &written) == platform::kOk && file->close() == platform::kOk;
  }
  bool checkUrlAvailable(std::string_view) override { return true; }
  int downloads = 0;

 private:
  platform::FileSystem& files_;
  std::string program_;
};

class RealSevenZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = sevenZipProgram();
#ifndef _WIN32
    if (tool_.empty()) GTEST_SKIP() << "no 7-Zip program (Debian package 7zip) installed; skipped";
    char pattern[] = "/tmp/kelva-fw7z-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    backend_ = platform::posix::createPosixPlatform({root_});
    ASSERT_EQ(platform::posix::addDrive(root_, 'E', root_ + "/player", platform::posix::DriveType::Removable),
              platform::kOk);
    fs::create_directories(root_ + "/player");
    const std::string drive = "E:\\";
#else
    if (tool_.empty()) {
      GTEST_SKIP() << "KELVA_7ZA_EXE was not set at configure time (scripts/build-7za.sh builds 7za.exe); skipped";
    }
    ASSERT_TRUE(fs::is_regular_file(tool_)) << "KELVA_7ZA_EXE names no file: " << tool_;
    const fs::path temp = fs::temp_directory_path();
    const fs::path folder = temp / ("kelva-fw7z-" + std::to_string(std::random_device()()));
    ASSERT_TRUE(fs::create_directories(folder)) << folder.string();
    root_ = folder.string();
    backend_ = platform::createSystemPlatform();
    // The package is checked against the free space of the drive the
    // temporary folder is on; nothing is installed there.
    const std::string drive = temp.root_name().string() + "\\";
#endif
    fs::create_directories(root_ + "/app");
    device_.deviceMode = kModeMsc;
    device_.identity = DeviceIdentity();
    device_.identity.drive = drive;
    device_.identity.type = "P310";
    device_.identity.version = "1.00.03";
    device_.identity.region = "E";
    FirmwareEntry entry;
    entry.version = "1.02.00";
    entry.region = "E";
    results_.records.firmware.push_back(entry);
    results_.records.sevenZip.url = "http://catalogue/7za";
#ifndef _WIN32
    install_.applicationFolder = root_ + "/app/";
    install_.packageWorkFolder = root_ + "/work";
    install_.packageFile = root_ + "/package.7z";
#else
    install_.applicationFolder = root_ + "\\app\\";
    install_.packageWorkFolder = root_ + "\\work";
    install_.packageFile = root_ + "\\package.7z";
#endif
  }
  void TearDown() override {
    if (root_.empty()) return;
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Packs the staging folder's files with the tool itself.
#ifndef _WIN32
  void pack(const std::string& switches, const std::string& names) {
    const std::string command = "cd '" + root_ + "/stage' && '" + tool_ + "' a -bd -y " + switches + " '" +
                                install_.packageFile + "' " + names + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
#else
  // Through the Windows process layer, as the unpacking runs; "stage\*"
  // stores the files under their own names.
  void pack(const std::string& switches, const std::string&) {
    const std::string command = "\"" + tool_ + "\" a -bd -bso0 -bsp0 -y " + switches + " \"" + install_.packageFile +
                                "\" \"" + root_ + "\\stage\\*\"";
    platform::SysError error = platform::kOk;
    std::unique_ptr<platform::Process> process = platform().processes.start(command, &error);
    ASSERT_NE(process, nullptr) << command << " (error " << error << ")";
    ASSERT_EQ(process->wait(60000), platform::WaitStatus::Signaled) << command;
    std::uint32_t code = platform::kStillActive;
    ASSERT_TRUE(process->exitCode(&code));
    ASSERT_EQ(code, 0u) << command;
  }
#endif

  FirmwarePackage package(NetAccess& net, SettingsStore& settings) {
    return FirmwarePackage(platform(), net, settings, device_, results_, install_, errorCode_);
  }

  std::string tool_;
  std::string root_;
  // The real backend with every program accepted: running the real tool is
  // what these tests are about; the publisher check has tests of its own.
  platform::Platform& platform() {
    if (!platform_) {
      platform::Platform& r = backend_->platform();
      platform_ = std::make_unique<platform::Platform>(platform::Platform{
          r.clock, r.codePage, r.debug, r.env, r.fs, r.registry, r.resources, r.shell, r.sync, r.devices, r.os,
          r.http, r.processes, r.sharedMemory, r.windows, r.tasks, signatures_});
    }
    return *platform_;
  }
  std::unique_ptr<platform::PlatformBackend> backend_;
  platform::fake::FakeProgramSignatures signatures_;
  std::unique_ptr<platform::Platform> platform_;
  DeviceState device_;
  CatalogueResults results_;
  InstallState install_;
  std::atomic<int> errorCode_{0};
};

// On the posix backend the checked package is then installed on the player.
TEST_F(RealSevenZipTest, FetchedToolUnpacksAPackageThatIsChecked) {
  const std::string firmware(300000, 'f');
  writeAll(root_ + "/stage/header.txt",
           "DEVICE: P300\r\nVERSION: 1.02.00\r\nREGION: E\r\nTOTAL FILES: 2\r\nFILENAME: fw.bin\r\nSIZE: 300000\r\n"
           "TARGET: /\r\nFILENAME: boot.bin\r\nSIZE: 4\r\nTARGET: SYSTEM\r\n");
  writeAll(root_ + "/stage/fw.bin", firmware);
  writeAll(root_ + "/stage/boot.bin", "boot");
  pack("", "header.txt fw.bin boot.bin");
#ifndef _WIN32
  writeAll(root_ + "/player/FW.BIN", "old firmware");
  fs::create_directories(root_ + "/player/SYSTEM");
#endif

  platform::Platform& p = platform();
  SettingsStore settings(p.registry, p.debug);
  ToolServer server(p.fs, tool_);
  EXPECT_EQ(package(server, settings).UnpackAndCheck(), kPackageUsable);
  EXPECT_EQ(server.downloads, 1);
  EXPECT_EQ(readAll(root_ + "/app/7za.exe"), readAll(tool_));
  EXPECT_EQ(readAll(root_ + "/work/fw.bin"), firmware);  // unpacked with the archive's names
  ASSERT_EQ(install_.firmwareFiles.size(), 2u);
  EXPECT_EQ(install_.firmwareFiles[1].targetPath, device_.identity.drive + "SYSTEM\\BOOT.BIN");
  EXPECT_EQ(readAll(root_ + "/work/boot.bin"), "boot");
  EXPECT_EQ(readAll(root_ + "/work/header.txt").substr(0, 13), "DEVICE: P300\r");

#ifndef _WIN32
  std::unique_ptr<platform::Event> done = p.sync.createEvent(false, false);
  std::atomic<int> activity{0};
  FirmwareInstallation installation(p, device_, results_, install_, *done, activity);
  ASSERT_TRUE(installation.Start());
  ASSERT_EQ(done->wait(60000), platform::WaitStatus::Signaled);
  installation.Stop();
  EXPECT_EQ(results_.itemStates[kItemFirmware], kFirmwareInstalled);
  EXPECT_EQ(readAll(root_ + "/player/FW.BIN"), firmware);
  EXPECT_EQ(readAll(root_ + "/player/SYSTEM/BOOT.BIN"), "boot");
  EXPECT_FALSE(fs::exists(root_ + "/player/FW.BIN.old"));
  EXPECT_FALSE(fs::exists(root_ + "/player/KelvaUpdate.journal"));
  EXPECT_FALSE(fs::exists(root_ + "/work"));
#endif

  // A second package: the stored tool is used as it is.
  EXPECT_EQ(package(server, settings).UnpackAndCheck(), kPackageUsable);
  EXPECT_EQ(server.downloads, 1);
}

#ifndef _WIN32
TEST_F(RealSevenZipTest, PackageHoldingALinkIsRefused) {
  writeAll(root_ + "/stage/header.txt",
           "DEVICE: P300\nVERSION: 1.02.00\nREGION: E\nTOTAL FILES: 1\nFILENAME: alias.bin\nSIZE: 4\nTARGET: /\n");
  writeAll(root_ + "/stage/fw.bin", "data");
  fs::create_symlink("fw.bin", root_ + "/stage/alias.bin");
  pack("-snl", "header.txt fw.bin alias.bin");
  fs::copy_file(tool_, root_ + "/app/7za.exe");

  platform::Platform& p = platform();
  SettingsStore settings(p.registry, p.debug);
  ToolServer server(p.fs, tool_);
  // The header and sizes fit (the link leads to a 4-byte file in the
  // package): only the walk over the unpacked tree refuses it.
  EXPECT_EQ(package(server, settings).UnpackAndCheck(), kPackageUnusable);
  EXPECT_TRUE(fs::is_symlink(root_ + "/work/alias.bin"));
  EXPECT_TRUE(install_.firmwareFiles.empty());
}

#endif  // _WIN32

TEST_F(RealSevenZipTest, DamagedArchiveFailsTheUnpacking) {
  writeAll(install_.packageFile, "this is not an archive");
  fs::copy_file(tool_, root_ + "/app/7za.exe");
  platform::Platform& p = platform();
  SettingsStore settings(p.registry, p.debug);
  ToolServer server(p.fs, tool_);
  EXPECT_EQ(package(server, settings).UnpackAndCheck(), kPackageUnusable);
}

}  // namespace
}  // namespace kelva::install
