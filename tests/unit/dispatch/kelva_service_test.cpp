// The dispatcher on the fakes: its settings, the enumeration look-up, the
// change wait, the watch loop pass by pass, the quit request with every
// answer, the handover, and the set-up of WinMain. The updater's side of the
// link is played by the updater's own LinkListener where an answer is
// needed, so both ends of the protocol meet here.
#include "dispatch/kelva_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <optional>
#include <ostream>
#include <memory>
#include <mutex>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "common/settings/device_enum.h"
#include "common/settings/settings_store.h"
#include "platform/fake/fake_platform.h"
#include "updater/shell/link_listener.h"

namespace kelva {
namespace {

using platform::RegRoot;

constexpr char kFolder[] = "C:\\Program Files\\Dorvane\\Kelva Updater";
constexpr char kProgram[] = "C:\\Program Files\\Dorvane\\Kelva Updater\\KelvaUpdater.exe";
constexpr char kNewProgram[] = "C:\\Program Files\\Dorvane\\Kelva Updater\\KelvaUpdater.tmp";
constexpr char kStaging[] = "C:\\Program Files\\Dorvane\\Kelva Updater\\KelvaUpdater.new";
constexpr char kPrevious[] = "C:\\Program Files\\Dorvane\\Kelva Updater\\KelvaUpdater.old";
constexpr char kCommandLine[] = "\"C:\\Program Files\\Dorvane\\Kelva Updater\\KelvaUpdater.exe\" -kelvastart";
constexpr char kMscPlayer[] = "USBSTOR\\DISK&VEN_DORVANE&PROD_KELVA_P520&REV_1.00\\0123456789&0";
constexpr char kMtpPlayer[] = "USB\\VID_4B45&PID_7210\\KLV0001234";

void setString(platform::RegistryKey& key, const std::string& name, const std::string& value) {
  ASSERT_EQ(key.setValue(name, platform::kRegSz, value.c_str(), value.size() + 1), platform::kOk);
}

void setDword(platform::RegistryKey& key, const std::string& name, std::uint32_t value) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  ASSERT_EQ(key.setValue(name, platform::kRegDword, bytes, 4), platform::kOk);
}

// The gtest name of a table row: its name, with each run of other characters
// than letters and digits as one "_".
template <typename Row>
std::string rowName(const testing::TestParamInfo<Row>& info) {
  std::string out;
  for (const char* p = info.param.name; *p != '\0'; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p))) {
      out += *p;
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  if (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// The updater's side, as the updater runs it: a LinkListener on its own
// handles, whose exit request ends the fake updater process.
class PlayedUpdater : public LinkListener::Owner {
 public:
  PlayedUpdater(platform::fake::FakePlatform& fake, int activity, std::size_t processIndex)
      : fake_(fake), activity_(activity), processIndex_(processIndex) {
    memory_ = fake.sharedMemory.open(link::kSharedMemoryName, link::kSharedMemorySize, nullptr);
    EXPECT_TRUE(memory_ != nullptr);
    EXPECT_TRUE(events_.create(fake.sync));
    listener_ = std::make_shared<LinkListener>(fake.clock, fake.debug, memory_, events_, *this);
    thread_ = std::thread([this] { listener_->run(); });
  }
  ~PlayedUpdater() override {
    listener_->stop();
    thread_.join();
  }
  std::atomic<int>& activityCode() override { return activity_; }
  // The listener asks for the exit after its answer and its pause, on its
  // own thread: the dispatcher may have read the answer and moved on by then.
  bool quitsSoon() {
    for (int i = 0; i < 2000 && !quitRequested_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return quitRequested_;
  }
  void requestExit() override {
    quitRequested_ = true;
    fake_.processes.exit(processIndex_, 18);
  }
  std::atomic<bool> quitRequested_{false};

 private:
  platform::fake::FakePlatform& fake_;
  std::atomic<int> activity_;
  std::size_t processIndex_;
  std::shared_ptr<platform::SharedMemory> memory_;
  link::LinkEvents events_;
  std::shared_ptr<LinkListener> listener_;
  std::thread thread_;
};

class DispatchTest : public testing::Test {
 public:
  DispatchTest() : service(fake.platform(), build) {
    std::unique_ptr<platform::RegistryKey> key;
    EXPECT_EQ(fake.registry.createKey(RegRoot::LocalMachine, settings::kSettingsKey, &key, nullptr), platform::kOk);
    setString(*key, settings::kUpdaterPath, kFolder);
    setString(*key, settings::kUpdaterApp, "KelvaUpdater.exe");
    EXPECT_EQ(fake.registry.createKey(RegRoot::LocalMachine, enumkeys::kDiskEnum, &key, nullptr), platform::kOk);
    EXPECT_EQ(fake.registry.createKey(RegRoot::LocalMachine, enumkeys::kWpdUsbEnum, &key, nullptr), platform::kOk);
    fake.fs.addFile(kProgram, "old program");
  }

  // Set-up as WinMain makes it, without the threads; with `arm`, the first
  // change of the enumeration has happened, so every wait returns at once.
  void prepare(bool arm = true) {
    ASSERT_EQ(service.GetApplicationPathFromReg(), dispatch::kPathFound);
    ASSERT_EQ(service.createLinkObjects(), -1);
    if (!arm) return;
    std::atomic<bool> woken{false};
    std::thread first([&] {
      service.WaitForKelvaDevice();
      woken = true;
    });
    for (int i = 0; i < 15000 && !woken; ++i) {
      touchEnumeration();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    first.join();
    traceSince();
  }

  void touchEnumeration() {
    std::unique_ptr<platform::RegistryKey> key;
    ASSERT_EQ(fake.registry.openKey(RegRoot::LocalMachine, enumkeys::kDiskEnum, platform::RegAccess::Write, &key),
              platform::kOk);
    setString(*key, "Touched", std::to_string(++touches_));
  }

  void plug(const char* enumKey, const std::string& instancePath) {
    std::unique_ptr<platform::RegistryKey> key;
    ASSERT_EQ(fake.registry.openKey(RegRoot::LocalMachine, enumKey, platform::RegAccess::Write, &key), platform::kOk);
    setDword(*key, "Count", 1);
    setString(*key, "0", instancePath);
  }
  void unplug(const char* enumKey) {
    std::unique_ptr<platform::RegistryKey> key;
    ASSERT_EQ(fake.registry.openKey(RegRoot::LocalMachine, enumKey, platform::RegAccess::Write, &key), platform::kOk);
    setDword(*key, "Count", 0);
    key->deleteValue("0");
  }

  std::int32_t linkValue() { return fake.sharedMemory.peek32(link::kSharedMemoryName, 0).value_or(-1); }

  // The dispatcher's trace lines since the last call, newest last.
  std::vector<std::string> traceSince() {
    std::vector<std::string> all = fake.debug.lines();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    std::vector<std::string> mine;
    for (const std::string& l : out) {
      if (l.rfind("KelvaDispatch", 0) == 0 || l.rfind("KelvaSvr", 0) == 0) mine.push_back(l);
    }
    return mine;
  }

  platform::fake::FakePlatform fake;
  BuildSettings build = BuildSettings::defaults();
  CKelvaService service;
  std::unique_ptr<platform::File> held;  // a file a test keeps open

 private:
  std::size_t seen_ = 0;
  int touches_ = 0;
};

TEST_F(DispatchTest, TheUpdaterLocationFromTheSettings) {
  struct Case {
    const char* name;
    bool key;
    const char* path;  // nullptr: value missing
    int result;
    bool traced;
  };
  const Case cases[] = {
      {"settings key missing", false, nullptr, dispatch::kSettingsKeyUnavailable, false},
      {"UPDATERPATH missing", true, nullptr, dispatch::kPathMissing, true},
      {"UPDATERPATH empty", true, "", dispatch::kPathMissing, true},
      {"UPDATERPATH one blank", true, " ", dispatch::kPathMissing, true},
      {"UPDATERPATH set", true, kFolder, dispatch::kPathFound, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fake::FakePlatform f;
    if (c.key) {
      std::unique_ptr<platform::RegistryKey> key;
      ASSERT_EQ(f.registry.createKey(RegRoot::LocalMachine, settings::kSettingsKey, &key, nullptr), platform::kOk);
      if (c.path != nullptr) setString(*key, settings::kUpdaterPath, c.path);
      setString(*key, settings::kUpdaterApp, "KelvaUpdater.exe");
    }
    CKelvaService s(f.platform(), build);
    EXPECT_EQ(s.GetApplicationPathFromReg(), c.result);
    EXPECT_EQ(f.debug.contains("KelvaDispatch - GetApplicationPathFromReg: Could not find Application Path in "
                               "registry.\n"),
              c.traced);
    if (c.result == dispatch::kPathFound) {
      EXPECT_EQ(s.updaterPath(), kProgram);
      EXPECT_EQ(s.newProgramPath(), kNewProgram);
      EXPECT_EQ(s.commandLine(), kCommandLine);  // the switch in lower case
    }
  }
}

TEST_F(DispatchTest, FindKelvaTypeReadsBothEnumerations) {
  struct Case {
    const char* name;
    std::vector<std::string> disk;  // instance paths "0", "1", ...
    std::uint32_t diskCount;
    std::vector<std::string> mtp;
    int result;
  };
  const Case cases[] = {
      {"nothing plugged", {}, 0, {}, dispatch::kNoPlayer},
      {"mass-storage player", {kMscPlayer}, 1, {}, dispatch::kMscPlayer},
      {"lower-case path", {"usbstor\\disk&ven_dorvane&prod_kelva_p520\\1"}, 1, {}, dispatch::kMscPlayer},
      {"second of two disks", {"USBSTOR\\DISK&VEN_OTHER&PROD_STICK\\1", kMscPlayer}, 2, {}, dispatch::kMscPlayer},
      {"prefix at position 0 does not count", {"DISK&VEN_DORVANE&PROD_KELVA_P520\\1"}, 1, {}, dispatch::kNoPlayer},
      {"Count 0 hides the value", {kMscPlayer}, 0, {}, dispatch::kNoPlayer},
      {"only the low byte of Count", {"x", kMscPlayer}, 0x101, {}, dispatch::kNoPlayer},
      {"low byte 2 of 0x102", {"x", kMscPlayer}, 0x102, {}, dispatch::kMscPlayer},
      {"MTP player", {}, 0, {kMtpPlayer}, dispatch::kMtpPlayer},
      {"MTP: any product of the vendor", {}, 0, {"USB\\VID_4B45&PID_0001\\1"}, dispatch::kMtpPlayer},
      {"MTP: another vendor", {}, 0, {"USB\\VID_1234&PID_7210\\1"}, dispatch::kNoPlayer},
      {"both: mass storage wins", {kMscPlayer}, 1, {kMtpPlayer}, dispatch::kMscPlayer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fake::FakePlatform f;
    std::unique_ptr<platform::RegistryKey> key;
    ASSERT_EQ(f.registry.createKey(RegRoot::LocalMachine, enumkeys::kDiskEnum, &key, nullptr), platform::kOk);
    setDword(*key, "Count", c.diskCount);
    for (std::size_t i = 0; i < c.disk.size(); ++i) setString(*key, std::to_string(i), c.disk[i]);
    ASSERT_EQ(f.registry.createKey(RegRoot::LocalMachine, enumkeys::kWpdUsbEnum, &key, nullptr), platform::kOk);
    setDword(*key, "Count", static_cast<std::uint32_t>(c.mtp.size()));
    for (std::size_t i = 0; i < c.mtp.size(); ++i) setString(*key, std::to_string(i), c.mtp[i]);
    CKelvaService s(f.platform(), build);
    EXPECT_EQ(s.FindKelvaType(), c.result);
  }
}

TEST_F(DispatchTest, FindKelvaTypeWithoutItsKeys) {
  struct Case {
    const char* name;
    const char* missing;
    const char* trace;
  };
  const Case cases[] = {
      {"no disk key", enumkeys::kDiskEnum,
       "KelvaSvr-DriverUtility - FindKelvaType: Could not open registry key: "
       "System\\CurrentControlSet\\Services\\Disk\\Enum\n"},
      // The message spells the key with capitals.
      {"no MTP key", enumkeys::kWpdUsbEnum,
       "KelvaSvr-DriverUtility - FindKelvaType: Could not open registry key: "
       "System\\CurrentControlSet\\Services\\WpdUSB\\Enum\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fake::FakePlatform f;
    std::unique_ptr<platform::RegistryKey> key;
    ASSERT_EQ(f.registry.createKey(RegRoot::LocalMachine, enumkeys::kDiskEnum, &key, nullptr), platform::kOk);
    ASSERT_EQ(f.registry.createKey(RegRoot::LocalMachine, enumkeys::kWpdUsbEnum, &key, nullptr), platform::kOk);
    f.registry.failOpen(RegRoot::LocalMachine, c.missing, platform::kErrFileNotFound);
    CKelvaService s(f.platform(), build);
    EXPECT_EQ(s.FindKelvaType(), dispatch::kNoPlayer);
    EXPECT_TRUE(f.debug.contains(c.trace)) << f.debug.text();
  }
}

TEST_F(DispatchTest, TheChangeWaitStaysOpenAfterTheFirstChange) {
  prepare(false);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EXPECT_EQ(service.WaitForKelvaDevice(), 0);
    returned = true;
  });
  EXPECT_FALSE(returned);  // nothing changed yet
  // A change of the MTP key wakes it too. The waiter may not have asked for
  // the notification yet: the key is changed until it returns.
  for (int i = 0; i < 15000 && !returned; ++i) {
    plug(enumkeys::kWpdUsbEnum, kMtpPlayer);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  waiter.join();
  EXPECT_TRUE(fake.debug.contains("KelvaDispatch - WaitForKelvaDevice: Disk\\Enum registry Key changed\n"));
  // Never reset: every later wait returns at once, without a change.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(service.WaitForKelvaDevice(), 0);
}

TEST_F(DispatchTest, TheChangeWaitWithMissingKeys) {
  prepare(false);
  // Without the MTP key the disk key alone is watched.
  fake.registry.failOpen(RegRoot::LocalMachine, enumkeys::kWpdUsbEnum, platform::kErrFileNotFound);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EXPECT_EQ(service.WaitForKelvaDevice(), 0);
    returned = true;
  });
  for (int i = 0; i < 15000 && !returned; ++i) {
    plug(enumkeys::kDiskEnum, kMscPlayer);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  waiter.join();
  EXPECT_TRUE(fake.debug.contains("KelvaDispatch - WaitForKelvaDevice: Could not open registry key: "
                                  "System\\CurrentControlSet\\Services\\wpdusb\\Enum\n"));

}

// A PC that never had an MTP device has no "wpdusb" key at all; the first
// MTP player makes it, and that must wake the wait as any player does.
TEST_F(DispatchTest, TheFirstMtpPlayerEverWakesTheChangeWait) {
  struct Case {
    const char* left;  // the deepest key that exists before the player comes
  };
  for (const Case& c : {Case{enumkeys::kWpdUsbService}, Case{enumkeys::kServices}}) {
    SCOPED_TRACE(c.left);
    platform::fake::FakePlatform f;
    std::unique_ptr<platform::RegistryKey> key;
    ASSERT_EQ(f.registry.createKey(RegRoot::LocalMachine, settings::kSettingsKey, &key, nullptr), platform::kOk);
    setString(*key, settings::kUpdaterPath, kFolder);
    setString(*key, settings::kUpdaterApp, "KelvaUpdater.exe");
    ASSERT_EQ(f.registry.createKey(RegRoot::LocalMachine, enumkeys::kDiskEnum, &key, nullptr), platform::kOk);
    ASSERT_EQ(f.registry.createKey(RegRoot::LocalMachine, c.left, &key, nullptr), platform::kOk);
    f.fs.addFile(kProgram, "old program");
    CKelvaService s(f.platform(), build);
    ASSERT_EQ(s.GetApplicationPathFromReg(), dispatch::kPathFound);
    ASSERT_EQ(s.createLinkObjects(), -1);

    std::atomic<bool> returned{false};
    std::thread waiter([&] {
      EXPECT_EQ(s.WaitForKelvaDevice(), 0);
      returned = true;
    });
    // The player's driver makes the key and enumerates the player. The
    // waiter may not have asked for its notification yet: the new key is
    // changed until the wait returns (a watch of the key above sees those
    // changes too; nothing else is watched that could).
    ASSERT_EQ(f.registry.createKey(RegRoot::LocalMachine, enumkeys::kWpdUsbEnum, &key, nullptr), platform::kOk);
    setString(*key, "0", kMtpPlayer);
    for (int i = 0; i < 5000 && !returned; ++i) {
      setDword(*key, "Count", 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(returned) << "the making of the MTP key did not wake the wait";
    if (!returned) {
      // Let the waiter go so the test ends.
      std::unique_ptr<platform::RegistryKey> disk;
      ASSERT_EQ(f.registry.openKey(RegRoot::LocalMachine, enumkeys::kDiskEnum, platform::RegAccess::Write, &disk),
                platform::kOk);
      setDword(*disk, "Count", 0);
    }
    waiter.join();
    EXPECT_EQ(s.FindKelvaType(), dispatch::kMtpPlayer);
  }
}

TEST_F(DispatchTest, WithoutTheDiskKeyThereIsNothingToWaitOn) {
  prepare(false);
  fake.registry.failOpen(RegRoot::LocalMachine, enumkeys::kDiskEnum, platform::kErrAccessDenied);
  EXPECT_EQ(service.WaitForKelvaDevice(), static_cast<int>(platform::kErrAccessDenied));
  EXPECT_TRUE(fake.debug.contains("KelvaDispatch - WaitForKelvaDevice: Could not open registry key: "
                                  "System\\CurrentControlSet\\Services\\Disk\\Enum\n"));
}

// A player that appears while the disk key cannot be opened (its key made,
// its values written before the next pass registers) is no change to that
// registration: the wait must not hold out for one, or the player is missed
// for as long as it stays.
TEST_F(DispatchTest, APlayerWrittenWhileTheDiskKeyWasMissingIsLookedAt) {
  prepare(false);
  fake.registry.failOpen(RegRoot::LocalMachine, enumkeys::kDiskEnum, platform::kErrFileNotFound);
  EXPECT_EQ(service.WaitForKelvaDevice(), static_cast<int>(platform::kErrFileNotFound));
  EXPECT_EQ(service.FindKelvaType(), dispatch::kNoPlayer);
  fake.registry.failOpen(RegRoot::LocalMachine, enumkeys::kDiskEnum, platform::kOk);
  plug(enumkeys::kDiskEnum, kMscPlayer);

  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EXPECT_EQ(service.WaitForKelvaDevice(), 0);
    returned = true;
  });
  for (int i = 0; i < 2000 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool lookedAtOnce = returned;
  while (!returned) {  // release a wait that held out for a change
    touchEnumeration();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  waiter.join();
  EXPECT_TRUE(lookedAtOnce) << "the wait held out for a change after the player was written";
  EXPECT_EQ(service.FindKelvaType(), dispatch::kMscPlayer);
}

// Plug in, unplug, plug in again, pass by pass, with an idle updater that
// answers the quit request.
TEST_F(DispatchTest, APlayerComesAndGoes) {
  prepare();
  plug(enumkeys::kDiskEnum, kMscPlayer);
  service.RunPass();
  EXPECT_EQ(fake.processes.commandLines(), std::vector<std::string>{kCommandLine});
  EXPECT_TRUE(service.running());
  EXPECT_EQ(fake.clock.sleeps(), (std::vector<std::uint32_t>{1000, 1000, 1000}));
  EXPECT_EQ(traceSince(), (std::vector<std::string>{
                              "KelvaDispatch - WaitForKelvaDevice: Disk\\Enum registry Key changed\n",
                              "KelvaDispatch - Run: Device is present\n",
                              "KelvaDispatch - Run: Device was plugged in\n",
                              "KelvaDispatch - Run: LaunchUpdater succeeded\n",
                          }));

  // The player stays: nothing new.
  service.RunPass();
  EXPECT_EQ(fake.processes.started(), 1u);
  EXPECT_EQ(traceSince(), (std::vector<std::string>{
                              "KelvaDispatch - WaitForKelvaDevice: Disk\\Enum registry Key changed\n",
                              "KelvaDispatch - Run: Device is present\n",
                          }));

  {
    PlayedUpdater updater(fake, link::kActivityIdle, 0);
    unplug(enumkeys::kDiskEnum);
    service.RunPass();
    EXPECT_TRUE(updater.quitsSoon());
  }
  EXPECT_EQ(linkValue(), link::kValueQuitting);
  EXPECT_FALSE(service.running());
  EXPECT_FALSE(service.updaterKnown());
  for (int i = 0; i < 2000 && fake.processes.openHandles(0) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(fake.processes.openHandles(0), 0);  // released, the watcher's handle too
  EXPECT_FALSE(service.exited());
  // The updater ended 18 by itself; forcing it then fails.
  // Whether the updater was gone before the forced end is a race between
  // the two sides; either way exactly one terminate line is written.
  std::vector<std::string> lines = traceSince();
  int terminateLines = 0;
  for (auto it = lines.begin(); it != lines.end();) {
    if (it->find("TerminateUpdater: TerminateProcess ") != std::string::npos) {
      ++terminateLines;
      it = lines.erase(it);
    } else {
      ++it;
    }
  }
  EXPECT_EQ(terminateLines, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "KelvaDispatch - WaitForKelvaDevice: Disk\\Enum registry Key changed\n",
                       "KelvaDispatch - Run: Device is not present\n",
                       "KelvaDispatch - Run: Terminate Kelva Updater\n",
                   }));

  plug(enumkeys::kDiskEnum, kMscPlayer);
  service.RunPass();
  EXPECT_EQ(fake.processes.started(), 2u);
  EXPECT_TRUE(service.running());
}

struct DispatchQuitAnswerCase {
  const char* name;
  int activity;       // of the played updater; -1: no updater answers
  std::int32_t seen;  // link value after the wait
  bool running;       // afterwards
  bool known;         // the process is still known
  std::vector<std::uint32_t> sleeps;
  const char* trace;  // nullptr: none
};

const DispatchQuitAnswerCase kDispatchQuitAnswerCases[] = {
    {"busy: a firmware program runs", link::kActivityFirmwareProgram, link::kValueBusy, true, true, {2000},
     "KelvaDispatch - TerminateUpdater: InterProcessMessage = INPROCESS\n"},
    {"no answer within a second", -1, link::kValueRequest, true, true, {2000},
     "KelvaDispatch - TerminateUpdater: InterProcessMessage = QUIT\n"},
};

class DispatchQuitAnswer : public DispatchTest, public testing::WithParamInterface<DispatchQuitAnswerCase> {};

TEST_P(DispatchQuitAnswer, TheQuitRequestAndItsAnswers) {
  const DispatchQuitAnswerCase& c = GetParam();
  prepare();
  ASSERT_EQ(service.LaunchUpdater(), 0);
  std::unique_ptr<PlayedUpdater> updater;
  if (c.activity >= 0) updater = std::make_unique<PlayedUpdater>(fake, c.activity, 0);
  service.TerminateUpdater();
  EXPECT_EQ(linkValue(), c.seen);
  EXPECT_EQ(service.running(), c.running);
  EXPECT_EQ(service.updaterKnown(), c.known);
  EXPECT_EQ(fake.clock.sleeps(), c.sleeps);
  EXPECT_TRUE(fake.debug.contains(c.trace)) << fake.debug.text();
  EXPECT_TRUE(fake.processes.running(0));
  // Asked again on the next pass while the player is away.
  fake.debug.clear();
  service.RunPass();
  EXPECT_TRUE(fake.debug.contains(c.trace));
  EXPECT_TRUE(service.running());
  EXPECT_EQ(fake.processes.started(), 1u);
  updater.reset();
  fake.processes.exit(0, 0);
}

INSTANTIATE_TEST_SUITE_P(, DispatchQuitAnswer, testing::ValuesIn(kDispatchQuitAnswerCases),
                         rowName<DispatchQuitAnswerCase>);

// The updater ends while the quit request is open (running cleared): the
// dispatcher forgets it instead of asking a dead process on every pass, and
// a player plugged in again gets a new updater.
struct DispatchEndDuringRequestCase {
  const char* name;
  bool takesTheRequest;  // ends as it takes the request, without answering
  int activity;          // otherwise: a played updater that answers (-1: none)
  const char* trace;
};

const DispatchEndDuringRequestCase kDispatchEndDuringRequestCases[] = {
    {"takes the request and ends without an answer", true, -1,
     "KelvaDispatch - TerminateUpdater: InterProcessMessage = QUIT\n"},
    {"no answer, ends during the pause", false, -1, "KelvaDispatch - TerminateUpdater: InterProcessMessage = QUIT\n"},
    {"busy, ends during the pause", false, link::kActivityFirmwareProgram,
     "KelvaDispatch - TerminateUpdater: InterProcessMessage = INPROCESS\n"},
};

class DispatchEndDuringRequest : public DispatchTest,
                                 public testing::WithParamInterface<DispatchEndDuringRequestCase> {};

TEST_P(DispatchEndDuringRequest, AnUpdaterEndingWhileARequestIsOpenIsForgotten) {
  const DispatchEndDuringRequestCase& c = GetParam();
  prepare();
  plug(enumkeys::kDiskEnum, kMscPlayer);
  service.RunPass();
  ASSERT_EQ(fake.processes.started(), 1u);
  unplug(enumkeys::kDiskEnum);

  std::thread vanish;
  std::unique_ptr<PlayedUpdater> updater;
  if (c.takesTheRequest) {
    vanish = std::thread([this] {
      auto exec = fake.sync.createNamedEvent(link::kExecEventName, false, false, nullptr);
      if (exec->wait(5000) == platform::WaitStatus::Signaled) fake.processes.exit(0, 0);
    });
  } else {
    if (c.activity >= 0) updater = std::make_unique<PlayedUpdater>(fake, c.activity, 0);
    // Ends during the pause after the answer (or its absence).
    fake.clock.onSleep = [this](std::uint32_t ms) {
      if (ms == dispatch::kRetryPauseMs) fake.processes.exit(0, 0);
    };
  }
  traceSince();
  service.RunPass();
  if (vanish.joinable()) vanish.join();
  fake.clock.onSleep = nullptr;
  updater.reset();
  EXPECT_TRUE(fake.debug.contains(c.trace)) << fake.debug.text();
  EXPECT_FALSE(service.running());
  EXPECT_FALSE(service.updaterKnown());
  // The watcher lets go too, and it was no updater that ended by itself.
  for (int i = 0; i < 6000 && fake.processes.openHandles(0) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(fake.processes.openHandles(0), 0);
  EXPECT_FALSE(service.exited());

  // The next pass asks nobody.
  traceSince();
  service.RunPass();
  EXPECT_EQ(traceSince(), (std::vector<std::string>{
                                "KelvaDispatch - WaitForKelvaDevice: Disk\\Enum registry Key changed\n",
                                "KelvaDispatch - Run: Device is not present\n",
                            }));
  // Plugged in again: a new updater.
  plug(enumkeys::kDiskEnum, kMscPlayer);
  service.RunPass();
  EXPECT_EQ(fake.processes.started(), 2u);
  EXPECT_TRUE(service.running());
  fake.processes.exit(1, 0);
}

INSTANTIATE_TEST_SUITE_P(, DispatchEndDuringRequest, testing::ValuesIn(kDispatchEndDuringRequestCases),
                         rowName<DispatchEndDuringRequestCase>);

// A request nobody took stays in the auto-reset Exec; the next launch clears
// it, so the next updater's listener does not answer "quitting" at once.
TEST_F(DispatchTest, AQuitRequestNobodyTookDoesNotReachTheNextUpdater) {
  prepare();
  plug(enumkeys::kDiskEnum, kMscPlayer);
  service.RunPass();
  ASSERT_EQ(fake.processes.started(), 1u);
  unplug(enumkeys::kDiskEnum);
  service.RunPass();  // nobody answers: the request stays pending
  ASSERT_TRUE(fake.debug.contains("KelvaDispatch - TerminateUpdater: InterProcessMessage = QUIT\n"));
  fake.processes.exit(0, 0);  // the hung updater ends after all
  for (int i = 0; i < 1000 && service.updaterKnown(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(service.updaterKnown());
  service.RunPass();  // the player is away: the exited flag goes
  ASSERT_FALSE(service.exited());

  plug(enumkeys::kDiskEnum, kMscPlayer);
  service.RunPass();
  ASSERT_EQ(fake.processes.started(), 2u);
  auto exec = fake.sync.createNamedEvent(link::kExecEventName, false, false, nullptr);
  EXPECT_EQ(exec->wait(0), platform::WaitStatus::Timeout) << "the old request is still pending";

  // The new updater answers the next real request.
  {
    PlayedUpdater updater(fake, link::kActivityIdle, 1);
    unplug(enumkeys::kDiskEnum);
    service.RunPass();
    EXPECT_TRUE(updater.quitsSoon());
  }
  EXPECT_EQ(linkValue(), link::kValueQuitting);
  EXPECT_FALSE(service.updaterKnown());
}

// An answer that comes after the dispatcher gave up on its request leaves
// Done set; the next request must wait for its own answer, not take that one.
TEST_F(DispatchTest, ALateAnswerDoesNotPassForTheNextOne) {
  prepare();
  ASSERT_EQ(service.LaunchUpdater(), 0);
  // Set whenever the dispatcher pauses after a request that got no answer.
  std::unique_ptr<platform::Event> paused = fake.sync.createEvent(false, false);
  std::unique_ptr<platform::Event> lateAnswerGiven = fake.sync.createEvent(false, false);
  fake.clock.onSleep = [&paused](std::uint32_t ms) {
    if (ms == dispatch::kRetryPauseMs) paused->set();
  };
  std::thread updater([&] {
    auto exec = fake.sync.createNamedEvent(link::kExecEventName, false, false, nullptr);
    auto done = fake.sync.createNamedEvent(link::kDoneEventName, false, false, nullptr);
    // First request: answered busy only once the dispatcher has given up.
    if (exec->wait(5000) != platform::WaitStatus::Signaled) return;
    if (paused->wait(5000) != platform::WaitStatus::Signaled) return;
    fake.sharedMemory.poke32(link::kSharedMemoryName, 0, link::kValueBusy);
    done->set();
    lateAnswerGiven->set();
    // Second request: "quitting" a little later, but well within the
    // dispatcher's wait, unless it has already stopped waiting (and paused).
    if (exec->wait(5000) != platform::WaitStatus::Signaled) return;
    paused->wait(300);
    fake.sharedMemory.poke32(link::kSharedMemoryName, 0, link::kValueQuitting);
    done->set();
  });
  service.TerminateUpdater();
  EXPECT_TRUE(fake.debug.contains("KelvaDispatch - TerminateUpdater: InterProcessMessage = QUIT\n"));
  ASSERT_EQ(lateAnswerGiven->wait(5000), platform::WaitStatus::Signaled);
  fake.debug.clear();

  service.TerminateUpdater();
  updater.join();
  fake.clock.onSleep = nullptr;
  EXPECT_FALSE(fake.debug.contains("InterProcessMessage")) << fake.debug.text();
  EXPECT_TRUE(fake.debug.contains("KelvaDispatch - TerminateUpdater: TerminateProcess suceeded\n"));
  EXPECT_FALSE(service.updaterKnown());
  EXPECT_FALSE(service.running());
}

struct DispatchQuittingAnswerCase {
  const char* name;
  bool queryFails;
  bool alreadyEnded;
  std::vector<std::uint32_t> sleeps;
  const char* trace;  // nullptr: neither terminate line
  std::optional<std::uint32_t> terminatedWith;
};

const DispatchQuittingAnswerCase kDispatchQuittingAnswerCases[] = {
    {"still running: ended with its main thread's code", false, false, {1000},
     "KelvaDispatch - TerminateUpdater: TerminateProcess suceeded\n", platform::kStillActive},
    {"gone by itself before the force", false, true, {1000},
     "KelvaDispatch - TerminateUpdater: TerminateProcess FAILED\n", std::nullopt},
    {"exit code query fails: no force, still forgotten", true, false, {}, nullptr, std::nullopt},
};

class DispatchQuittingAnswer : public DispatchTest, public testing::WithParamInterface<DispatchQuittingAnswerCase> {};

TEST_P(DispatchQuittingAnswer, TheQuittingAnswerEndsTheProcessByForce) {
  const DispatchQuittingAnswerCase& c = GetParam();
  prepare();
  ASSERT_EQ(service.LaunchUpdater(), 0);
  if (c.queryFails) fake.processes.failQueries(0, true);
  // The updater's exit path ends it while the dispatcher waits to force it.
  if (c.alreadyEnded) {
    fake.clock.onSleep = [this](std::uint32_t ms) {
      if (ms == 1000) fake.processes.exit(0, 18);
    };
  }
  // An updater that answers 4.
  std::thread answer([this] {
    auto exec = fake.sync.createNamedEvent(link::kExecEventName, false, false, nullptr);
    auto done = fake.sync.createNamedEvent(link::kDoneEventName, false, false, nullptr);
    if (exec->wait(5000) != platform::WaitStatus::Signaled) return;
    fake.sharedMemory.poke32(link::kSharedMemoryName, 0, link::kValueQuitting);
    done->set();
  });
  // The request waits in Exec (the dispatcher holds it) until the thread
  // takes it.
  service.TerminateUpdater();
  answer.join();
  EXPECT_EQ(fake.clock.sleeps(), c.sleeps);
  if (c.trace != nullptr) {
    EXPECT_TRUE(fake.debug.contains(c.trace)) << fake.debug.text();
  } else {
    EXPECT_FALSE(fake.debug.contains("TerminateProcess"));
  }
  EXPECT_EQ(fake.processes.terminatedWith(0), c.terminatedWith);
  EXPECT_FALSE(service.running());
  EXPECT_FALSE(service.updaterKnown());
  EXPECT_FALSE(service.exited());  // asked to quit: not an updater that ended by itself
  // The watcher lets go of its handle when the process is gone, and leaves
  // the flags alone.
  fake.processes.exit(0, 0);
  for (int i = 0; i < 2000 && fake.processes.openHandles(0) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(fake.processes.openHandles(0), 0);
  EXPECT_FALSE(service.exited());
  fake.clock.onSleep = nullptr;
}

INSTANTIATE_TEST_SUITE_P(, DispatchQuittingAnswer, testing::ValuesIn(kDispatchQuittingAnswerCases),
                         rowName<DispatchQuittingAnswerCase>);

TEST_F(DispatchTest, AnyOtherLinkValueLeavesTheUpdaterAlone) {
  prepare();
  ASSERT_EQ(service.LaunchUpdater(), 0);
  std::thread answer([this] {
    auto exec = fake.sync.createNamedEvent(link::kExecEventName, false, false, nullptr);
    auto done = fake.sync.createNamedEvent(link::kDoneEventName, false, false, nullptr);
    if (exec->wait(5000) != platform::WaitStatus::Signaled) return;
    fake.sharedMemory.poke32(link::kSharedMemoryName, 0, link::kValueHandedOver);
    done->set();
  });
  service.TerminateUpdater();
  answer.join();
  EXPECT_FALSE(service.running());
  EXPECT_TRUE(service.updaterKnown());
  EXPECT_TRUE(fake.clock.sleeps().empty());
  fake.processes.exit(0, 0);
}

TEST_F(DispatchTest, AnUpdaterThatEndsByItselfIsNotRestartedUntilReplugged) {
  prepare();
  plug(enumkeys::kDiskEnum, kMscPlayer);
  service.RunPass();
  ASSERT_EQ(fake.processes.started(), 1u);
  fake.processes.exit(0, 18);  // the user chose Exit in the tray
  for (int i = 0; i < 2000 && !service.exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(service.exited());
  EXPECT_FALSE(service.running());
  EXPECT_FALSE(service.updaterKnown());
  EXPECT_EQ(fake.processes.openHandles(0), 0);

  service.RunPass();
  service.RunPass();
  EXPECT_EQ(fake.processes.started(), 1u);  // the player stays: no new updater

  unplug(enumkeys::kDiskEnum);
  traceSince();
  service.RunPass();
  EXPECT_FALSE(service.exited());
  EXPECT_EQ(traceSince(), (std::vector<std::string>{
                              "KelvaDispatch - WaitForKelvaDevice: Disk\\Enum registry Key changed\n",
                              "KelvaDispatch - Run: Device is not present\n",
                              "KelvaDispatch - Run: Reset Exited Flag\n",
                          }));
  plug(enumkeys::kDiskEnum, kMscPlayer);
  service.RunPass();
  EXPECT_EQ(fake.processes.started(), 2u);
  fake.processes.exit(1, 0);
}

TEST_F(DispatchTest, AnUpdaterEndingAtOnceCountsAsEndedByItself) {
  // The watcher may see the end before the launch returns: the updater is
  // still taken as one that ended by itself, and the player must be
  // replugged before the next launch.
  prepare();
  fake.processes.exitAtStart(0);
  plug(enumkeys::kWpdUsbEnum, kMtpPlayer);
  service.RunPass();
  for (int i = 0; i < 2000 && !service.exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(service.exited());
  EXPECT_FALSE(service.running());
  EXPECT_FALSE(service.updaterKnown());
  service.RunPass();
  EXPECT_EQ(fake.processes.started(), 1u);
}

struct DispatchLaunchBlockCase {
  const char* name;
  bool running, exited, handover;
  bool launched;
  bool pluggedTrace;
};

const DispatchLaunchBlockCase kDispatchLaunchBlockCases[] = {
    {"nothing", false, false, false, true, true},
    {"a handover is under way", false, false, true, false, true},
    {"the updater ended by itself", false, true, false, false, false},
    {"an updater runs", true, false, false, false, false},
};

class DispatchLaunchBlock : public DispatchTest, public testing::WithParamInterface<DispatchLaunchBlockCase> {};

TEST_P(DispatchLaunchBlock, WhatBlocksALaunch) {
  const DispatchLaunchBlockCase& c = GetParam();
  prepare();
  plug(enumkeys::kDiskEnum, kMscPlayer);
  service.setFlags(c.running, c.exited, c.handover);
  service.RunPass();
  EXPECT_EQ(fake.processes.started(), c.launched ? 1u : 0u);
  EXPECT_EQ(fake.debug.contains("Run: Device was plugged in\n"), c.pluggedTrace);
  if (c.launched) fake.processes.exit(0, 0);
}

INSTANTIATE_TEST_SUITE_P(, DispatchLaunchBlock, testing::ValuesIn(kDispatchLaunchBlockCases),
                         rowName<DispatchLaunchBlockCase>);

TEST_F(DispatchTest, AFailedLaunchIsTriedAgainOnTheNextPass) {
  prepare();
  plug(enumkeys::kDiskEnum, kMscPlayer);
  fake.processes.failStart(platform::kErrFileNotFound);
  service.RunPass();
  EXPECT_FALSE(service.running());
  EXPECT_EQ(traceSince(), (std::vector<std::string>{
                              "KelvaDispatch - WaitForKelvaDevice: Disk\\Enum registry Key changed\n",
                              "KelvaDispatch - Run: Device is present\n",
                              "KelvaDispatch - Run: Device was plugged in\n",
                              "KelvaDispatch - LaunchUpdater: CreateProcess FAILED\n",
                              "KelvaDispatch - Run: LaunchUpdater failed\n",
                          }));
  fake.processes.failStart(platform::kOk);
  service.RunPass();
  EXPECT_TRUE(service.running());
  EXPECT_EQ(fake.processes.started(), 1u);
  fake.processes.exit(0, 0);
}

TEST_F(DispatchTest, StopAsksARunningUpdaterOnly) {
  prepare();
  service.Stop();
  EXPECT_FALSE(fake.debug.contains("Stop: Terminate Kelva Updater"));
  ASSERT_EQ(service.LaunchUpdater(), 0);
  {
    PlayedUpdater updater(fake, link::kActivityIdle, 0);
    service.Stop();
  }
  EXPECT_TRUE(fake.debug.contains("KelvaDispatch - Stop: Terminate Kelva Updater\n"));
  EXPECT_FALSE(service.updaterKnown());
}

// The version resource of a program of the suite, as the fake hands it out
// for `path`; `product` is its product name.
void giveVersion(platform::fake::FakePlatform& fake, const std::string& path, const std::string& product) {
  platform::fake::FakeResources::VersionData data;
  data["\\"] = platform::fake::FakeResources::fixedInfo(1, 2, 0, 0);
  data["\\VarFileInfo\\Translation"] = platform::fake::FakeResources::translations({{0x0409, 0x04B0}});
  data["\\StringFileInfo\\040904B0\\ProductName"] = std::vector<std::uint8_t>(product.begin(), product.end());
  fake.resources.versions[path] = data;
}

// An updater runs for a plugged player and has left the new program; the
// updater the handover starts attaches as it starts (through the returned
// event, which must outlive the handover). Null when the player's updater
// did not start.
std::unique_ptr<platform::Event> readyForHandover(DispatchTest& t) {
  t.plug(enumkeys::kDiskEnum, kMscPlayer);
  t.service.RunPass();
  if (t.fake.processes.started() != 1u) return nullptr;
  t.fake.fs.addFile(kNewProgram, "new program");
  giveVersion(t.fake, kStaging, "Kelva Updater");
  std::unique_ptr<platform::Event> attached =
      t.fake.sync.createNamedEvent(link::kAttachedEventName, false, false, nullptr);
  platform::Event* event = attached.get();
  t.fake.processes.onStart = [event](std::size_t index, const std::string&) {
    if (index == 1) event->set();
  };
  return attached;
}

// The handover: the updater announces the new program; the dispatcher ends
// it, writes the new program beside the old, checks it, puts it in place,
// starts it, waits for it to attach and deletes the copy and the previous
// program.
TEST_F(DispatchTest, TheHandover) {
  prepare();
  const std::unique_ptr<platform::Event> attached = readyForHandover(*this);
  ASSERT_TRUE(attached);
  std::vector<std::uint32_t> before = fake.clock.sleeps();

  std::thread handover;
  {
    PlayedUpdater updater(fake, link::kActivityIdle, 0);
    // The install step's ready announcement, as the updater makes it.
    std::atomic<int>& activity = updater.activityCode();
    auto exec = fake.sync.createNamedEvent(link::kExecEventName, false, false, nullptr);
    ASSERT_TRUE(announceNewProgram(true, activity, exec.get(), fake.debug));
    handover = std::thread([this] { EXPECT_TRUE(service.HandoverPass()); });
    handover.join();
    EXPECT_TRUE(updater.quitsSoon());
  }
  EXPECT_EQ(linkValue(), link::kValueHandedOver);
  EXPECT_EQ(fake.fs.contents(kProgram), std::optional<std::string>("new program"));
  EXPECT_FALSE(fake.fs.exists(kNewProgram));
  EXPECT_FALSE(fake.fs.exists(kStaging));
  EXPECT_FALSE(fake.fs.exists(kPrevious));
  // The file that was put in place is the one whose signature was checked.
  EXPECT_EQ(fake.signatures.checkedPaths(), (std::vector<std::string>{kStaging}));
  EXPECT_EQ(fake.processes.commandLines(), (std::vector<std::string>{kCommandLine, kCommandLine}));
  EXPECT_TRUE(service.running());
  EXPECT_FALSE(service.handover());
  std::vector<std::uint32_t> sleeps = fake.clock.sleeps();
  sleeps.erase(sleeps.begin(), sleeps.begin() + static_cast<std::ptrdiff_t>(before.size()));
  std::sort(sleeps.begin(), sleeps.end());  // the two processes' waits interleave
  EXPECT_EQ(sleeps, (std::vector<std::uint32_t>{250, 500, 500, 1000}));  // listener, copy, force
  EXPECT_TRUE(fake.debug.contains("KelvaDispatch - ProcessIntercommunication: LaunchUpdater succeeded\n"));
  EXPECT_TRUE(fake.debug.contains("KelvaDispatch - ProcessIntercommunication: New updater attached\n"));
  EXPECT_TRUE(fake.debug.contains("SET ----- Exec "));
  EXPECT_TRUE(fake.debug.contains("SET ----- NewAppReady "));
  fake.processes.exit(1, 0);
}

// What the new program does once started.
enum class NewUpdater { Attaches, EndsAtOnce, NeverAttaches };

struct HandoverCase {
  const char* name;
  // Faults and changes to the world before the pass (the new program is in
  // the tmp, a program of the suite, signed).
  std::function<void(DispatchTest&)> setUp;
  NewUpdater started;
  const char* program;  // what the program's path holds afterwards
  std::int32_t value;   // the link value afterwards
  const char* trace;    // a line of the dispatcher's that says why
};

const HandoverCase kHandoverCases[] = {
    {"good program", nullptr, NewUpdater::Attaches, "new program", link::kValueHandedOver,
     "ProcessIntercommunication: New updater attached\n"},
    {"tmp missing", [](DispatchTest& t) { t.fake.fs.deleteFile(kNewProgram); }, NewUpdater::Attaches, "old program",
     link::kValueHandoverUndone, "New program refused, missing: C:\\Program Files\\Dorvane\\Kelva Updater\\KelvaUpdater.tmp\n"},
    {"short copy", [](DispatchTest& t) { t.fake.fs.shortRead(kNewProgram, 4); }, NewUpdater::Attaches, "old program",
     link::kValueHandoverUndone, "New program refused, incomplete: "},
    {"not a program", [](DispatchTest& t) { t.fake.resources.versions.clear(); }, NewUpdater::Attaches,
     "old program", link::kValueHandoverUndone, "New program refused, not a program of this suite: "},
    {"another product", [](DispatchTest& t) { giveVersion(t.fake, kStaging, "Kelva Dispatch Tool"); },
     NewUpdater::Attaches, "old program", link::kValueHandoverUndone,
     "New program refused, not a program of this suite: "},
    {"signature bad",
     [](DispatchTest& t) { t.fake.signatures.verdicts[kStaging] = platform::SignatureVerdict::BadSignature; },
     NewUpdater::Attaches, "old program", link::kValueHandoverUndone,
     "New program refused, file changed (bad signature): C:\\Program Files\\Dorvane\\Kelva Updater\\KelvaUpdater.new\n"},
    {"signature of another signer",
     [](DispatchTest& t) { t.fake.signatures.verdicts[kStaging] = platform::SignatureVerdict::WrongSigner; },
     NewUpdater::Attaches, "old program", link::kValueHandoverUndone, "New program refused, file changed (wrong signer): "},
    {"file changed",
     [](DispatchTest& t) { t.fake.signatures.verdicts[kStaging] = platform::SignatureVerdict::FileChanged; },
     NewUpdater::Attaches, "old program", link::kValueHandoverUndone, "New program refused, file changed: "},
    {"tmp cannot be opened", [](DispatchTest& t) { t.fake.fs.failOpen(kNewProgram, platform::kErrAccessDenied); },
     NewUpdater::Attaches, "old program", link::kValueHandoverUndone, "New program refused, copy failed, error=5: "},
    {"staging cannot be made", [](DispatchTest& t) { t.fake.fs.failOpen(kStaging, platform::kErrDiskFull); },
     NewUpdater::Attaches, "old program", link::kValueHandoverUndone, "New program refused, copy failed, error=112: "},
    {"disk full in the middle of the copy",
     [](DispatchTest& t) { t.fake.fs.failWriteAfter(kStaging, 5, platform::kErrDiskFull); }, NewUpdater::Attaches,
     "old program", link::kValueHandoverUndone, "New program refused, copy failed, error=112: "},
    {"flush fails", [](DispatchTest& t) { t.fake.fs.failFlush(kStaging, platform::kErrWriteFault); },
     NewUpdater::Attaches, "old program", link::kValueHandoverUndone, "New program refused, copy failed, error=29: "},
    {"close fails", [](DispatchTest& t) { t.fake.fs.failClose(kStaging, platform::kErrWriteFault); },
     NewUpdater::Attaches, "old program", link::kValueHandoverUndone, "New program refused, copy failed, error=29: "},
    {"previous cannot be kept", [](DispatchTest& t) { t.fake.fs.failOpen(kPrevious, platform::kErrDiskFull); },
     NewUpdater::Attaches, "old program", link::kValueHandoverUndone,
     "New program refused, the previous program cannot be kept, error=112: "},
    {"previous cannot be flushed", [](DispatchTest& t) { t.fake.fs.failFlush(kPrevious, platform::kErrWriteFault); },
     NewUpdater::Attaches, "old program", link::kValueHandoverUndone,
     "New program refused, the previous program cannot be kept, error=29: "},
    {"the replacement fails",
     [](DispatchTest& t) {
       // Someone holds the program open: it cannot be replaced.
       ASSERT_EQ(t.fake.fs.open(kProgram, platform::FileAccess::Read, platform::FileDisposition::OpenExisting,
                                platform::FileOptions{}, &t.held),
                 platform::kOk);
     },
     NewUpdater::Attaches, "old program", link::kValueHandoverUndone,
     "New program refused, it cannot replace the program, error=32: "},
    {"new updater ends at once", nullptr, NewUpdater::EndsAtOnce, "old program", link::kValueHandoverUndone,
     "New updater did not start (it ended without attaching): previous program put back\n"},
    {"new updater never attaches", nullptr, NewUpdater::NeverAttaches, "old program", link::kValueHandoverUndone,
     "New updater did not start (it did not attach in time): previous program put back\n"},
    {"new updater ends at once and the previous cannot be put back",
     [](DispatchTest& t) {
       // Held open once the new program is in place, before it is started.
       t.fake.clock.onSleep = [&t](std::uint32_t) {
         if (!t.held && t.fake.fs.contents(kProgram) == std::optional<std::string>("new program")) {
           t.fake.fs.open(kProgram, platform::FileAccess::Read, platform::FileDisposition::OpenExisting,
                          platform::FileOptions{}, &t.held);
         }
       };
     },
     NewUpdater::EndsAtOnce, "new program", link::kValueHandoverUndone,
     "The previous program cannot be put back, error=32\n"},
};

// A failing row is named, not dumped as bytes.
void PrintTo(const HandoverCase& c, std::ostream* os) { *os << c.name; }

class DispatchHandover : public DispatchTest, public testing::WithParamInterface<HandoverCase> {};

// Whatever goes wrong at whichever step, the program's path holds a complete
// program, nothing is left beside it, and an updater runs: the new one when
// it attached, else the previous one, told by the value 5 that the handover
// did not complete.
TEST_P(DispatchHandover, EveryStepLeavesACompleteProgram) {
  const HandoverCase& c = GetParam();
  prepare();
  ASSERT_EQ(service.LaunchUpdater(), 0);
  fake.fs.addFile(kNewProgram, "new program");
  giveVersion(fake, kStaging, "Kelva Updater");
  auto attached = fake.sync.createNamedEvent(link::kAttachedEventName, false, false, nullptr);
  fake.processes.onStart = [&](std::size_t index, const std::string&) {
    if (index != 1) return;
    if (c.started == NewUpdater::Attaches) attached->set();
    if (c.started == NewUpdater::EndsAtOnce) fake.processes.exit(1, 3);
  };
  if (c.setUp) c.setUp(*this);
  // Complete at every sleep of the dispatcher's (around the copy, while it
  // waits for the new updater).
  // The played updater's listener sleeps on the same clock, on its thread.
  std::mutex seenMu;
  std::vector<std::string> seen;
  fake.clock.onSleep = [&, inner = fake.clock.onSleep](std::uint32_t ms) {
    std::lock_guard<std::mutex> lock(seenMu);
    if (inner) inner(ms);
    seen.push_back(fake.fs.contents(kProgram).value_or("<none>"));
  };
  fake.sharedMemory.poke32(link::kSharedMemoryName, 0, link::kValueNewProgram);
  auto ready = fake.sync.createNamedEvent(link::kNewAppReadyEventName, false, false, nullptr);
  ready->set();
  {
    PlayedUpdater updater(fake, link::kActivityIdle, 0);
    EXPECT_TRUE(service.HandoverPass());
  }
  held.reset();

  EXPECT_EQ(fake.fs.contents(kProgram), std::optional<std::string>(c.program));
  for (const std::string& s : seen) EXPECT_TRUE(s == "old program" || s == "new program") << s;
  EXPECT_EQ(linkValue(), c.value);
  EXPECT_TRUE(fake.debug.contains(c.trace)) << fake.debug.text();
  EXPECT_FALSE(fake.fs.exists(kNewProgram));
  EXPECT_FALSE(fake.fs.exists(kStaging));
  EXPECT_FALSE(service.handover());
  EXPECT_TRUE(service.running());
  EXPECT_FALSE(service.exited());
  // The old one ended; then the new one, and after a failure the previous.
  const std::size_t starts = fake.processes.started();
  EXPECT_FALSE(fake.processes.running(0));
  if (c.value == link::kValueHandedOver) {
    EXPECT_EQ(starts, 2u);
    EXPECT_FALSE(fake.fs.exists(kPrevious));
  } else {
    const bool newOneStarted = fake.debug.contains("New updater did not start");
    EXPECT_EQ(starts, newOneStarted ? 3u : 2u);
    if (newOneStarted) {
      EXPECT_FALSE(fake.processes.running(1));
      if (c.started == NewUpdater::NeverAttaches) {
        EXPECT_EQ(fake.processes.terminatedWith(1), std::optional<std::uint32_t>(1u));
      }
    }
  }
  EXPECT_TRUE(fake.processes.running(starts - 1));
  EXPECT_EQ(fake.processes.commandLines().back(), kCommandLine);
  fake.processes.exit(starts - 1, 0);
}

INSTANTIATE_TEST_SUITE_P(, DispatchHandover, testing::ValuesIn(kHandoverCases), rowName<HandoverCase>);

// The old updater dies after its announcement, before the dispatcher takes it
// up, so its watcher counts it as one that ended by itself. The handover goes
// on, and the updater it starts is a running one like any other: the first
// pass without the player asks it to quit, instead of only clearing the flag
// left by the dead one.
TEST_F(DispatchTest, TheUpdaterOfAHandoverIsNotTakenForOneThatEnded) {
  prepare();
  const std::unique_ptr<platform::Event> attached = readyForHandover(*this);
  ASSERT_TRUE(attached);
  fake.sharedMemory.poke32(link::kSharedMemoryName, 0, link::kValueNewProgram);
  fake.processes.exit(0, 9);  // killed after announcing
  for (int i = 0; i < 2000 && !service.exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(service.exited());

  auto ready = fake.sync.createNamedEvent(link::kNewAppReadyEventName, false, false, nullptr);
  ready->set();
  EXPECT_TRUE(service.HandoverPass());
  EXPECT_EQ(fake.fs.contents(kProgram), std::optional<std::string>("new program"));
  ASSERT_EQ(fake.processes.started(), 2u);
  EXPECT_TRUE(fake.processes.running(1));
  EXPECT_TRUE(service.running());
  EXPECT_FALSE(service.exited());

  {
    PlayedUpdater updater(fake, link::kActivityIdle, 0);
    unplug(enumkeys::kDiskEnum);
    traceSince();
    service.RunPass();
    EXPECT_TRUE(updater.quitsSoon());
  }
  const std::vector<std::string> lines = traceSince();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "KelvaDispatch - Run: Terminate Kelva Updater\n"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "KelvaDispatch - Run: Reset Exited Flag\n"), 0);
  EXPECT_EQ(linkValue(), link::kValueQuitting);
  fake.processes.exit(1, 0);
}

// An updater that stays after the quit request (it did not answer) keeps
// running alone: nothing is replaced and no second updater starts.
TEST_F(DispatchTest, NoHandoverWhileTheOldUpdaterStays) {
  prepare();
  ASSERT_EQ(service.LaunchUpdater(), 0);
  fake.fs.addFile(kNewProgram, "new program");
  giveVersion(fake, kStaging, "Kelva Updater");
  fake.sharedMemory.poke32(link::kSharedMemoryName, 0, link::kValueNewProgram);
  auto ready = fake.sync.createNamedEvent(link::kNewAppReadyEventName, false, false, nullptr);
  ready->set();
  EXPECT_TRUE(service.HandoverPass());
  EXPECT_TRUE(fake.debug.contains("KelvaDispatch - ProcessIntercommunication: The updater did not end: no handover\n"));
  EXPECT_EQ(fake.fs.contents(kProgram), std::optional<std::string>("old program"));
  EXPECT_EQ(fake.processes.started(), 1u);
  EXPECT_TRUE(fake.processes.running(0));
  EXPECT_TRUE(service.running());  // asked again on the next pass without the player
  EXPECT_FALSE(service.handover());
  EXPECT_NE(linkValue(), link::kValueHandedOver);
  fake.processes.exit(0, 0);
}

// The dispatcher ended in the middle of a handover and starts again.
struct InterruptedHandoverCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> left;  // files beside the program
  bool programHeld;                                       // someone has the program open
  const char* program;
  const char* trace;  // nullptr: none
};

const InterruptedHandoverCase kInterruptedHandoverCases[] = {
    {"nothing left", {}, false, "old program", nullptr},
    {"cut during the copy", {{kStaging, "new pro"}}, false, "old program", nullptr},
    {"cut before the new updater attached", {{kPrevious, "old program"}}, false, "old program",
     "KelvaDispatch - WinMain: Interrupted handover: previous program put back\n"},
    {"cut before the new updater attached, the program in use", {{kPrevious, "old program"}}, true, "new program",
     "KelvaDispatch - WinMain: Interrupted handover: the previous program cannot be put back, error=32\n"},
};

void PrintTo(const InterruptedHandoverCase& c, std::ostream* os) { *os << c.name; }

class DispatchInterruptedHandover : public DispatchTest,
                                    public testing::WithParamInterface<InterruptedHandoverCase> {};

TEST_P(DispatchInterruptedHandover, WhatIsLeftIsTidiedAtStart) {
  const InterruptedHandoverCase& c = GetParam();
  ASSERT_EQ(service.GetApplicationPathFromReg(), dispatch::kPathFound);
  // The new program is in place once a previous one is kept.
  bool kept = false;
  for (const auto& [path, contents] : c.left) {
    fake.fs.addFile(path, contents);
    kept = kept || std::string(path) == kPrevious;
  }
  if (kept) fake.fs.addFile(kProgram, "new program");
  if (c.programHeld) {
    ASSERT_EQ(fake.fs.open(kProgram, platform::FileAccess::Read, platform::FileDisposition::OpenExisting,
                           platform::FileOptions{}, &held),
              platform::kOk);
  }
  service.recoverInterruptedHandover();
  held.reset();
  EXPECT_EQ(fake.fs.contents(kProgram), std::optional<std::string>(c.program));
  EXPECT_FALSE(fake.fs.exists(kStaging));
  EXPECT_EQ(fake.fs.exists(kPrevious), c.programHeld);
  if (c.trace != nullptr) {
    EXPECT_TRUE(fake.debug.contains(c.trace)) << fake.debug.text();
  } else {
    EXPECT_FALSE(fake.debug.contains("Interrupted handover")) << fake.debug.text();
  }
}

INSTANTIATE_TEST_SUITE_P(, DispatchInterruptedHandover, testing::ValuesIn(kInterruptedHandoverCases),
                         rowName<InterruptedHandoverCase>);

TEST_F(DispatchTest, NewAppReadyWithAnotherValueIsIgnored) {
  prepare();
  ASSERT_EQ(service.LaunchUpdater(), 0);
  fake.fs.addFile(kNewProgram, "new program");
  fake.sharedMemory.poke32(link::kSharedMemoryName, 0, link::kValueBusy);
  auto ready = fake.sync.createNamedEvent(link::kNewAppReadyEventName, false, false, nullptr);
  ready->set();
  EXPECT_TRUE(service.HandoverPass());
  EXPECT_EQ(fake.processes.started(), 1u);
  EXPECT_TRUE(fake.fs.exists(kNewProgram));
  EXPECT_EQ(linkValue(), link::kValueBusy);
  EXPECT_TRUE(service.running());
  fake.processes.exit(0, 0);
}

struct DispatchSetUpFailureCase {
  const char* name;
  std::function<void(platform::fake::FakePlatform&)> fault;
  int code;
  const char* trace;  // nullptr: none
};

const DispatchSetUpFailureCase kDispatchSetUpFailureCases[] = {
    {"no updater path",
     [](platform::fake::FakePlatform& f) {
       f.registry.failOpen(RegRoot::LocalMachine, settings::kSettingsKey, platform::kErrFileNotFound);
     },
     dispatch::kExitSetupFailed, nullptr},
    {"shared memory cannot be made",
     [](platform::fake::FakePlatform& f) { f.sharedMemory.failCreate(link::kSharedMemoryName, platform::kErrAccessDenied); },
     dispatch::kExitSetupFailed, "KelvaDispatch - WinMain: CreateFileMapping FAILED, error=5\n"},
    {"no window",
     [](platform::fake::FakePlatform& f) { f.windows.failCreate(platform::kErrNotEnoughMemory); },
     dispatch::kExitSetupFailed, "KelvaDispatch - WinMain: CreateWindow FAILED, error=8\n"},
};

class DispatchSetUpFailure : public DispatchTest, public testing::WithParamInterface<DispatchSetUpFailureCase> {};

TEST_P(DispatchSetUpFailure, SetUpFailures) {
  const DispatchSetUpFailureCase& c = GetParam();
  c.fault(fake);
  testing::internal::CaptureStdout();
  EXPECT_EQ(service.WinMain(), c.code);
  const std::string out = testing::internal::GetCapturedStdout();
  if (c.trace == nullptr) {
    EXPECT_EQ(out, "Failed to install Kelva service. Application not found.\n");
  } else {
    EXPECT_TRUE(fake.debug.contains(c.trace)) << fake.debug.text();
    EXPECT_EQ(out, "");
  }
  EXPECT_EQ(fake.processes.started(), 0u);
}

INSTANTIATE_TEST_SUITE_P(, DispatchSetUpFailure, testing::ValuesIn(kDispatchSetUpFailureCases),
                         rowName<DispatchSetUpFailureCase>);

TEST_F(DispatchTest, ASecondDispatcherLeavesTheFirstAlone) {
  bool existed = false;
  auto first = fake.sharedMemory.create(link::kSharedMemoryName, 4, &existed, nullptr);
  ASSERT_TRUE(first);
  first->store32(0, link::kValueHandedOver);
  EXPECT_EQ(service.WinMain(), dispatch::kExitAlreadyRunning);
  EXPECT_TRUE(fake.debug.contains("KelvaDispatch - WinMain: An instance of KelvaDispatch is already running. "
                                  "err: 183\n"));
  EXPECT_EQ(first->load32(0), link::kValueHandedOver);
  EXPECT_EQ(fake.sharedMemory.holders(link::kSharedMemoryName), 1);
  EXPECT_TRUE(fake.windows.classNames().empty());
}

TEST_F(DispatchTest, WinMainRunsTheHiddenWindowUntilItIsClosed) {
  // A previous program kept by a handover that was cut short.
  fake.fs.addFile(kPrevious, "previous program");
  std::atomic<int> result{-1};
  std::thread main([this, &result] { result = service.WinMain(); });
  ASSERT_TRUE(fake.windows.waitUntilRunning(5000));
  EXPECT_EQ(fake.fs.contents(kProgram), std::optional<std::string>("previous program"));
  EXPECT_FALSE(fake.fs.exists(kPrevious));
  EXPECT_EQ(fake.windows.classNames(), std::vector<std::string>{"KelvaDispach"});
  EXPECT_TRUE(fake.debug.contains("KelvaDispatch : Window created.\n"));
  EXPECT_TRUE(fake.sharedMemory.exists(link::kSharedMemoryName));
  // The watch thread is running: a player plugged now gets an updater.
  plug(enumkeys::kDiskEnum, kMscPlayer);
  for (int i = 0; i < 4000 && fake.processes.started() == 0; ++i) {
    touchEnumeration();  // the first change may come before the watch thread asks for it
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(fake.processes.started(), 1u);
  fake.windows.closeAll();
  main.join();
  EXPECT_EQ(result, 0);
  // Ending the dispatcher leaves the updater running.
  EXPECT_TRUE(fake.processes.running(0));
  fake.processes.exit(0, 0);
}

}  // namespace
}  // namespace kelva
