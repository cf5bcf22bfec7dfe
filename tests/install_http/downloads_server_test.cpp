// The download jobs over the real backend and the real HTTP client against
// the catalogue server (started by the ctest fixture "catalogue_server"):
// every server fault its test route can play, for every item kind, and the
// cancel of an item while a slow server is still sending it. What counts is
// what the user and the next run see: the item's state, the selection, the
// page the starter shows, the completion events, and no half-written file
// anywhere below the test's folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/http_client.h"
#include "common/settings/settings_store.h"
#include "common/util/temp_file_names.h"
#include "platform/testsupport/sandbox.h"
#include "updater/install/downloads.h"
#if defined(_WIN32)
#include "platform/win32/http_timeouts.h"
#else
#include "platform/posix/posix_internal.h"
#endif

namespace kelva::install {
namespace {

constexpr std::uint8_t kKey = 0x5A;
constexpr std::size_t kBodyBytes = 100000;

const char* const kItemNames[] = {"application", "firmware package", "user manual", "media converter"};
const char* const kSetLines[] = {"SET ----- DownloadApplication ", "SET ----- DownloadFirmware ",
                                 "SET ----- DownloadUserManual ", "SET ----- DownloadSMC "};

// The trace, kept for the assertions; a test can wait for a line.
class RecordingDebug : public platform::DebugOutput {
 public:
  void write(std::string_view text) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(text);
    cv_.notify_all();
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  bool has(const std::string& line) {
    const std::vector<std::string> all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  bool any(const std::function<bool(const std::string&)>& match) {
    const std::vector<std::string> all = lines();
    return std::any_of(all.begin(), all.end(), match);
  }
  bool waitFor(const std::function<bool(const std::string&)>& match, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return std::any_of(lines_.begin(), lines_.end(), match); });
  }
  std::string text() {
    std::string out;
    for (const std::string& l : lines()) out += l;
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// One spelling of a path, for comparisons.
std::string normal(const std::string& path) { return std::filesystem::path(path).lexically_normal().generic_string(); }

// Every regular file below `folder` (the test's scratch area).
std::vector<std::string> filesBelow(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) out.push_back(normal(it->path().string()));
  }
  return out;
}

class DownloadsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* file = std::getenv("KELVA_TEST_SERVER_ADDR_FILE");
    if (file == nullptr || *file == '\0') GTEST_SKIP() << "KELVA_TEST_SERVER_ADDR_FILE is not set (run through ctest)";
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << file;
    std::getline(in, base_);
    while (!base_.empty() && (base_.back() == '\r' || base_.back() == '\n' || base_.back() == ' ')) base_.pop_back();
    ASSERT_FALSE(base_.empty());

