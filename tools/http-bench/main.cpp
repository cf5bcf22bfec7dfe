// kelva-http-bench: downloads one large file from the catalogue server through
// the HTTP client (downloadUrlToFile, with a progress callback that only
// counts) and then with `curl -o`, and prints both throughputs, their ratio
// and the peak memory of this process.
//
//   kelva-http-bench --server PATH [--mib 256] [--runs 5] [--parallel 4] [--keep]
//
// The server runs as a separate process on a free loopback port; everything
// is written below a fresh folder in $TMPDIR (removed unless --keep).
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/net/http_client.h"
#include "common/util/temp_file_names.h"
#include "platform/posix/posix_platform.h"

namespace {

struct Counter {
  std::atomic<long> calls{0};
  std::atomic<long> blocks{0};
};

// Every callback is counted. Only calls with kind 1 and progress data count as blocks. Returning 0
// lets the download go on.
int countProgress(int kind, int, double, void* user, int, int noProgressData) {
  auto* c = static_cast<Counter*>(user);
  ++c->calls;
  if (kind == 1 && noProgressData == 0) ++c->blocks;
  return 0;
}

class QuietDebug : public kelva::platform::DebugOutput {
 public:
  void write(std::string_view) override {}
};

// Reads a line such as "VmHWM:  12345 kB" and returns its number. atol skips the blanks and stops
// at " kB". The name must be followed directly by ':', so a longer field that starts with the same
// name is not matched. Returns -1 when no line matches.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

long long fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// In the child, stdout goes to logFile and stderr is pointed at the same file. If exec fails,
// _Exit(127) ends the child without running exit handlers or flushing buffers it copied from the
// parent.
pid_t spawn(const char* const argv[], const std::string& logFile) {
  std::fflush(stdout);  // the child must not write our buffered lines again
  const pid_t pid = ::fork();
  if (pid == 0) {
    FILE* log = std::freopen(logFile.c_str(), "w", stdout);
    if (log != nullptr) ::dup2(::fileno(stdout), 2);
    ::execvp(argv[0], const_cast<char* const*>(argv));
    std::_Exit(127);
  }
  return pid;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Adds user and system time. The microsecond parts are summed before dividing, so a sum above one
// second still comes out right.
double cpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU time (user + system) of this process so far, all threads.
double ownCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return cpuSeconds(u);
}

}  // namespace

