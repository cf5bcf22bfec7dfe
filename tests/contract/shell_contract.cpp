// Shell contract: special folders, shortcuts, and the command runner.
#include "contract_env.h"

namespace kelva::contract {
namespace {

using platform::FileInfo;
using platform::kOk;

class ShellContract : public ContractTest {
 protected:
  void SetUp() override {
    ContractTest::SetUp();
    if (HasFatalFailure()) return;
    if (auto* fake = env().fake()) {
      fake->shell.folders[platform::kCsidlAppData] = "C:\\Users\\Tester\\AppData\\Roaming";
      fake->shell.folders[platform::kCsidlDesktopDirectory] = "C:\\Users\\Tester\\Desktop";
    }
    if (env().isPosix()) {
      // The XDG folders of the user would be made in the real home: point
      // them into the scratch folder for the test.
      for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DESKTOP_DIR"}) {
        saved_.emplace_back(name, p().env.get(name));
        p().env.set(name, std::string_view(env().path(std::string("xdg-") + name)));
      }
    }
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        p().env.set(name, std::string_view(*value));
      } else {
        p().env.set(name, std::nullopt);
      }
    }
  }

  bool isFile(const std::string& path) {
    FileInfo info;
    return p().fs.getInfo(path, &info) == kOk && !info.isDirectory();
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_P(ShellContract, SpecialFoldersExistAndEndWithoutSeparator) {
  for (int csidl : {platform::kCsidlAppData, platform::kCsidlDesktopDirectory}) {
    SCOPED_TRACE(csidl);
    std::string path;
    ASSERT_TRUE(p().shell.specialFolderPath(csidl, &path));
    ASSERT_FALSE(path.empty());
    EXPECT_NE(path.back(), '\\');
    EXPECT_NE(path.back(), '/');
    FileInfo info;
    ASSERT_EQ(p().fs.getInfo(path, &info), kOk) << path;
    EXPECT_TRUE(info.isDirectory());
    if (env().isPosix()) {
      EXPECT_EQ(path.compare(0, env().scratch().size(), env().scratch()), 0) << path << " left the sandbox";
    }
  }
}

TEST_P(ShellContract, ACreatedShortcutIsOnDisk) {
  const std::string target = env().path("Target.exe");
  {
    std::unique_ptr<platform::File> f;
    ASSERT_EQ(p().fs.open(target, platform::FileAccess::Write, platform::FileDisposition::CreateNew, {}, &f),
              kOk);
  }
  const std::string link = env().path("Kelva Test.lnk");
  platform::ShortcutSpec shortcut;
  shortcut.target = target;
  shortcut.description = "Kelva contract test";
  shortcut.iconPath = target;
  ASSERT_TRUE(p().shell.createShortcut(link, shortcut));

  const std::string written = p().shell.shortcutFile(link);
  EXPECT_TRUE(isFile(written)) << written;
  if (env().isPosix()) {
    EXPECT_EQ(written, env().path("Kelva Test.desktop"));
  } else {
    EXPECT_EQ(written, link);
  }
}

TEST_P(ShellContract, TheCommandRunnerReportsTheExitLevel) {
  if (env().isFake()) GTEST_SKIP() << "the fake records executions and runs nothing";
  const std::string script = env().path("~tmpcmd.bat");
  {
    const std::string text = p().shell.commandRunnerScript(false);
    ASSERT_FALSE(text.empty());
    std::unique_ptr<platform::File> f;
    ASSERT_EQ(p().fs.open(script, platform::FileAccess::Write, platform::FileDisposition::CreateNew, {}, &f),
              kOk);
    std::size_t written = 0;
    ASSERT_EQ(f->write(text.data(), text.size(), &written), kOk);
    ASSERT_EQ(f->close(), kOk);
  }
  const std::string ok = env().path("~done.ok");
  const std::string err = env().path("~done.err");

  struct Case {
    const char* parameters;
    bool succeeds;
  };
  // Several words each, so that the runner's argument passing is exercised.
  const std::vector<Case> table = env().isPosix()
                                      ? std::vector<Case>{{"test 1 = 1", true}, {"test 1 = 2", false},
                                                          {"test 2 = 2", true}}
                                      : std::vector<Case>{{"cmd /c exit 0", true}, {"cmd /c exit 1", false},
                                                          {"cmd /c exit 0", true}};
  for (const auto& c : table) {
    SCOPED_TRACE(c.parameters);
    const std::intptr_t started = p().shell.execute("open", script, c.parameters, env().scratch(), false);
    ASSERT_GT(started, 32);
    const std::string& expected = c.succeeds ? ok : err;
    const std::string& other = c.succeeds ? err : ok;
    EXPECT_TRUE(waitFor([&] { return isFile(expected); }, 15000)) << expected << " never appeared";
    // The runner deletes both marks before it runs the command.
    EXPECT_FALSE(isFile(other));
  }
}

KELVA_CONTRACT_SUITE(ShellContract);

}  // namespace
}  // namespace kelva::contract
