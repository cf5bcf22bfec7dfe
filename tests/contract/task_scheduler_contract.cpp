// Logon tasks: the registration tool's sequence of steps, twice, leaves one
// task that one delete removes; deleting a missing task answers "file not
// found"; the service gives no folder before it is connected; the create and
// update flags decide over new and existing tasks. On posix the task is an
// autostart entry, read back here.
#include <cctype>
#include <string>

#include "contract_env.h"

namespace kelva::contract {
namespace {

using platform::HResult;
using platform::kSOk;
using platform::TaskDefinition;
using platform::TaskFolder;
using platform::TaskService;

constexpr HResult kEAccessDenied = static_cast<HResult>(0x80070005u);
constexpr HResult kENotImpl = static_cast<HResult>(0x80004001u);
constexpr int kTaskCreate = 2;
constexpr int kTaskUpdate = 4;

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
    ASSERT_EQ(p().tasks.initialize() < 0, false);
    initialized_ = true;
  }

  void TearDown() override {
    if (!ready()) return;
    if (initialized_) {
      // Leave no task behind on a real system.
      if (auto folder = connectedRoot()) folder->deleteTask(task_);
      service_.reset();
      p().tasks.uninitialize();
    }
    if (env().isPosix()) {
      if (saved_) {
        p().env.set("XDG_CONFIG_HOME", std::string_view(*saved_));
      } else {
        p().env.set("XDG_CONFIG_HOME", std::nullopt);
      }
    }
  }

  // The root folder of a connected service (kept in service_).
  std::unique_ptr<TaskFolder> connectedRoot() {
    HResult r = kSOk;
    service_ = p().tasks.createService(&r);
    EXPECT_EQ(r, kSOk);
    if (service_ == nullptr) return nullptr;
    EXPECT_EQ(service_->connect(), kSOk);
    auto folder = service_->folder("\\", &r);
    EXPECT_EQ(r, kSOk);
    return folder;
  }

  // Steps 4 to 10 of an install, as the registration tool takes them.
  // Wine's scheduler implements no principal and no logon trigger: there the
  // task is registered without them.
  HResult install(TaskFolder& folder, const std::string& program, int flags = platform::kTaskCreateOrUpdate) {
    const bool wine = env().underWine();
    auto tolerated = [wine](HResult r) { return r >= 0 || (wine && r == kENotImpl); };
    HResult r = kSOk;
    auto def = service_->newTask(&r);
    if (def == nullptr) return r < 0 ? r : platform::kEFail;
    if ((r = def->setAuthor("KelvaUser")) < 0) return r;
    r = def->setPrincipal("KelvaUser_Principal", platform::kTaskLogonInteractiveToken, platform::kTaskRunLevelHighest);
    if (!tolerated(r)) return r;
    if ((r = def->setStartWhenAvailable(true)) < 0) return r;
    r = def->addLogonTrigger("KelvaUser_Trigger", "2005-01-01T12:05:00", "2015-05-02T08:00:00");
    if (!tolerated(r)) return r;
    if ((r = def->addExecAction(program)) < 0) return r;
    return folder.registerTask(task_, *def, flags, platform::kTaskLogonInteractiveToken);
  }

  std::string program() {
    return env().isPosix() ? std::string("C:\\Program Files\\Kelva Test\\KelvaDispatch.exe")
                           : env().path("KelvaDispatch.exe");
  }

  std::string task_;
  std::unique_ptr<TaskService> service_;

 private:
  std::optional<std::string> saved_;
  bool initialized_ = false;
};