    sandbox_ = platform::testsupport::createSandboxPlatform();
    ASSERT_NE(sandbox_, nullptr);
    platform::Platform& real = sandbox_->platform();
    // The real backend, with the trace kept here.
    platform_ = std::make_unique<platform::Platform>(platform::Platform{
        real.clock, real.codePage, debug_, real.env, real.fs, real.registry, real.resources, real.shell, real.sync,
        real.devices, real.os, real.http, real.processes, real.sharedMemory, real.windows, real.tasks, real.signatures});
    scratch_ = sandbox_->scratchFolder();
    real.env.set("TEMP", scratch_);
    ASSERT_EQ(real.fs.createDirectory(scratch_ + "/app"), platform::kOk);
    names_ = std::make_unique<TempFileNames>(real.env, real.clock, debug_);
    client_ = std::make_unique<HttpClient>(real.http, real.clock, real.fs, debug_, *names_, base_ + "/");
    settings_ = std::make_unique<SettingsStore>(real.registry, debug_);
  }

  void TearDown() override {
    downloads_.reset();
    client_.reset();
    sandbox_.reset();
  }

  // A fresh run: the item offered and selected, its download at `query` of
  // the test route, the workflow events made as the program makes them.
  void prepare(int item, const std::string& query, const std::string& catalogueSize) {
    downloads_.reset();
    state_ = std::make_unique<UpdaterState>();
    results_ = std::make_unique<CatalogueResults>();
    flags_ = std::make_unique<ui::UiFlags>();
    install_ = std::make_unique<InstallState>();
    {
      std::lock_guard<std::mutex> lock(mu_);
      shown_.clear();
    }
    installStages_ = 0;
    checks_ = 0;
    packageSizeSeen_ = 0;
    debug_.clear();
    for (auto& e : state_->events) e = platform_->sync.createEvent(false, false);
    state_->linkAvailable = true;
    install_->applicationFolder = scratch_ + "/app/";

    const std::string url = base_ + "/test/bytes?" + query;
    ContentRecords& r = results_->records;
    r.firmware.resize(1);
    r.manuals.resize(1);
    r.manuals[0].extension = ".pdf";
    r.manuals[0].name = "Dorvane";
    r.converter.version = "2.0";
    r.converter.fileType = "EXE";
    switch (item) {
      case kItemApplication:
        results_->applicationAvailable = 1;
        r.application.url = url;
        r.application.size = catalogueSize;
        break;
      case kItemFirmware:
        results_->firmwareAvailable = 1;
        results_->firmwareSelected = 1;
        results_->chosenFirmware = 0;
        r.firmware[0].url = url;
        r.firmware[0].size = catalogueSize;
        break;
      case kItemUserManual:
        results_->manualFound = 1;
        results_->manualChecked = 1;
        results_->manualSelected = 1;
        r.manuals[0].url = url;
        r.manuals[0].size = catalogueSize;
        break;
      default:
        r.converter.available = 1;
        flags_->converterSelected = true;
        r.converter.url = url;
        r.converter.size = catalogueSize;
        break;
    }
    results_->itemStates[static_cast<std::size_t>(item)] = ui::kStatusSelected;
    install_->runningDownloads = 1;

    DownloadHooks hooks;
    hooks.setState = [this](int s) {
      std::lock_guard<std::mutex> lock(mu_);
      shown_.push_back(s);
      shownCv_.notify_all();
    };
    // The package check stands in for the firmware part: it finds the
    // whole package and calls it usable.
    hooks.unpackAndCheck = [this] {
      ++checks_;
      platform::FileInfo info;
      if (platform_->fs.getInfo(install_->packageFile, &info) == platform::kOk) packageSizeSeen_ = info.size;
      return ui::kStatusDownloaded;
    };
    hooks.processWithUpdates = [this] { ++installStages_; };
    hooks.chosenManual = [] { return 0; };
    downloads_ = std::make_unique<Downloads>(*platform_, *client_, *settings_, *names_, *state_, *results_, *flags_,
                                             *install_, kKey, hooks);
  }

  std::vector<int> shown() {
    std::lock_guard<std::mutex> lock(mu_);
    return shown_;
  }
  bool waitShown(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return shownCv_.wait_for(lock, limit, [this] { return !shown_.empty(); });
  }

  bool selectionKept(int item) {
    switch (item) {
      case kItemApplication: return results_->applicationAvailable != 0;
      case kItemFirmware: return results_->firmwareSelected != 0;
      case kItemUserManual: return results_->manualSelected != 0 || results_->manualChecked != 0;
      default: return flags_->converterSelected.load();
    }
  }
  // What a finished download leaves behind.
  std::string keptFile(int item) {
    switch (item) {
      case kItemApplication: return scratch_ + "/app/KelvaUpdater.tmp";
      case kItemUserManual: return scratch_ + "/app/User Manual Dorvane.pdf";
      case kItemMediaConverter: return scratch_ + "/app/Media Converter (2.0).EXE";
      default: return std::string();  // the package is removed after its check
    }
  }
  // The item's completion event was set once and the starter got past its
  // wait for it.
  void expectSignalledOnce(int item) {
    const std::vector<std::string> lines = debug_.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [item](const std::string& l) { return startsWith(l, kSetLines[item]); }),
              1)
        << debug_.text();
    EXPECT_TRUE(debug_.has("UIDownload: in StartAllDownloads\n")) << debug_.text();
  }
  std::string fileNames(const std::vector<std::string>& files) {
    std::string out;
    for (const std::string& f : files) out += f + "\n";
    return out;
  }

  std::string base_;
  std::string scratch_;
  RecordingDebug debug_;
  std::unique_ptr<platform::testsupport::SandboxPlatform> sandbox_;
  std::unique_ptr<platform::Platform> platform_;
  std::unique_ptr<TempFileNames> names_;
  std::unique_ptr<HttpClient> client_;
  std::unique_ptr<SettingsStore> settings_;

  std::unique_ptr<UpdaterState> state_;
  std::unique_ptr<CatalogueResults> results_;
  std::unique_ptr<ui::UiFlags> flags_;
  std::unique_ptr<InstallState> install_;
  std::unique_ptr<Downloads> downloads_;

  std::mutex mu_;
  std::condition_variable shownCv_;
  std::vector<int> shown_;
  std::atomic<int> installStages_{0};
  std::atomic<int> checks_{0};
  std::atomic<std::uint64_t> packageSizeSeen_{0};
};

