// The dispatcher and the updater as real processes in a sandbox: a player is
// plugged and unplugged (posix: the player simulator kelva-sim; Windows: the
// enumeration values written into the registry), and the dispatcher's, the
// updater's and the stand-in updater's trace lines (one trace file per
// scenario, KELVA_TRACE_FILE) tell what happened. The waits are the
// programs' own, in real time.
//
// The stand-in (kelva_link_peer) plays the updater where the real one cannot
// yet be made to: busy, silent, ending by itself, and the ready announcement
// of the handover.
//
// The link's names are fixed. On posix they belong to the sandbox's root, so
// scenarios in their own sandboxes may run side by side; on Windows they are
// the session's, so scenarios take turns (RUN_SERIAL and a named lock), and
// each one ends every process that holds the link before the next begins.
#include <gtest/gtest.h>

#include <iostream>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/link/link.h"
#include "common/settings/device_enum.h"
#include "common/settings/settings_store.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/sandbox.h"
#ifndef _WIN32
#include "platform/posix/minisign.h"
#endif

namespace kelva {
namespace {

namespace fs = std::filesystem;
using platform::RegRoot;
using platform::testsupport::ChildProcess;
using Clock = std::chrono::steady_clock;

#if defined(_WIN32)
constexpr bool kWindows = true;
constexpr char kExe[] = ".exe";
#else
constexpr bool kWindows = false;
constexpr char kExe[] = "";
#endif

// Windows: a simulated player, as kelva-sim --simulator-path plugs it on
// posix: the instance path marked "SIMUL", the drive named by the setting
// SIMULATORPATH, and the version file in that folder.
constexpr char kSimulatedInstance[] = "USBSTOR\\DISK&VEN_DORVANE&PROD_KELVA_P520&REV_1.00\\SIMULKLV0001234&0";
constexpr char kVersionDvn[] =
    "#DO NOT EDIT OR REMOVE THIS FILE\r\nPRODUCT: KELVA P520\r\nFW: V1.00.03E\r\nREGION: E\r\n"
    "SERIAL: KLV0001234\r\n";

long msSince(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

class DispatchProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    sandbox_ = platform::testsupport::createSandboxPlatform();
    ASSERT_TRUE(sandbox_);
    platform::Platform& p = sandbox_->platform();
    // One scenario at a time wherever the link's names are shared (Windows:
    // the whole session, also across test runs of other build trees): a
    // named event as the lock (signalled = free). On posix the names belong
    // to the sandbox's root, and the lock with them.
    lock_ = p.sync.createNamedEvent("KelvaDispatchProcessTests", false, true, nullptr);
    ASSERT_TRUE(lock_);
    ASSERT_EQ(lock_->wait(150000), platform::WaitStatus::Signaled) << "another scenario holds the link";
    locked_ = true;
    scratch_ = fs::path(sandbox_->scratchFolder());
    app_ = scratch_ / "app";
    fs::create_directories(app_);
    fs::create_directories(scratch_ / "temp");
    trace_ = (scratch_ / "trace.txt").string();
    ASSERT_TRUE(p.env.set("KELVA_TRACE_FILE", trace_));
    ASSERT_TRUE(p.env.set("TEMP", (scratch_ / "temp").string()));
    if (!sandbox_->posixRoot().empty()) {
      ASSERT_TRUE(p.env.set("KELVA_ROOT", sandbox_->posixRoot()));
    }

    std::unique_ptr<platform::RegistryKey> key;
    ASSERT_EQ(p.registry.createKey(RegRoot::LocalMachine, settings::kSettingsKey, &key, nullptr), platform::kOk);
    setString(*key, settings::kUpdaterPath, app_.string());
    setString(*key, settings::kUpdaterApp, std::string("KelvaUpdater") + kExe);
    for (const char* path : {enumkeys::kDiskEnum, enumkeys::kWpdUsbEnum}) {
      ASSERT_EQ(p.registry.createKey(RegRoot::LocalMachine, path, &key, nullptr), platform::kOk);
    }
    // Ends a silent stand-in (see link_peer_main.cpp).
    peerEnd_ = p.sync.createNamedEvent("KelvaPeerEnd", false, false, nullptr);
    ASSERT_TRUE(peerEnd_);
    peerEnd_->reset();
    releaseLink();  // nothing of an earlier run may hold the link
  }