TEST_P(TaskSchedulerContract, InstallingTwiceLeavesOneTaskThatOneDeleteRemoves) {
  auto root = connectedRoot();
  ASSERT_NE(root, nullptr);
  root->deleteTask(task_);  // as the tool does; nothing is there
  HResult r = install(*root, program());
  if (r == kEAccessDenied && env().isWin32()) GTEST_SKIP() << "registering needs an administrator here";
  ASSERT_EQ(r, kSOk);
  root->deleteTask(task_);
  ASSERT_EQ(install(*root, program()), kSOk);
  ASSERT_EQ(install(*root, program()), kSOk) << "create-or-update replaces an existing task";
  if (env().isFake()) {
    EXPECT_EQ(env().fake()->tasks.tasks().size(), 1u);
  }
  EXPECT_EQ(root->deleteTask(task_), kSOk);
  EXPECT_EQ(root->deleteTask(task_), platform::kEFileNotFound) << "a second task was left";
}

TEST_P(TaskSchedulerContract, DeletingAMissingTaskAnswersFileNotFound) {
  auto root = connectedRoot();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->deleteTask(task_ + "-never"), platform::kEFileNotFound);
}

TEST_P(TaskSchedulerContract, NoFolderBeforeConnect) {
  HResult r = kSOk;
  auto service = p().tasks.createService(&r);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->folder("\\", &r), nullptr);
  EXPECT_LT(r, 0);
  // Wine hands out a definition before connect; the fake and posix do not.
  if (!env().isWin32()) {
    r = kSOk;
    EXPECT_EQ(service->newTask(&r), nullptr);
    EXPECT_LT(r, 0);
  }
}

TEST_P(TaskSchedulerContract, CreateAndUpdateFlagsDecideOverNewAndExistingTasks) {
  auto root = connectedRoot();
  ASSERT_NE(root, nullptr);
  EXPECT_LT(install(*root, program(), kTaskUpdate), 0) << "updating a task that is not there";
  HResult r = install(*root, program(), kTaskCreate);
  if (r == kEAccessDenied && env().isWin32()) GTEST_SKIP() << "registering needs an administrator here";
  ASSERT_EQ(r, kSOk);
  EXPECT_LT(install(*root, program(), kTaskCreate), 0) << "creating a task that is there";
  EXPECT_EQ(install(*root, program(), kTaskUpdate), kSOk);
}

