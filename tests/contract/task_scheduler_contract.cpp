// Logon tasks and Run values: registering twice leaves one task that one
// removal removes; removing a missing task or value answers "file not found"
// at the removal step; the Run value is set, replaced and removed. On posix
// both are autostart entries, read back here. Wine's scheduler implements no
// principal and no logon trigger: there a registration fails at one of those
// steps with "not implemented", which the registration tool turns into its
// failure box.
#include <cctype>
#include <string>

#include "contract_env.h"

namespace kelva::contract {
namespace {

using platform::HResult;
using platform::kSOk;
using platform::LogonTask;
using platform::TaskOutcome;
using platform::TaskStep;

constexpr HResult kEAccessDenied = static_cast<HResult>(0x80070005u);
constexpr HResult kENotImpl = static_cast<HResult>(0x80004001u);

class TaskSchedulerContract : public ContractTest {
 protected:
  void SetUp() override {
    ContractTest::SetUp();
    if (!ready()) return;
    if (env().isPosix()) {
      // Keep the entries out of the real home.
      saved_ = p().env.get("XDG_CONFIG_HOME");
      p().env.set("XDG_CONFIG_HOME", std::string_view(env().path("config")));
    }
    static int counter = 0;
    std::string owner = env().isFake() ? std::string("fake") : env().sandbox()->token();
    for (char& c : owner) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    }
    if (owner.size() > 40) owner = owner.substr(owner.size() - 40);
    task_ = "KelvaContract-" + owner + "-" + std::to_string(++counter);
  }

  void TearDown() override {
    if (!ready()) return;
    // Leave nothing behind on a real system.
    p().tasks.removeLogonTask("\\", task_);
    p().tasks.removeRunValue(task_);
    if (env().isPosix()) {
      if (saved_) {
        p().env.set("XDG_CONFIG_HOME", std::string_view(*saved_));
      } else {
        p().env.set("XDG_CONFIG_HOME", std::nullopt);
      }
    }
  }

  // The task as the registration tool describes it.
  LogonTask task(const std::string& program) {
    LogonTask t;
    t.folder = "\\";
    t.name = task_;
    t.author = "KelvaUser";
    t.principalId = "KelvaUser_Principal";
    t.highestRunLevel = true;
    t.startWhenAvailable = true;
    t.triggerId = "KelvaUser_Trigger";
    t.triggerStart = "2005-01-01T12:05:00";
    t.triggerEnd = "2015-05-02T08:00:00";
    t.program = program;
    return t;
  }

  // Skips the rest on a system that cannot register the task at all: wine's
  // scheduler (no principal, no logon trigger) or a user without the rights.
  bool unregistrable(const TaskOutcome& r) {
    if (!env().isWin32()) return false;
    if (env().underWine() && r.code == kENotImpl) {
      EXPECT_TRUE(r.step == TaskStep::Principal || r.step == TaskStep::Trigger) << static_cast<int>(r.step);
      return true;
    }
    return r.code == kEAccessDenied;
  }

  std::string program() {
    return env().isPosix() ? std::string("C:\\Program Files\\Kelva Test\\KelvaDispatch.exe")
                           : env().path("KelvaDispatch.exe");
  }

  std::string readEntry(const std::string& name) {
    const std::string entry = env().path("config/autostart/" + name + ".desktop");
    std::unique_ptr<platform::File> f;
    EXPECT_EQ(p().fs.open(entry, platform::FileAccess::Read, platform::FileDisposition::OpenExisting, {}, &f),
              platform::kOk);
    if (!f) return {};
    char buffer[4096];
    std::size_t got = 0;
    EXPECT_EQ(f->read(buffer, sizeof buffer, &got), platform::kOk);
    return std::string(buffer, got);
  }

  // The posix build of the program has no ".exe"; the entry starts this file.
  std::string makePosixProgram() {
    EXPECT_EQ(p().fs.createDirectory("C:\\Program Files"), platform::kOk);
    EXPECT_EQ(p().fs.createDirectory("C:\\Program Files\\Kelva Test"), platform::kOk);
    const std::string native = p().fs.nativePath("C:\\Program Files\\Kelva Test\\KelvaDispatch");
    std::unique_ptr<platform::File> f;
    EXPECT_EQ(p().fs.open(native, platform::FileAccess::Write, platform::FileDisposition::CreateAlways, {}, &f),
              platform::kOk);
    if (f) {
      EXPECT_EQ(f->close(), platform::kOk);
    }
    return native;
  }