// A stalled answer ends in the receive timeout; shortened here so that the
// table does not wait the program's half minute per row.
#if defined(_WIN32)
namespace backend = platform::win32;
#else
namespace backend = platform::posix;
#endif
struct ShortTimeouts {
  ShortTimeouts() { backend::setHttpTimeoutsForTests(2000, 2000); }
  ~ShortTimeouts() { backend::setHttpTimeoutsForTests(0, 0); }
};

class ServerFaultPerItem : public DownloadsServerTest, public ::testing::WithParamInterface<int> {};

TEST_P(ServerFaultPerItem, FaultFailsTheItemLeavesNoFileAndTheStarterShowsTheErrorPage) {
  ShortTimeouts shortTimeouts;
  const int item = GetParam();
  const std::string n = "n=" + std::to_string(kBodyBytes);
  struct Fault {
    const char* name;
    std::string query;
  };
  const Fault faults[] = {
      {"status 404", n + "&status=404"},
      {"status 500", n + "&status=500"},
      {"cut after 40000 bytes", n + "&cut=40000"},
      {"cut before the body", n + "&cut=0"},
      {"stated length beyond the body", n + "&declare=150000"},
      {"dropped without an answer", n + "&drop=1"},
#if !defined(_WIN32)
      // (Wine's WinINet takes a chunked body cut short for a complete one.)
      {"chunked, cut", n + "&declare=none&cut=40000"},
#endif
      {"stalled after 40000 bytes", n + "&stall=40000"},
      {"stalled before the headers", n + "&stall=head"},
  };

  // First the rig itself: without a fault the item downloads whole and the
  // install stage follows.
  {
    SCOPED_TRACE(std::string(kItemNames[item]) + ", no fault");
    prepare(item, n, std::to_string(kBodyBytes));
    downloads_->StartAllDownloads();
    EXPECT_EQ(results_->itemStates[static_cast<std::size_t>(item)], ui::kStatusDownloaded) << debug_.text();
    EXPECT_EQ(installStages_, 1);
    EXPECT_TRUE(shown().empty());
    EXPECT_EQ(state_->errorCode, kErrorNone);
    EXPECT_TRUE(selectionKept(item));
    expectSignalledOnce(item);
    if (item == kItemFirmware) {
      EXPECT_EQ(checks_, 1);
      EXPECT_EQ(packageSizeSeen_, kBodyBytes);
      EXPECT_TRUE(filesBelow(scratch_).empty()) << fileNames(filesBelow(scratch_));
    } else {
      EXPECT_EQ(filesBelow(scratch_), std::vector<std::string>{normal(keptFile(item))});
      std::error_code ec;
      EXPECT_EQ(std::filesystem::file_size(keptFile(item), ec), kBodyBytes);
      std::filesystem::remove(keptFile(item), ec);
    }
  }

  for (const Fault& f : faults) {
    SCOPED_TRACE(std::string(kItemNames[item]) + ", " + f.name);
    prepare(item, f.query, std::to_string(kBodyBytes));
    downloads_->StartAllDownloads();

    EXPECT_EQ(results_->itemStates[static_cast<std::size_t>(item)], ui::kStatusFailed) << debug_.text();
    // Nothing half-written anywhere: not in the application folder, not in
    // the package work folder, not as a temporary file.
    EXPECT_TRUE(filesBelow(scratch_).empty()) << fileNames(filesBelow(scratch_));
    // A failed application stays offered; the others are no longer selected.
    EXPECT_EQ(selectionKept(item), item == kItemApplication);
    expectSignalledOnce(item);
    EXPECT_EQ(shown(), std::vector<int>{ui::kStateError});
    EXPECT_EQ(state_->errorCode, ui::kErrorDownloadFailed);
    EXPECT_EQ(installStages_, 0);
    EXPECT_EQ(checks_, 0);
  }
}

