// The firmware package with the real 7-Zip program on the posix backend: the
// tool is fetched (as the catalogue would serve it) into the application
// folder, a package made with the tool is unpacked, checked and installed on
// a player drive; a package that holds a link is refused.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/settings/settings_store.h"
#include "platform/posix/posix_platform.h"
#include "updater/install/firmware_installation.h"
#include "updater/install/firmware_package.h"

namespace kelva::install {
namespace {

namespace fs = std::filesystem;

std::string sevenZipProgram() {
  for (const char* p : {"/usr/bin/7zz", "/usr/bin/7za", "/usr/bin/7z"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return std::string();
}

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
    if (tool_.empty()) GTEST_SKIP() << "no 7-Zip program (Debian package 7zip) installed; skipped";
    char pattern[] = "/tmp/kelva-fw7z-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    backend_ = platform::posix::createPosixPlatform({root_});
    ASSERT_EQ(platform::posix::addDrive(root_, 'E', root_ + "/player", platform::posix::DriveType::Removable),
              platform::kOk);
    fs::create_directories(root_ + "/player");
    fs::create_directories(root_ + "/app");
    device_.deviceMode = kModeMsc;
    device_.identity = DeviceIdentity();
    device_.identity.drive = "E:\\";
    device_.identity.type = "P310";
    device_.identity.version = "1.00.03";
    device_.identity.region = "E";
    FirmwareEntry entry;
    entry.version = "1.02.00";
    entry.region = "E";
    results_.records.firmware.push_back(entry);
    results_.records.sevenZip.url = "http://catalogue/7za";
    install_.applicationFolder = root_ + "/app/";
    install_.packageWorkFolder = root_ + "/work";
    install_.packageFile = root_ + "/package.7z";
  }
  void TearDown() override {
    if (root_.empty()) return;
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Packs the staging folder's files with the tool itself.
  void pack(const std::string& switches, const std::string& names) {
    const std::string command = "cd '" + root_ + "/stage' && '" + tool_ + "' a -bd -y " + switches + " '" +
                                install_.packageFile + "' " + names + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  FirmwarePackage package(NetAccess& net, SettingsStore& settings) {
    return FirmwarePackage(backend_->platform(), net, settings, device_, results_, install_, errorCode_);
  }

  std::string tool_;
  std::string root_;
  std::unique_ptr<platform::PlatformBackend> backend_;
  DeviceState device_;
  CatalogueResults results_;
  InstallState install_;
  std::atomic<int> errorCode_{0};
};

TEST_F(RealSevenZipTest, FetchedToolUnpacksAPackageThatIsThenInstalled) {
  const std::string firmware(300000, 'f');
  writeAll(root_ + "/stage/header.txt",
           "DEVICE: P300\r\nVERSION: 1.02.00\r\nREGION: E\r\nTOTAL FILES: 2\r\nFILENAME: fw.bin\r\nSIZE: 300000\r\n"
           "TARGET: /\r\nFILENAME: boot.bin\r\nSIZE: 4\r\nTARGET: SYSTEM\r\n");
  writeAll(root_ + "/stage/fw.bin", firmware);
  writeAll(root_ + "/stage/boot.bin", "boot");
  pack("", "header.txt fw.bin boot.bin");
  writeAll(root_ + "/player/FW.BIN", "old firmware");
  fs::create_directories(root_ + "/player/SYSTEM");

  platform::Platform& p = backend_->platform();
  SettingsStore settings(p.registry, p.debug);
  ToolServer server(p.fs, tool_);
  EXPECT_EQ(package(server, settings).UnpackAndCheck(), kPackageUsable);
  EXPECT_EQ(server.downloads, 1);
  EXPECT_EQ(readAll(root_ + "/app/7za.exe"), readAll(tool_));
  EXPECT_EQ(readAll(root_ + "/work/fw.bin"), firmware);  // unpacked with the archive's names
  ASSERT_EQ(install_.firmwareFiles.size(), 2u);
  EXPECT_EQ(install_.firmwareFiles[1].targetPath, "E:\\SYSTEM\\BOOT.BIN");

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

  // A second package: the stored tool is used as it is.
  EXPECT_EQ(package(server, settings).UnpackAndCheck(), kPackageUsable);
  EXPECT_EQ(server.downloads, 1);
}

TEST_F(RealSevenZipTest, PackageHoldingALinkIsRefused) {
  writeAll(root_ + "/stage/header.txt",
           "DEVICE: P300\nVERSION: 1.02.00\nREGION: E\nTOTAL FILES: 1\nFILENAME: alias.bin\nSIZE: 4\nTARGET: /\n");
  writeAll(root_ + "/stage/fw.bin", "data");
  fs::create_symlink("fw.bin", root_ + "/stage/alias.bin");
  pack("-snl", "header.txt fw.bin alias.bin");
  fs::copy_file(tool_, root_ + "/app/7za.exe");

  platform::Platform& p = backend_->platform();
  SettingsStore settings(p.registry, p.debug);
  ToolServer server(p.fs, tool_);
  // The header and sizes fit (the link leads to a 4-byte file in the
  // package): only the walk over the unpacked tree refuses it.
  EXPECT_EQ(package(server, settings).UnpackAndCheck(), kPackageUnusable);
  EXPECT_TRUE(fs::is_symlink(root_ + "/work/alias.bin"));
  EXPECT_TRUE(install_.firmwareFiles.empty());
}

TEST_F(RealSevenZipTest, DamagedArchiveFailsTheUnpacking) {
  writeAll(install_.packageFile, "this is not an archive");
  fs::copy_file(tool_, root_ + "/app/7za.exe");
  platform::Platform& p = backend_->platform();
  SettingsStore settings(p.registry, p.debug);
  ToolServer server(p.fs, tool_);
  EXPECT_EQ(package(server, settings).UnpackAndCheck(), kPackageUnusable);
}

}  // namespace
}  // namespace kelva::install

#endif  // _WIN32