int main(int argc, char** argv) {
  std::string server;
  long mib = 256;
  bool keep = false;
  int runs = 5;
  int parallel = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--server" && i + 1 < argc) {
      server = argv[++i];
    } else if (a == "--mib" && i + 1 < argc) {
      // A value that is not a number turns into 0, and the check after the loop then rejects it.
      mib = std::atol(argv[++i]);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--parallel" && i + 1 < argc) {
      parallel = std::atoi(argv[++i]);
    } else if (a == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr, "usage: kelva-http-bench --server PATH [--mib 256] [--runs 5] [--parallel 4] [--keep]\n");
      return 2;
    }
  }
  if (server.empty() || mib <= 0 || runs <= 0 || parallel <= 0) {
    std::fprintf(stderr, "usage: kelva-http-bench --server PATH [--mib 256] [--runs 5] [--parallel 4] [--keep]\n");
    return 2;
  }
  // Example: the default 256 MiB gives 268435456 bytes.
  const long long bytes = static_cast<long long>(mib) * 1024 * 1024;

  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kelva-http-bench-XXXXXX";
  // mkdtemp replaces the six X's in the string itself, so dir holds the real folder name
  // afterwards.
  if (::mkdtemp(&dir[0]) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }

  const std::string addressFile = dir + "/address";
  const char* serverArgs[] = {server.c_str(), "--host", "127.0.0.1", "--port", "0", "--address-file",
                              addressFile.c_str(), nullptr};
  const pid_t serverPid = spawn(serverArgs, dir + "/server.log");
  std::string base;
  // The server writes its address to the file once it is listening on the port the system picked.
  // The loop polls for up to 200 tries 100 ms apart, about 20 s in all, until a first line
  // appears.
  for (int tries = 0; tries < 200 && base.empty(); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(addressFile);
    std::getline(in, base);
  }
  int rc = 0;
  if (base.empty()) {
    std::fprintf(stderr, "the server did not start (see %s/server.log)\n", dir.c_str());
    rc = 1;
  }

  if (rc == 0) {
    const std::string url = base + "/test/bytes?n=" + std::to_string(bytes);
    kelva::platform::posix::PosixOptions options;
    options.root = dir + "/root";
    std::unique_ptr<kelva::platform::PlatformBackend> backend = kelva::platform::posix::createPosixPlatform(options);
    kelva::platform::Platform& p = backend->platform();
    QuietDebug quiet;
    // TEMP is set to the work folder before TempFileNames reads the environment.
    p.env.set("TEMP", dir);
    kelva::TempFileNames names(p.env, p.clock, quiet);
    kelva::HttpClient client(p.http, p.clock, p.fs, quiet, names, base + "/");
    const double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
    std::printf("file: %lld bytes (%ld MiB) from %s\n", bytes, mib, url.c_str());

    // One download through the client into `path`: seconds, or < 0 on failure.
    // The CPU time each side spent goes to *cpu.
    auto clientRun = [&](const std::string& path, Counter* counter, double* cpu) {
      kelva::DownloadProgress progress{&countProgress, counter, 0, 0};
      kelva::DownloadOptions download;
      download.progress = &progress;
      // The CPU figure covers the whole process across all threads. This is why the parallel runs
      // pass a null cpu instead of reading it.
      const double cpuStart = ownCpuSeconds();
      const auto start = std::chrono::steady_clock::now();
      const bool ok = client.downloadUrlToFile(url, path, download);
      const double s = seconds(std::chrono::steady_clock::now() - start);
      if (cpu != nullptr) *cpu = ownCpuSeconds() - cpuStart;
      // A run counts only if the client reports success and the file has exactly the expected
      // size.
      return ok && fileSize(path) == bytes ? s : -1.0;
    };
    auto curlRun = [&](const std::string& path, double* cpu) {
      const char* curlArgs[] = {"curl", "-s", "-o", path.c_str(), url.c_str(), nullptr};
      // The timing includes fork and exec. wait4 returns the child's own user and system time for
      // the CPU figure.
      const auto start = std::chrono::steady_clock::now();
      const pid_t curlPid = spawn(curlArgs, dir + "/curl.log");
      int curlStatus = 0;
      rusage usage{};
      ::wait4(curlPid, &curlStatus, 0, &usage);
      const double s = seconds(std::chrono::steady_clock::now() - start);
      *cpu = cpuSeconds(usage);
      const bool ok = WIFEXITED(curlStatus) && WEXITSTATUS(curlStatus) == 0 && fileSize(path) == bytes;
      return ok ? s : -1.0;
    };

    // Alternating runs: the order flips each time so that neither side
    // always meets a warm (or a busy) machine first.
    const std::string ours = dir + "/client.bin";
    const std::string theirs = dir + "/curl.bin";
    const long hwmBefore = statusKiB("VmHWM");
    std::vector<double> ratios;
    std::vector<double> cpuRatios;
    for (int run = 0; run < runs && rc == 0; ++run) {
      Counter counter;
      double clientSeconds = 0;
      double curlSeconds = 0;
      double clientCpu = 0;
      double curlCpu = 0;
      if (run % 2 == 0) {
        clientSeconds = clientRun(ours, &counter, &clientCpu);
        curlSeconds = curlRun(theirs, &curlCpu);
      } else {
        curlSeconds = curlRun(theirs, &curlCpu);
        clientSeconds = clientRun(ours, &counter, &clientCpu);
      }
      ::unlink(ours.c_str());
      ::unlink(theirs.c_str());
      if (clientSeconds < 0 || curlSeconds < 0) {
        std::printf("run %d: FAILED (client %s, curl %s)\n", run + 1, clientSeconds < 0 ? "failed" : "ok",
                    curlSeconds < 0 ? "failed" : "ok");
        rc = 1;
        break;
      }
      // A ratio above 1 means the client was faster. Example: curl 2.0 s and client 1.6 s give
      // 1.25.
      ratios.push_back(curlSeconds / clientSeconds);
      cpuRatios.push_back(clientCpu / curlCpu);
      std::printf("run %d (%s first): client %.3f s = %.1f MiB/s, CPU %.3f s (%ld progress calls, %ld blocks); "
                  "curl %.3f s = %.1f MiB/s, CPU %.3f s; ratio %.2f\n",
                  run + 1, run % 2 == 0 ? "client" : "curl", clientSeconds, mb / clientSeconds, clientCpu,
                  counter.calls.load(), counter.blocks.load(), curlSeconds, mb / curlSeconds, curlCpu,
                  ratios.back());
    }
    const long hwmAfter = statusKiB("VmHWM");
    if (!ratios.empty()) {
      std::vector<double> sorted = ratios;
      std::sort(sorted.begin(), sorted.end());
      // The median is sorted[size/2], so with an even count it is the upper of the two middle
      // values. Example: with 4 runs it is the value at index 2.
      std::printf("ratio client/curl throughput: median %.2f of %zu alternating runs (min %.2f, max %.2f)\n",
                  sorted[sorted.size() / 2], sorted.size(), sorted.front(), sorted.back());
      std::sort(cpuRatios.begin(), cpuRatios.end());
      std::printf("CPU time client/curl: median %.2f\n", cpuRatios[cpuRatios.size() / 2]);
    }
    std::printf("peak memory of this process: VmHWM %ld KiB before the runs, %ld KiB after\n", hwmBefore, hwmAfter);

    // Several downloads at once through the client against one alone.
    if (rc == 0 && parallel > 1) {
      Counter single;
      // A single download first, to serve as the baseline for the combined throughput below.
      const double one = clientRun(ours, &single, nullptr);
      ::unlink(ours.c_str());
      // Each slot starts at -1 and each thread writes only its own slot, so a thread that fails
      // leaves -1 behind and the check below catches it.
      std::vector<double> each(static_cast<std::size_t>(parallel), -1.0);
      std::vector<std::thread> threads;
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < parallel; ++i) {
        threads.emplace_back([&, i] {
          Counter c;
          each[static_cast<std::size_t>(i)] =
              clientRun(dir + "/parallel" + std::to_string(i) + ".bin", &c, nullptr);
        });
      }
      for (std::thread& t : threads) t.join();
      // This covers the whole batch, from starting the first thread to joining the last one.
      const double all = seconds(std::chrono::steady_clock::now() - start);
      bool ok = one > 0;
      for (int i = 0; i < parallel; ++i) {
        ok = ok && each[static_cast<std::size_t>(i)] > 0;
        ::unlink((dir + "/parallel" + std::to_string(i) + ".bin").c_str());
      }
      if (!ok) {
        std::printf("parallel: FAILED\n");
        rc = 1;
      } else {
        // Example: 256 MiB alone in 1 s is 256 MiB/s. Four at once in 2 s is 512 MiB/s in total, a
        // ratio of 2.00.
        std::printf("one download alone: %.1f MiB/s; %d at once: %.1f MiB/s in total (%.3f s); ratio %.2f\n",
                    mb / one, parallel, mb * parallel / all, all, (mb * parallel / all) / (mb / one));
      }
      std::printf("peak memory of this process after the parallel downloads: VmHWM %ld KiB\n", statusKiB("VmHWM"));
    }
  }

  ::kill(serverPid, SIGTERM);
  ::waitpid(serverPid, nullptr, 0);
  if (!keep) {
    // The folder name is quoted for the shell because it comes from TMPDIR.
    const std::string command = "rm -rf '" + dir + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  } else {
    std::printf("files kept in %s\n", dir.c_str());
  }
  return rc;
}