  std::string task_;

 private:
  std::optional<std::string> saved_;
};

void expectRemovedMissing(const TaskOutcome& r) {
  EXPECT_EQ(r.step, TaskStep::Remove);
  EXPECT_EQ(r.code, platform::kEFileNotFound);
}

TEST_P(TaskSchedulerContract, RegisteringTwiceLeavesOneTaskThatOneRemovalRemoves) {
  p().tasks.removeLogonTask("\\", task_);  // as the tool does; nothing is there
  TaskOutcome r = p().tasks.registerLogonTask(task(program()));
  if (unregistrable(r)) GTEST_SKIP() << "this system's scheduler cannot register the task";
  ASSERT_TRUE(r.ok()) << static_cast<int>(r.step) << " " << r.code;
  EXPECT_EQ(r.step, TaskStep::None);
  r = p().tasks.registerLogonTask(task(program()));
  ASSERT_TRUE(r.ok()) << "registering replaces an existing task: " << static_cast<int>(r.step) << " " << r.code;
  if (env().isFake()) {
    EXPECT_EQ(env().fake()->tasks.tasks().size(), 1u);
  }
  r = p().tasks.removeLogonTask("\\", task_);
  EXPECT_TRUE(r.ok()) << static_cast<int>(r.step) << " " << r.code;
  expectRemovedMissing(p().tasks.removeLogonTask("\\", task_));
}

TEST_P(TaskSchedulerContract, RemovingAMissingTaskAnswersFileNotFound) {
  expectRemovedMissing(p().tasks.removeLogonTask("\\", task_ + "-never"));
}

TEST_P(TaskSchedulerContract, TheRunValueIsSetReplacedAndRemoved) {
  const std::string first = "\"" + program() + "\"";
  TaskOutcome r = p().tasks.setRunValue(task_, first);
  if (env().isWin32() && r.step == TaskStep::RunKey && r.code == platform::kEFileNotFound) {
    // A fresh wine prefix has no Run key in the 32-bit view: without it the
    // tool fails (its own test covers that); make it and try again.
    std::unique_ptr<platform::RegistryKey> key;
    ASSERT_EQ(p().registry.createKey(platform::RegRoot::LocalMachine,
                                     "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", &key, nullptr),
              platform::kOk);
    r = p().tasks.setRunValue(task_, first);
  }
  if (env().isWin32() && r.code == kEAccessDenied) GTEST_SKIP() << "the machine's Run key needs an administrator";
  ASSERT_TRUE(r.ok()) << static_cast<int>(r.step) << " " << r.code;
  r = p().tasks.setRunValue(task_, program());
  ASSERT_TRUE(r.ok()) << static_cast<int>(r.step) << " " << r.code;
  if (env().isFake()) {
    EXPECT_EQ(env().fake()->tasks.runValues().at(task_), program());
  }
  EXPECT_TRUE(p().tasks.removeRunValue(task_).ok());
  r = p().tasks.removeRunValue(task_);
  EXPECT_EQ(r.step, TaskStep::RunValue);
  EXPECT_EQ(r.code, platform::kEFileNotFound);
}

// The posix entries: where they are, what they start and what they record.
TEST_P(TaskSchedulerContract, PosixAutostartEntries) {
  if (!env().isPosix()) GTEST_SKIP() << "posix backend only";
  const std::string native = makePosixProgram();
  ASSERT_TRUE(p().tasks.registerLogonTask(task(program())).ok());
  std::string text = readEntry(task_);
  for (const std::string& line : {
           std::string("[Desktop Entry]\n"),
           std::string("\nType=Application\n"),
           "\nName=" + task_ + "\n",
           "\nExec=\"" + native + "\"\n",
           std::string("\nX-Kelva-Task-Author=KelvaUser\n"),
           std::string("\nX-Kelva-Task-Principal=KelvaUser_Principal\n"),
           std::string("\nX-Kelva-Task-HighestRunLevel=true\n"),
           std::string("\nX-Kelva-Task-StartWhenAvailable=true\n"),
           std::string("\nX-Kelva-Task-LogonTrigger=KelvaUser_Trigger 2005-01-01T12:05:00 2015-05-02T08:00:00\n"),
           std::string("\nX-Kelva-Task-ExecAction=C:\\\\Program Files\\\\Kelva Test\\\\KelvaDispatch.exe\n"),
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << "missing " << line << " in\n" << text;
  }
  // The installer quotes a path with blanks; the entry starts the same program.
  ASSERT_TRUE(p().tasks.registerLogonTask(task("\"" + program() + "\"")).ok());
  text = readEntry(task_);
  EXPECT_NE(text.find("\nExec=\"" + native + "\"\n"), std::string::npos) << text;
  EXPECT_TRUE(p().tasks.removeLogonTask("\\", task_).ok());
  const std::string entry = env().path("config/autostart/" + task_ + ".desktop");
  platform::FileInfo info;
  EXPECT_NE(p().fs.getInfo(entry, &info), platform::kOk) << "the entry stayed";

  // A Run value is an entry that starts its command line's program.
  ASSERT_TRUE(p().tasks.setRunValue(task_, "\"" + program() + "\"").ok());
  text = readEntry(task_);
  EXPECT_NE(text.find("\nExec=\"" + native + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nX-Kelva-RunValue=\"C:\\\\Program Files\\\\Kelva Test\\\\KelvaDispatch.exe\"\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(p().tasks.removeRunValue(task_).ok());
  EXPECT_NE(p().fs.getInfo(entry, &info), platform::kOk) << "the entry stayed";
}

// --- the fake's own controls ------------------------------------------------

TEST(FakeTaskScheduler, RecordsEveryCallAndFailsTheChosenStep) {
  platform::fake::FakeTaskScheduler fake;
  LogonTask t;
  t.folder = "\\";
  t.name = "Kelva Dispatcher";
  t.program = "C:\\D.exe";
  struct Case {
    TaskStep step;
    bool failsRegister, failsRemove, failsRun;
  };
  const Case cases[] = {
      {TaskStep::Start, true, true, false},     {TaskStep::Connect, true, true, false},
      {TaskStep::Remove, false, true, false},   {TaskStep::Author, true, false, false},
      {TaskStep::Principal, true, false, false}, {TaskStep::Settings, true, false, false},
      {TaskStep::Trigger, true, false, false},  {TaskStep::Action, true, false, false},
      {TaskStep::Register, true, false, false}, {TaskStep::RunKey, false, false, true},
      {TaskStep::RunValue, false, false, true},
  };
  const HResult kCode = static_cast<HResult>(0x80041318u);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    fake.failStep(c.step, kCode);
    TaskOutcome r = fake.registerLogonTask(t);
    EXPECT_EQ(r.ok(), !c.failsRegister);
    if (c.failsRegister) {
      EXPECT_EQ(r.step, c.step);
      EXPECT_EQ(r.code, kCode);
      EXPECT_TRUE(fake.tasks().empty());
    } else {
      EXPECT_EQ(fake.tasks().count("\\Kelva Dispatcher"), 1u);
    }
    r = fake.removeLogonTask("\\", "Kelva Dispatcher");
    if (c.failsRemove) {
      EXPECT_EQ(r.step, c.step);
      EXPECT_EQ(r.code, kCode);
    } else {
      // Removed, or missing when the registration failed.
      EXPECT_EQ(r.ok(), !c.failsRegister);
    }
    r = fake.setRunValue("KelvaDispatch", "\"C:\\D.exe\"");
    EXPECT_EQ(r.ok(), !c.failsRun);
    EXPECT_EQ(fake.runValues().count("KelvaDispatch"), c.failsRun ? 0u : 1u);
    fake.failStep(c.step, kSOk);
    EXPECT_TRUE(fake.removeRunValue("KelvaDispatch").ok() || c.failsRun);
    fake.removeLogonTask("\\", "Kelva Dispatcher");
  }
  fake.clearCalls();
  EXPECT_TRUE(fake.registerLogonTask(t).ok());
  EXPECT_TRUE(fake.removeLogonTask("\\", "Kelva Dispatcher").ok());
  EXPECT_TRUE(fake.setRunValue("KelvaDispatch", "x").ok());
  EXPECT_TRUE(fake.removeRunValue("KelvaDispatch").ok());
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"registerLogonTask \\Kelva Dispatcher",
                                                    "removeLogonTask \\Kelva Dispatcher", "setRunValue KelvaDispatch x",
                                                    "removeRunValue KelvaDispatch"}));
}

KELVA_CONTRACT_SUITE(TaskSchedulerContract);

}  // namespace
}  // namespace kelva::contract