  void TearDown() override {
    if (dispatcher_) dispatcher_->kill();
    dispatcher_.reset();
    if (peerEnd_) peerEnd_->set();
    releaseLink();
    if (plugged_) unplug();
    if (kWindows && sandbox_) {
      // The real registry: take back what the scenario wrote.
      platform::Platform& p = sandbox_->platform();
      std::unique_ptr<platform::RegistryKey> key;
      if (p.registry.openKey(RegRoot::LocalMachine, settings::kSettingsKey, platform::RegAccess::Write, &key) ==
          platform::kOk) {
        key->deleteValue(settings::kUpdaterPath);
        key->deleteValue(settings::kUpdaterApp);
        key->deleteValue(settings::kSimulatorPath);
      }
    }
    if (HasFailure()) std::cerr << "---- trace of the scenario\n" << traceText() << "----\n";
    peerEnd_.reset();
    if (locked_) lock_->set();
    lock_.reset();
    sandbox_.reset();
  }

  static void setString(platform::RegistryKey& key, const std::string& name, const std::string& value) {
    ASSERT_EQ(key.setValue(name, platform::kRegSz, value.c_str(), value.size() + 1), platform::kOk);
  }

  // The program that the dispatcher starts as the updater: `source` with a
  // marker at its end, so copies can be told apart.
  void install(const std::string& source, const std::string& fileName, const char* marker) {
    const fs::path target = app_ / fileName;
    std::ifstream in(source, std::ios::binary);
    ASSERT_TRUE(in) << source;
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    if (marker != nullptr) out << "\n" << marker;
    out.close();
    fs::permissions(target, fs::perms::owner_all, fs::perm_options::add);
    if (fileName == link::kNewProgramFile) signAsPublisher(target);
  }
  // The dispatcher puts a new program in place only when our publisher
  // signed it: posix programs carry a detached signature made with the
  // build's test key. (The Windows test build accepts unsigned programs.)
  static void signAsPublisher(const fs::path& program) {
#ifndef _WIN32
    std::ifstream keyFile(KELVA_TEST_MINISIGN_KEY);
    ASSERT_TRUE(keyFile) << "the build's test key: " << KELVA_TEST_MINISIGN_KEY;
    std::stringstream keyText;
    keyText << keyFile.rdbuf();
    platform::minisign::SecretKey key;
    ASSERT_TRUE(platform::minisign::parseSecretKey(keyText.str(), &key));
    platform::minisign::Signature sig;
    ASSERT_TRUE(platform::minisign::signFile(key, program.string(), "file:" + program.filename().string(), &sig));
    std::ofstream(program.string() + ".sig", std::ios::binary | std::ios::trunc)
        << platform::minisign::formatSignatureFile(sig);
#else
    (void)program;
#endif
  }
  void installPeer(const char* mode, int lifetimeMs) {
    platform::Platform& p = sandbox_->platform();
    ASSERT_TRUE(p.env.set("KELVA_PEER_MODE", mode));
    ASSERT_TRUE(p.env.set("KELVA_PEER_LIFETIME_MS", std::to_string(lifetimeMs)));
    install(KELVA_PEER_EXE, std::string("KelvaUpdater") + kExe, "OLD-PROGRAM");
  }

