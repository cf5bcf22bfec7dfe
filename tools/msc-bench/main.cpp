// kelva-msc-bench: the firmware installation onto a mass-storage player
// (FirmwareInstallation::UpgradeDeviceFirmwareMSC, posix backend) against
// `cp` of the same file into the same folder followed by `sync -f`, so that
// both sides pay for getting the bytes to the device. Runs alternate (the
// installation first in even runs, cp first in odd ones); the figure is the
// median of cp time / installation time (above 1: the installation is the
// faster one).
//
//   kelva-msc-bench [--mib 256] [--runs 5] [--dir FOLDER] [--keep]
//
// Everything lives below a fresh folder in FOLDER (default $TMPDIR or /tmp):
// the backend's root, the package work folder and the player's folder, which
// the drive table maps as the removable drive E:. The package file is made
// once; each installation gets it as a hard link in the work folder (the
// installation removes its unpacked files when it has succeeded). The
// installation's time runs from its call to its 100 % progress report, which
// comes after the commit and before its settling pause.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/posix/posix_platform.h"
#include "updater/install/firmware_installation.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

bool makeFile(const std::string& path, std::uint64_t bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::vector<unsigned char> block(1u << 20);
  std::uint32_t x = 2463534242u;
  std::uint64_t left = bytes;
  while (left > 0) {
    // Not all zeros, so that no layer can take a shortcut.
    for (unsigned char& b : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<unsigned char>(x);
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    if (std::fwrite(block.data(), 1, n, f) != n) {
      std::fclose(f);
      return false;
    }
    left -= n;
  }
  return std::fclose(f) == 0;
}

// Runs argv, returns its exit status (-1: could not run).
int run(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the file once, so that both sides find it in the page cache.
void warm(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return;
  std::vector<char> block(1u << 20);
  while (std::fread(block.data(), 1, block.size(), f) == block.size()) {
  }
  std::fclose(f);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  using namespace kelva;
  using namespace kelva::install;
  long mib = 256;
  int runs = 5;
  bool keep = false;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--mib" && i + 1 < argc) {
      mib = std::atol(argv[++i]);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr, "usage: kelva-msc-bench [--mib 256] [--runs 5] [--dir FOLDER] [--keep]\n");
      return 2;
    }
  }
  if (mib <= 0 || runs <= 0) {
    std::fprintf(stderr, "kelva-msc-bench: --mib and --runs must be positive\n");
    return 2;
  }
  const std::uint64_t bytes = static_cast<std::uint64_t>(mib) << 20;

  std::string pattern = dir + "/kelva-msc-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("kelva-msc-bench: mkdtemp");
    return 1;
  }
  const std::string top = pattern;
  const std::string root = top + "/root";
  const std::string player = top + "/player";
  const std::string work = top + "/work";
  const std::string master = top + "/package.bin";
  fs::create_directories(root);
  fs::create_directories(player);

  std::unique_ptr<platform::PlatformBackend> backend = platform::posix::createPosixPlatform({root});
  if (platform::posix::addDrive(root, 'E', player, platform::posix::DriveType::Removable) != platform::kOk) {
    std::fprintf(stderr, "kelva-msc-bench: cannot map the player drive\n");
    return 1;
  }
  platform::Platform& p = backend->platform();

  std::printf("making a %ld MiB package file in %s\n", mib, top.c_str());
  std::fflush(stdout);
  if (!makeFile(master, bytes)) {
    std::fprintf(stderr, "kelva-msc-bench: cannot write %s\n", master.c_str());
    return 1;
  }
  warm(master);

  DeviceState device;
  device.deviceMode = kModeMsc;
  device.identity.drive = "E:\\";
  CatalogueResults results;
  std::unique_ptr<platform::Event> done = p.sync.createEvent(true, false);
  std::atomic<int> activity{0};

  std::vector<double> installTimes;
  std::vector<double> cpTimes;
  bool failed = false;
  for (int r = 0; r < runs && !failed; ++r) {
    for (int side = 0; side < 2 && !failed; ++side) {
      const bool installSide = (side == 0) == (r % 2 == 0);
      // The same work on both sides: a new file in the player's folder.
      std::error_code ec;
      fs::remove(player + "/FW.BIN", ec);
      fs::remove(player + "/CP.BIN", ec);
      run({"sync", "-f", player});
      if (installSide) {
        fs::create_directories(work);
        if (::link(master.c_str(), (work + "/fw.bin").c_str()) != 0) {
          std::perror("kelva-msc-bench: link");
          failed = true;
          break;
        }
        InstallState state;
        state.packageWorkFolder = work;
        state.firmwareFiles.push_back({"fw.bin", std::to_string(bytes), "E:\\FW.BIN"});
        Clock::time_point finished{};
        FirmwareInstallationHooks hooks;
        hooks.progress = [&finished](int percent, int) {
          if (percent == 100) finished = Clock::now();
        };
        FirmwareInstallation installation(p, device, results, state, *done, activity, hooks);
        const Clock::time_point start = Clock::now();
        const int outcome = installation.UpgradeDeviceFirmwareMSC();
        if (outcome != kFirmwareInstalled || finished == Clock::time_point{} ||
            fs::file_size(player + "/FW.BIN", ec) != bytes) {
          std::fprintf(stderr, "kelva-msc-bench: the installation failed (state %d)\n", outcome);
          failed = true;
          break;
        }
        installTimes.push_back(seconds(finished - start));
        std::printf("run %d: install %.3f s\n", r + 1, installTimes.back());
      } else {
        const Clock::time_point start = Clock::now();
        const int a = run({"cp", master, player + "/CP.BIN"});
        const int b = a == 0 ? run({"sync", "-f", player + "/CP.BIN"}) : -1;
        const Clock::time_point end = Clock::now();
        if (a != 0 || b != 0) {
          std::fprintf(stderr, "kelva-msc-bench: cp or sync failed (%d, %d)\n", a, b);
          failed = true;
          break;
        }
        cpTimes.push_back(seconds(end - start));
        std::printf("run %d: cp+sync %.3f s\n", r + 1, cpTimes.back());
      }
      std::fflush(stdout);
    }
  }

  if (!keep) {
    std::error_code ec;
    fs::remove_all(top, ec);
  }
  if (failed) return 1;

  std::vector<double> ratios;
  for (std::size_t i = 0; i < installTimes.size(); ++i) ratios.push_back(cpTimes[i] / installTimes[i]);
  std::vector<double> sorted = ratios;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  const double mibs = static_cast<double>(mib);
  std::printf("\n%-5s %12s %12s %10s\n", "run", "install MB/s", "cp MB/s", "cp/install");
  for (std::size_t i = 0; i < ratios.size(); ++i) {
    std::printf("%-5zu %12.1f %12.1f %10.2f\n", i + 1, mibs / installTimes[i], mibs / cpTimes[i], ratios[i]);
  }
  std::printf("median ratio (cp time / install time): %.2f\n", median);
  return 0;
}