std::string itemTestName(const ::testing::TestParamInfo<int>& info) {
  static const char* const kNames[] = {"Application", "Firmware", "UserManual", "MediaConverter"};
  return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Items, ServerFaultPerItem,
                         ::testing::Values(static_cast<int>(kItemApplication), static_cast<int>(kItemFirmware),
                                           static_cast<int>(kItemUserManual),
                                           static_cast<int>(kItemMediaConverter)),
                         itemTestName);

TEST_F(DownloadsServerTest, CancelWhileASlowServerSendsEndsTheTransferAndLeavesNoFile) {
  // 1 MiB in 16 KiB blocks, 100 ms apart: more than six seconds if nothing
  // stopped it.
  constexpr std::size_t kSlowBytes = 1u << 20;
  struct Case {
    int item;
    void (Downloads::*cancel)();
    const char* progressText;
  };
  const Case cases[] = {
      {kItemFirmware, &Downloads::CancelFirmwareDownload, "Downloading firmware package, sofar="},
      {kItemUserManual, &Downloads::CancelUserManualDownload, "Downloading User Manual, sofar="},
      {kItemMediaConverter, &Downloads::CancelSMCDownload, "Downloading Media Converter, sofar="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kItemNames[c.item]);
    prepare(c.item, "n=" + std::to_string(kSlowBytes) + "&chunk_delay_ms=100", std::to_string(kSlowBytes));
    const std::string blockLine = std::string(c.progressText) + "          16384.00,";
    const std::string lastLine = std::string(c.progressText) + "        1048576.00,";
    auto contains = [](const std::string& text) {
      return [text](const std::string& l) { return l.find(text) != std::string::npos; };
    };
    ASSERT_TRUE(downloads_->startAllDownloadsThread());
    // The user clicks the cancel link once the first block has arrived.
    ASSERT_TRUE(debug_.waitFor(contains(blockLine), std::chrono::seconds(60))) << debug_.text();
    EXPECT_FALSE(debug_.has("UIDownload: in StartAllDownloads\n"));
    (downloads_.get()->*c.cancel)();
    // With the only item cancelled the starter goes back to the update list.
    ASSERT_TRUE(waitShown(std::chrono::seconds(60))) << debug_.text();
    EXPECT_EQ(shown(), std::vector<int>{ui::kStateList});
    downloads_->stop(60000);
    EXPECT_FALSE(downloads_->abandoned());

    EXPECT_EQ(results_->itemStates[static_cast<std::size_t>(c.item)], ui::kStatusCancelled) << debug_.text();
    EXPECT_FALSE(selectionKept(c.item));
    EXPECT_EQ(install_->runningDownloads, 0);
    expectSignalledOnce(c.item);
    EXPECT_EQ(state_->errorCode, kErrorNone);
    EXPECT_EQ(installStages_, 0);
    EXPECT_EQ(checks_, 0);
    // The transfer stopped early, and what it had written is gone.
    EXPECT_FALSE(debug_.any(contains(lastLine))) << debug_.text();
    EXPECT_TRUE(filesBelow(scratch_).empty()) << fileNames(filesBelow(scratch_));
  }
}

}  // namespace
}  // namespace kelva::install