  // Started, and past the first change of the enumeration (a player plugged
  // in before it would be noticed only at the next change): from then on it
  // looks every two seconds.
  void startDispatcher() {
    dispatcher_ = std::make_unique<ChildProcess>(KELVA_DISPATCH_EXE, std::vector<std::string>{});
    ASSERT_TRUE(dispatcher_->started());
    ASSERT_TRUE(waitForCount("KelvaDispatch : Window created.", 1, 30000));
    platform::Platform& p = sandbox_->platform();
    std::unique_ptr<platform::RegistryKey> key;
    ASSERT_EQ(p.registry.openKey(RegRoot::LocalMachine, enumkeys::kDiskEnum, platform::RegAccess::Write, &key),
              platform::kOk);
    const Clock::time_point start = Clock::now();
    for (int i = 0; count("Disk\\Enum registry Key changed") == 0; ++i) {
      ASSERT_LT(msSince(start), 30000) << "the dispatcher does not watch the enumeration";
      setString(*key, "KelvaTestNudge", std::to_string(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    key->deleteValue("KelvaTestNudge");
  }

  void plug() {
    plugged_ = true;
#if defined(KELVA_SIM_EXE)
    ChildProcess sim(KELVA_SIM_EXE, {"--root", sandbox_->posixRoot(), "plug", "--drive", "E", "--folder",
                                     (scratch_ / "player").string()});
    int code = -1;
    ASSERT_TRUE(sim.wait(20000, &code));
    ASSERT_EQ(code, 0);
#else
    const fs::path player = scratch_ / "player";
    fs::create_directories(player);
    std::ofstream(player / "version.dvn", std::ios::binary) << kVersionDvn;
    std::unique_ptr<platform::RegistryKey> key;
    ASSERT_EQ(sandbox_->platform().registry.openKey(RegRoot::LocalMachine, settings::kSettingsKey,
                                                    platform::RegAccess::Write, &key),
              platform::kOk);
    setString(*key, settings::kSimulatorPath, player.string() + "\\");
    writeDiskEnum(1, kSimulatedInstance);
#endif
  }
  void unplug() {
    plugged_ = false;
#if defined(KELVA_SIM_EXE)
    ChildProcess sim(KELVA_SIM_EXE, {"--root", sandbox_->posixRoot(), "unplug"});
    int code = -1;
    ASSERT_TRUE(sim.wait(20000, &code));
    ASSERT_EQ(code, 0);
#else
    writeDiskEnum(0, nullptr);
#endif
  }
  void writeDiskEnum(std::uint32_t count, const char* instance) {
    platform::Platform& p = sandbox_->platform();
    std::unique_ptr<platform::RegistryKey> key;
    ASSERT_EQ(p.registry.openKey(RegRoot::LocalMachine, enumkeys::kDiskEnum, platform::RegAccess::Write, &key),
              platform::kOk);
    if (instance != nullptr) setString(*key, "0", instance);
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(count), 0, 0, 0};
    ASSERT_EQ(key->setValue("Count", platform::kRegDword, bytes, 4), platform::kOk);
    if (instance == nullptr) key->deleteValue("0");
  }

  // Ends whatever still holds the link as the dispatcher would: quit
  // requests until no process holds it (stand-ins that never answer end by
  // themselves within their lifetime).
  void releaseLink() {
    platform::Platform& p = sandbox_->platform();
    const Clock::time_point start = Clock::now();
    while (msSince(start) < 60000) {
      auto memory = p.sharedMemory.open(link::kSharedMemoryName, link::kSharedMemorySize, nullptr);
      if (!memory) return;
      link::LinkEvents events;
      if (events.create(p.sync)) {
        memory->store32(0, link::kValueRequest);
        events.exec->set();
        events.done->wait(1000);
      }
      memory.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ADD_FAILURE() << "a process still holds the link";
  }

  bool programHolds(const char* marker) {
    std::ifstream program(app_ / (std::string("KelvaUpdater") + kExe), std::ios::binary);
    std::stringstream s;
    s << program.rdbuf();
    return s.str().find(marker) != std::string::npos;
  }
  bool waitForGone(const fs::path& path, int timeoutMs) {
    const Clock::time_point start = Clock::now();
    while (fs::exists(path)) {
      if (msSince(start) > timeoutMs) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::string traceText() {
    std::ifstream in(trace_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> traceLines() {
    std::vector<std::string> lines;
    std::istringstream in(traceText());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  int count(const std::string& needle) {
    int n = 0;
    for (const std::string& line : traceLines()) {
      if (line.find(needle) != std::string::npos) ++n;
    }
    return n;
  }
  // Waits until `needle` has come `more` times after now.
  bool waitForPassesAfter(const std::string& needle, int more, int timeoutMs) {
    return waitForCount(needle, count(needle) + more, timeoutMs);
  }
  bool waitForCount(const std::string& needle, int atLeast, int timeoutMs) {
    const Clock::time_point start = Clock::now();
    while (count(needle) < atLeast) {
      if (msSince(start) > timeoutMs) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::unique_ptr<platform::testsupport::SandboxPlatform> sandbox_;
  std::unique_ptr<platform::Event> lock_;
  std::unique_ptr<platform::Event> peerEnd_;
  bool locked_ = false;
  fs::path scratch_, app_;
  std::string trace_;
  std::unique_ptr<ChildProcess> dispatcher_;
  bool plugged_ = false;
};

TEST_F(DispatchProcessTest, PluggingStartsTheUpdaterAndUnpluggingEndsIt) {
  install(KELVA_UPDATER_EXE, std::string("KelvaUpdater") + kExe, nullptr);
  startDispatcher();
  plug();
  ASSERT_TRUE(waitForCount("KelvaDispatch - Run: LaunchUpdater succeeded", 1, 30000));
  // Started with the launch switch in lower case.
  ASSERT_TRUE(waitForCount("command line '-kelvastart'", 1, 30000));
  // Identified and idle, its listener waiting.
  ASSERT_TRUE(waitForCount("TrayIcon--WinMain: DeviceType= P520", 1, 20000));
  ASSERT_TRUE(waitForCount("WAIT ----- Exec", 1, 30000));
  EXPECT_EQ(count("OpenFileMapping FAILED"), 0);

  unplug();
  ASSERT_TRUE(waitForCount("SET ----- Done", 1, 30000));
  ASSERT_TRUE(waitForCount("KelvaDispatch - Run: Terminate Kelva Updater", 1, 30000));
  // The updater runs its exit path 250 ms after the answer, the dispatcher
  // ends it by force a second after the answer: on a busy machine either may
  // come first, but exactly one of them ends it.
  const int forced = count("KelvaDispatch - TerminateUpdater: TerminateProcess suceeded");
  const int byItself = count("KelvaDispatch - TerminateUpdater: TerminateProcess FAILED");
  EXPECT_EQ(forced + byItself, 1);
  if (byItself == 1) {
    EXPECT_EQ(count("TrayIcon--WinMain: exit code 18"), 1);
  }
  EXPECT_EQ(count("KelvaDispatch - Run: LaunchUpdater succeeded"), 1);
  // Forgotten: plugged in again, the player gets a new updater.
  plug();
  ASSERT_TRUE(waitForCount("KelvaDispatch - Run: LaunchUpdater succeeded", 2, 30000));
  ASSERT_TRUE(waitForCount("TrayIcon--WinMain: DeviceType= P520", 2, 60000));
}

TEST_F(DispatchProcessTest, ABusyUpdaterIsAskedAgainOnEachPass) {
  installPeer("busy", 60000);
  startDispatcher();
  plug();
  ASSERT_TRUE(waitForCount("PEER start mode=busy", 1, 30000));
  unplug();
  ASSERT_TRUE(waitForCount("KelvaDispatch - TerminateUpdater: InterProcessMessage = INPROCESS", 2, 30000));
  EXPECT_GE(count("SET ----- Done"), 2);
  EXPECT_EQ(count("PEER exit"), 0);  // still running
  // Plugged back meanwhile: no second updater, the first still counts as
  // running. Two passes that saw the player prove that the dispatcher looked.
  plug();
  ASSERT_TRUE(waitForPassesAfter("KelvaDispatch - Run: Device is present", 2, 30000));
  EXPECT_EQ(count("KelvaDispatch - Run: Device was plugged in"), 1);
  EXPECT_EQ(count("PEER start"), 1);
  EXPECT_EQ(count("PEER exit"), 0);
}

TEST_F(DispatchProcessTest, AnUpdaterThatDoesNotAnswerIsAskedAgain) {
  installPeer("silent", 60000);
  startDispatcher();
  plug();
  ASSERT_TRUE(waitForCount("PEER start mode=silent", 1, 30000));
  unplug();
  ASSERT_TRUE(waitForCount("KelvaDispatch - TerminateUpdater: InterProcessMessage = QUIT", 2, 30000));
  EXPECT_EQ(count("PEER exit"), 0);
}

TEST_F(DispatchProcessTest, ASecondDispatcherExitsWithZeroAndChangesNothing) {
  installPeer("idle", 60000);
  startDispatcher();
  ChildProcess second(KELVA_DISPATCH_EXE, {});
  ASSERT_TRUE(second.started());
  int code = -1;
  ASSERT_TRUE(second.wait(30000, &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(count("KelvaDispatch - WinMain: An instance of KelvaDispatch is already running. err: 183"), 1);
  EXPECT_EQ(count("KelvaDispatch : Window created."), 1);

  // The first one works on: it starts the updater, which finds the link as
  // the first one made it, and ends it again.
  plug();
  ASSERT_TRUE(waitForCount("PEER start mode=idle value=0", 1, 30000));
  unplug();
  ASSERT_TRUE(waitForCount("PEER exit 18", 1, 30000));
}

TEST_F(DispatchProcessTest, AnUpdaterThatEndsByItselfIsNotRestartedUntilReplugged) {
  installPeer("exit-soon", 60000);
  startDispatcher();
  plug();
  ASSERT_TRUE(waitForCount("PEER exit 18", 1, 30000));
  // Two more passes with the player present (the second surely after the
  // dispatcher noticed the end): no new updater.
  ASSERT_TRUE(waitForPassesAfter("KelvaDispatch - Run: Device is present", 2, 30000));
  EXPECT_EQ(count("KelvaDispatch - Run: Device was plugged in"), 1);
  EXPECT_EQ(count("PEER start"), 1);
  unplug();
  ASSERT_TRUE(waitForCount("KelvaDispatch - Run: Reset Exited Flag", 1, 30000));
  plug();
  ASSERT_TRUE(waitForCount("PEER start", 2, 30000));
  ASSERT_TRUE(waitForCount("PEER exit 18", 2, 30000));
}

// The updater ends while the dispatcher's quit request is open (it takes the
// request and ends without answering): the dispatcher forgets it, asks
// nobody again, and a player plugged in again gets a new updater.
TEST_F(DispatchProcessTest, AnUpdaterEndingWhileARequestIsOpenIsForgotten) {
  installPeer("vanish", 60000);
  startDispatcher();
  plug();
  ASSERT_TRUE(waitForCount("PEER start mode=vanish", 1, 30000));
  unplug();
  ASSERT_TRUE(waitForCount("PEER request taken, ending without an answer", 1, 30000));
  ASSERT_TRUE(waitForCount("KelvaDispatch - TerminateUpdater: InterProcessMessage = QUIT", 1, 30000));
  // Two more passes without the player: nobody is asked again.
  ASSERT_TRUE(waitForPassesAfter("KelvaDispatch - Run: Device is not present", 2, 30000));
  EXPECT_EQ(count("KelvaDispatch - TerminateUpdater: InterProcessMessage = QUIT"), 1);
  EXPECT_EQ(count("KelvaDispatch - Run: Terminate Kelva Updater"), 1);
  EXPECT_EQ(count("KelvaDispatch - Run: Reset Exited Flag"), 0);  // asked to quit: not ended by itself
  plug();
  ASSERT_TRUE(waitForCount("PEER start mode=vanish", 2, 30000));
  EXPECT_EQ(count("KelvaDispatch - Run: LaunchUpdater succeeded"), 2);
}

// A quit request that nobody took (the updater did not answer and then
// ended) must not reach the next updater: the real updater started for the
// next plug-in identifies the player and stays until it is asked.
TEST_F(DispatchProcessTest, AQuitRequestNobodyTookDoesNotReachTheNextUpdater) {
  installPeer("silent", 60000);
  startDispatcher();
  plug();
  ASSERT_TRUE(waitForCount("PEER start mode=silent", 1, 30000));
  unplug();
  ASSERT_TRUE(waitForCount("KelvaDispatch - TerminateUpdater: InterProcessMessage = QUIT", 1, 30000));
  peerEnd_->set();
  ASSERT_TRUE(waitForCount("PEER exit 0", 1, 30000));
  // Two passes without the player: the end is noticed (an updater that ended
  // between requests counts as ended by itself until the player is gone).
  ASSERT_TRUE(waitForPassesAfter("KelvaDispatch - Run: Device is not present", 2, 30000));
  // The request is still pending; the real updater takes the stand-in's
  // place for the next plug-in.
  install(KELVA_UPDATER_EXE, std::string("KelvaUpdater") + kExe, nullptr);
  plug();
  ASSERT_TRUE(waitForCount("TrayIcon--WinMain: DeviceType= P520", 1, 60000));
  ASSERT_TRUE(waitForCount("WAIT ----- Exec", 1, 30000));
  // Two passes with the player present: the listener has had its time.
  ASSERT_TRUE(waitForPassesAfter("KelvaDispatch - Run: Device is present", 2, 30000));
  EXPECT_EQ(count("SET ----- Done"), 0);
  EXPECT_EQ(count("TrayIcon--WinMain: exit code"), 0);
  // Unplugged: the real request is answered.
  unplug();
  ASSERT_TRUE(waitForCount("SET ----- Done", 1, 30000));
  ASSERT_TRUE(waitForCount("KelvaDispatch - Run: Terminate Kelva Updater", 2, 30000));
  EXPECT_EQ(count("SET ----- Done"), 1);
}

TEST_F(DispatchProcessTest, TheHandoverReplacesAndRestartsTheUpdater) {
  installPeer("announce", 60000);
  install(KELVA_PEER_EXE, link::kNewProgramFile, "NEW-PROGRAM");
  startDispatcher();
  plug();
  ASSERT_TRUE(waitForCount("PEER start mode=announce value=0 marker=OLD", 1, 30000));
  ASSERT_TRUE(waitForCount("SET ----- NewAppReady", 1, 30000));
  // The old one answers the quit request and ends; the new program starts,
  // finds the handover's value and says that it is up.
  ASSERT_TRUE(waitForCount("PEER exit 18", 1, 30000));
  ASSERT_TRUE(waitForCount("PEER start mode=announce value=3 marker=NEW", 1, 30000));
  ASSERT_TRUE(waitForCount("PEER attached", 1, 30000));
  ASSERT_TRUE(waitForCount("KelvaDispatch - ProcessIntercommunication: New updater attached", 1, 60000));
  EXPECT_EQ(count("KelvaDispatch - ProcessIntercommunication: LaunchUpdater succeeded"), 1);
  EXPECT_EQ(count("KelvaDispatch - ProcessIntercommunication: New program put in place"), 1);
  EXPECT_TRUE(programHolds("NEW-PROGRAM"));
  // The tmp goes right after the start; the previous program once attached.
  ASSERT_TRUE(waitForGone(app_ / link::kNewProgramFile, 30000));
  EXPECT_FALSE(fs::exists(app_ / "KelvaUpdater.new"));
  EXPECT_FALSE(fs::exists(app_ / "KelvaUpdater.old"));
  EXPECT_EQ(count("PEER start"), 2);
  // The new updater is an ordinary one: unplugging ends it, and its request
  // value replaces the 3.
  unplug();
  ASSERT_TRUE(waitForCount("PEER exit 18", 2, 30000));
}

// A newer updater that ends at once, without attaching: the previous program
// is put back and started again, told by the link value 5 that the handover
// did not complete (it does not announce again).
TEST_F(DispatchProcessTest, ANewUpdaterThatDoesNotStartGivesWayToThePreviousOne) {
  installPeer("announce-broken", 60000);
  install(KELVA_PEER_EXE, link::kNewProgramFile, "NEW-PROGRAM");
  startDispatcher();
  plug();
  ASSERT_TRUE(waitForCount("PEER start mode=announce-broken value=0 marker=OLD", 1, 30000));
  ASSERT_TRUE(waitForCount("PEER start mode=announce-broken value=3 marker=NEW", 1, 30000));
  ASSERT_TRUE(waitForCount("PEER exit 3 (does not start)", 1, 30000));
  ASSERT_TRUE(waitForCount("PEER start mode=announce-broken value=5 marker=OLD", 1, 60000));
  EXPECT_EQ(count("KelvaDispatch - ProcessIntercommunication: New updater did not start (it ended without "
                  "attaching): previous program put back"),
            1);
  EXPECT_EQ(count("KelvaDispatch - ProcessIntercommunication: New updater attached"), 0);
  EXPECT_EQ(count("PEER attached"), 0);
  EXPECT_TRUE(programHolds("OLD-PROGRAM"));
  ASSERT_TRUE(waitForGone(app_ / link::kNewProgramFile, 30000));
  EXPECT_FALSE(fs::exists(app_ / "KelvaUpdater.new"));
  EXPECT_FALSE(fs::exists(app_ / "KelvaUpdater.old"));
  // The previous updater is the running one: it answers and ends.
  unplug();
  ASSERT_TRUE(waitForCount("PEER exit 18", 2, 30000));
  EXPECT_EQ(count("SET ----- NewAppReady"), 1);
}

// A tmp that is no program of the suite is never put in place: the old
// program stays and is started again.
TEST_F(DispatchProcessTest, ANewProgramThatIsNoProgramIsRefused) {
  installPeer("announce", 60000);
  {
    std::ofstream garbage(app_ / link::kNewProgramFile, std::ios::binary);
    garbage << "MZ this is not a program, only its first two letters\n";
  }
  startDispatcher();
  plug();
  ASSERT_TRUE(waitForCount("PEER start mode=announce value=0 marker=OLD", 1, 30000));
  ASSERT_TRUE(waitForCount("KelvaDispatch - ProcessIntercommunication: New program refused, not a program of this suite",
                           1, 60000));
  ASSERT_TRUE(waitForCount("PEER start mode=announce value=5 marker=OLD", 1, 60000));
  EXPECT_EQ(count("New program put in place"), 0);
  EXPECT_TRUE(programHolds("OLD-PROGRAM"));
  ASSERT_TRUE(waitForGone(app_ / link::kNewProgramFile, 30000));
  EXPECT_FALSE(fs::exists(app_ / "KelvaUpdater.new"));
  EXPECT_FALSE(fs::exists(app_ / "KelvaUpdater.old"));
  unplug();
  ASSERT_TRUE(waitForCount("PEER exit 18", 2, 30000));
}

// The real updater as the new program: started by the handover, it attaches
// and says so, and the dispatcher lets go of the previous program.
TEST_F(DispatchProcessTest, TheRealUpdaterStartedByAHandoverAttaches) {
  installPeer("announce", 60000);
  install(KELVA_UPDATER_EXE, link::kNewProgramFile, "NEW-PROGRAM");
  startDispatcher();
  plug();
  ASSERT_TRUE(waitForCount("PEER start mode=announce value=0 marker=OLD", 1, 30000));
  ASSERT_TRUE(waitForCount("SET ----- Attached", 1, 60000));
  ASSERT_TRUE(waitForCount("KelvaDispatch - ProcessIntercommunication: New updater attached", 1, 60000));
  EXPECT_TRUE(programHolds("NEW-PROGRAM"));
  ASSERT_TRUE(waitForGone(app_ / "KelvaUpdater.old", 30000));
  unplug();
  ASSERT_TRUE(waitForCount("SET ----- Done", 2, 30000));  // the old peer's answer, then the new updater's
}

}  // namespace
}  // namespace kelva