// The posix entry: where it is, what it starts and what it records.
TEST_P(TaskSchedulerContract, PosixAutostartEntry) {
  if (!env().isPosix()) GTEST_SKIP() << "posix backend only";
  ASSERT_EQ(p().fs.createDirectory("C:\\Program Files"), platform::kOk);
  ASSERT_EQ(p().fs.createDirectory("C:\\Program Files\\Kelva Test"), platform::kOk);
  // The posix build of the program has no ".exe".
  const std::string native = p().fs.nativePath("C:\\Program Files\\Kelva Test\\KelvaDispatch");
  {
    std::unique_ptr<platform::File> f;
    ASSERT_EQ(p().fs.open(native, platform::FileAccess::Write, platform::FileDisposition::CreateAlways, {}, &f),
              platform::kOk);
    ASSERT_EQ(f->close(), platform::kOk);
  }
  auto root = connectedRoot();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(install(*root, program()), kSOk);
  const std::string entry = env().path("config/autostart/" + task_ + ".desktop");
  std::string text;
  {
    std::unique_ptr<platform::File> f;
    ASSERT_EQ(p().fs.open(entry, platform::FileAccess::Read, platform::FileDisposition::OpenExisting, {}, &f),
              platform::kOk);
    char buffer[4096];
    std::size_t got = 0;
    ASSERT_EQ(f->read(buffer, sizeof buffer, &got), platform::kOk);
    text.assign(buffer, got);
  }
  for (const std::string& line : {
           std::string("[Desktop Entry]\n"),
           std::string("\nType=Application\n"),
           "\nName=" + task_ + "\n",
           "\nExec=\"" + native + "\"\n",
           std::string("\nX-Kelva-Task-Author=KelvaUser\n"),
           std::string("\nX-Kelva-Task-Principal=KelvaUser_Principal 3 1\n"),
           std::string("\nX-Kelva-Task-StartWhenAvailable=true\n"),
           std::string("\nX-Kelva-Task-LogonTrigger=KelvaUser_Trigger 2005-01-01T12:05:00 2015-05-02T08:00:00\n"),
           std::string("\nX-Kelva-Task-ExecAction=C:\\\\Program Files\\\\Kelva Test\\\\KelvaDispatch.exe\n"),
           std::string("\nX-Kelva-Task-Registration=6 3\n"),
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << "missing " << line << " in\n" << text;
  }
  // The installer quotes a path with blanks; the entry starts the same program.
  ASSERT_EQ(install(*root, "\"" + program() + "\""), kSOk);
  {
    std::unique_ptr<platform::File> f;
    ASSERT_EQ(p().fs.open(entry, platform::FileAccess::Read, platform::FileDisposition::OpenExisting, {}, &f),
              platform::kOk);
    char buffer[4096];
    std::size_t got = 0;
    ASSERT_EQ(f->read(buffer, sizeof buffer, &got), platform::kOk);
    text.assign(buffer, got);
  }
  EXPECT_NE(text.find("\nExec=\"" + native + "\"\n"), std::string::npos) << text;
  EXPECT_EQ(root->deleteTask(task_), kSOk);
  platform::FileInfo info;
  EXPECT_NE(p().fs.getInfo(entry, &info), platform::kOk) << "the entry stayed";
}

// --- the fake's own controls ------------------------------------------------

TEST(FakeTaskScheduler, RecordsEveryStepAndFailsTheChosenOne) {
  platform::fake::FakeTaskScheduler fake;
  ASSERT_EQ(fake.initialize(), kSOk);
  HResult r = platform::kEFail;
  auto service = fake.createService(&r);
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(service->connect(), kSOk);
  auto root = service->folder("\\", &r);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->deleteTask("Kelva Dispatcher"), platform::kEFileNotFound);
  auto def = service->newTask(&r);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->setAuthor("KelvaUser"), kSOk);
  EXPECT_EQ(def->setPrincipal("KelvaUser_Principal", 3, 1), kSOk);
  EXPECT_EQ(def->setStartWhenAvailable(true), kSOk);
  EXPECT_EQ(def->addLogonTrigger("T", "S", "E"), kSOk);
  EXPECT_EQ(def->addExecAction("C:\\D.exe"), kSOk);
  fake.failStep("registerTask", static_cast<HResult>(0x80041318u));
  EXPECT_EQ(root->registerTask("Kelva Dispatcher", *def, 6, 3), static_cast<HResult>(0x80041318u));
  EXPECT_TRUE(fake.tasks().empty());
  fake.failStep("registerTask", kSOk);
  EXPECT_EQ(root->registerTask("Kelva Dispatcher", *def, 6, 3), kSOk);
  fake.uninitialize();
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{
                              "initialize", "createService", "connect", "folder \\", "deleteTask Kelva Dispatcher",
                              "newTask", "setAuthor KelvaUser", "setPrincipal KelvaUser_Principal 3 1",
                              "setStartWhenAvailable 1", "addLogonTrigger T S E", "addExecAction C:\\D.exe",
                              "registerTask Kelva Dispatcher 6 3", "registerTask Kelva Dispatcher 6 3",
                              "uninitialize"}));
  auto tasks = fake.tasks();
  ASSERT_EQ(tasks.size(), 1u);
  const auto& t = tasks.at("\\Kelva Dispatcher");
  EXPECT_EQ(t.author, "KelvaUser");
  EXPECT_EQ(t.principalId, "KelvaUser_Principal");
  EXPECT_TRUE(t.startWhenAvailable);
  ASSERT_EQ(t.triggers.size(), 1u);
  EXPECT_EQ(t.triggers[0].end, "E");
  EXPECT_EQ(t.actions, std::vector<std::string>{"C:\\D.exe"});
  EXPECT_EQ(fake.initializeDepth(), 0);

  fake.failStep("initialize", platform::kEFail);
  EXPECT_EQ(fake.initialize(), platform::kEFail);
  EXPECT_EQ(fake.initializeDepth(), 0);
}

KELVA_CONTRACT_SUITE(TaskSchedulerContract);

}  // namespace
}  // namespace kelva::contract
