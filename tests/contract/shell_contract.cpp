// Shell contract: special folders, shortcuts, the command runner and message
// boxes.
#include <thread>

#include "contract_env.h"
#include "platform/testsupport/message_box.h"

namespace kelva::contract {
namespace {

using platform::FileInfo;
using platform::kOk;

// Fixture for shell calls: on the fake it sets two special folders, and on POSIX it points the XDG
// folders into the scratch folder and restores them after the test.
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
        // Keeps the earlier value, or nullopt when the variable was unset, so TearDown can put it
        // back.
        saved_.emplace_back(name, p().env.get(name));
        // For example XDG_CONFIG_HOME becomes the scratch path "xdg-XDG_CONFIG_HOME".
        p().env.set(name, std::string_view(env().path(std::string("xdg-") + name)));
      }
    }
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        p().env.set(name, std::string_view(*value));
      } else {
        // A variable that was unset before the test is unset again, not left empty.
        p().env.set(name, std::nullopt);
      }
    }
  }

  // True only when getInfo succeeds and the path is not a directory; a missing path gives false.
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
    // Neither separator may end the path, so callers can append a separator and a name themselves.
    EXPECT_NE(path.back(), '\\');
    EXPECT_NE(path.back(), '/');
    FileInfo info;
    ASSERT_EQ(p().fs.getInfo(path, &info), kOk) << path;
    EXPECT_TRUE(info.isDirectory());
    if (env().isPosix()) {
      // The path must start with the scratch folder, which shows that the XDG redirection in SetUp
      // took effect.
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

  // shortcutFile names the file actually written: on POSIX the ".lnk" name turns into a ".desktop"
  // file next to it.
  const std::string written = p().shell.shortcutFile(link);
  EXPECT_TRUE(isFile(written)) << written;
  if (env().isPosix()) {
    EXPECT_EQ(written, env().path("Kelva Test.desktop"));
  } else {
    EXPECT_EQ(written, link);
  }
}

// Runs the runner script three times and checks that each exit status leaves the matching mark
// file in the scratch folder.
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
    // Only values above 32 are taken as a started run.
    ASSERT_GT(started, 32);
    const std::string& expected = c.succeeds ? ok : err;
    const std::string& other = c.succeeds ? err : ok;
    EXPECT_TRUE(waitFor([&] { return isFile(expected); }, 15000)) << expected << " never appeared";
    // The runner deletes both marks before it runs the command.
    EXPECT_FALSE(isFile(other));
  }
}

TEST_P(ShellContract, MessageBoxIsAnsweredWithOk) {
  if (env().isWin32()) GTEST_SKIP() << "a real message box waits for a person (see the next test)";
  EXPECT_EQ(p().shell.messageBox("\nKelvaUpdater contract test.\n", "KelvaUpdater", platform::kMbIconError),
            platform::kIdOk);
}

// Texts come as UTF-8 and must reach the screen whole whatever the system's
// ANSI code page is (Japanese on a Western system became "?" through the
// ANSI call). Windows: a real box, read and answered by a helper thread.
TEST_P(ShellContract, MessageBoxShowsTextInAnyLanguage) {
  // "プレーヤーが見つかりません。" and "Kelva アップデータ – Ü" in UTF-8.
  const std::string text =
      "\xE3\x83\x97\xE3\x83\xAC\xE3\x83\xBC\xE3\x83\xA4\xE3\x83\xBC\xE3\x81\x8C"
      "\xE8\xA6\x8B\xE3\x81\xA4\xE3\x81\x8B\xE3\x82\x8A\xE3\x81\xBE\xE3\x81\x9B\xE3\x82\x93\xE3\x80\x82";
  const std::string caption =
      "Kelva \xE3\x82\xA2\xE3\x83\x83\xE3\x83\x97\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF \xE2\x80\x93 \xC3\x9C";
  if (!env().isWin32()) {
    EXPECT_EQ(p().shell.messageBox(text, caption, platform::kMbIconError), platform::kIdOk);
    return;
  }
  // The helper thread waits up to 30000 for a box to appear, records its text and caption and
  // answers it; messageBox blocks until then.
  platform::testsupport::ShownMessageBox shown;
  bool answered = false;
  std::thread helper([&] { answered = platform::testsupport::answerMessageBox(30000, &shown); });
  const int button = p().shell.messageBox(text, caption, platform::kMbOk | platform::kMbIconError);
  // Joined before `shown` and `answered` are read, because the helper thread writes them.
  helper.join();
  ASSERT_TRUE(answered) << "no message box appeared (is there a display?)";
  // The box must show the UTF-8 text as these UTF-16 characters, which fails if the text went
  // through the ANSI code page.
  EXPECT_EQ(shown.text, u"\u30D7\u30EC\u30FC\u30E4\u30FC\u304C\u898B\u3064\u304B\u308A\u307E\u305B\u3093\u3002");
  EXPECT_EQ(shown.caption, u"Kelva \u30A2\u30C3\u30D7\u30C7\u30FC\u30BF \u2013 \u00DC");
  EXPECT_EQ(button, platform::kIdOk);
}

KELVA_CONTRACT_SUITE(ShellContract);

}  // namespace
}  // namespace kelva::contract
