// The user manual's shortcut: a manual is a document, but its name and type
// come from the catalogue, and a "manual" named like a program would run
// from its Start-menu entry. Such a file passes the program check before
// its shortcut is made; a refused one gets state 9, no shortcut, and is
// removed with its detached signature.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/settings/settings_store.h"
#include "platform/fake/fake_platform.h"
#include "updater/install/companion_install.h"
#include "updater/install/program_check.h"
#include "updater/ui/ui_controller.h"

namespace kelva {
namespace {

constexpr char kRecent[] = "C:\\Users\\kim\\Recent";
constexpr char kPrograms[] = "C:\\Users\\kim\\Start Menu\\Programs";
constexpr char kFolder[] = "C:\\Program Files\\Dorvane\\Kelva Updater\\";
constexpr char kName[] = "User Manual Dorvane";
constexpr char kLink[] = "C:\\Users\\kim\\Start Menu\\Programs\\Dorvane\\Kelva Updater\\User Manual Dorvane.lnk";

struct ManualWorld {
  explicit ManualWorld(const std::string& extension) : settings(fp.registry, fp.debug) {
    for (int i = 0; i < kWorkflowEventCount; ++i) state.events[i] = fp.sync.createEvent(false, false);
    fp.shell.folders[platform::kCsidlRecent] = kRecent;
    fp.shell.folders[platform::kCsidlPrograms] = kPrograms;
    fp.fs.addDirectory(kRecent);
    fp.fs.addDirectory(kPrograms);
    install.applicationFolder = kFolder;
    install.userManualName = kName;
    install.userManualPath = std::string(kFolder) + kName + extension;
    fp.fs.addFile(install.userManualPath, "the manual");
    fp.fs.addFile(install.userManualPath + ".sig", "its signature");
    fp.signatures.detachedSuffix = ".sig";
  }
  void run() {
    install::CompanionInstall companions(install::CompanionDependencies{fp.platform(), settings, install, results,
                                                                        state, nullptr});
    companions.URLUpdateUserManual();
  }

  platform::fake::FakePlatform fp;
  SettingsStore settings;
  UpdaterState state;
  CatalogueResults results;
  install::InstallState install;
};

// The manual's extension is ".pdf", ".txt" or the catalogue's type as it
// stands: which names are documents, and which are programs to the system.
TEST(ManualProgramCheckTest, DocumentNames) {
  const struct {
    const char* path;
    bool document;
  } cases[] = {
      {"C:\\Kelva\\User Manual Dorvane.pdf", true},
      {"C:\\Kelva\\User Manual Dorvane.TXT", true},
      {"C:\\Kelva\\User Manual Dorvane.Pdf . .", true},
      {"C:\\Kelva\\User Manual Dorvaneapplication_msword", true},  // an unknown type without a point
      {"/home/kim/User Manual Dorvane.pdf", true},
      {"C:\\Kelva\\User Manual Dorvane.exe", false},
      {"C:\\Kelva\\User Manual Dorvane.EXE", false},
      {"C:\\Kelva\\User Manual Dorvane.pdf.exe", false},
      {"C:\\Kelva\\User Manual Dorvane.exe.", false},  // Windows drops the trailing point
      {"C:\\Kelva\\User Manual Dorvane.exe . ", false},
      {"C:\\Kelva\\User Manual Dorvane.scr", false},
      {"C:\\Kelva\\User Manual Dorvane.bat", false},
      {"C:\\Kelva\\User Manual Dorvane.lnk", false},
      {"/home/kim/User Manual Dorvane.desktop", false},
      {"C:\\Kelva.pdf\\User Manual Dorvane.exe", false},  // the folder's point does not count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(install::IsDocumentFileName(c.path), c.document);
  }
}

TEST(ManualProgramCheckTest, ADocumentGetsItsShortcutUnchecked) {
  ManualWorld w(".pdf");
  w.fp.signatures.fallback = platform::SignatureVerdict::NotSigned;
  w.run();
  EXPECT_TRUE(w.fp.signatures.checkedPaths().empty());
  EXPECT_EQ(w.results.itemStates[kItemUserManual], ui::kStatusInstalled);
  EXPECT_TRUE(w.fp.fs.exists(kLink));
}

TEST(ManualProgramCheckTest, AManualNamedLikeAProgramIsCheckedFirst) {
  ManualWorld w(".exe");
  w.run();
  EXPECT_EQ(w.fp.signatures.checkedPaths(), std::vector<std::string>{w.install.userManualPath});
  EXPECT_EQ(w.results.itemStates[kItemUserManual], ui::kStatusInstalled);
  EXPECT_TRUE(w.fp.fs.exists(kLink));
  EXPECT_TRUE(w.fp.fs.exists(w.install.userManualPath));
}

TEST(ManualProgramCheckTest, ARefusedProgramGetsNoShortcutAndIsRemoved) {
  for (const char* extension : {".exe", ".scr", ".pdf.bat"}) {
    SCOPED_TRACE(extension);
    ManualWorld w(extension);
    w.fp.signatures.fallback = platform::SignatureVerdict::NotSigned;
    w.run();
    EXPECT_EQ(w.results.itemStates[kItemUserManual], 9);
    EXPECT_FALSE(w.install.manualInstalled);
    EXPECT_EQ(w.state.events[kEventUpgradeUM]->wait(0), platform::WaitStatus::Signaled);
    EXPECT_FALSE(w.fp.fs.exists(kLink));
    EXPECT_FALSE(w.fp.fs.exists(std::string(kRecent) + "\\" + kName + ".lnk"));
    EXPECT_FALSE(w.fp.fs.exists(w.install.userManualPath));
    EXPECT_FALSE(w.fp.fs.exists(w.install.userManualPath + ".sig"));
    EXPECT_TRUE(w.fp.debug.contains("URLUpdate - URLUpdateUserManual: Refused the program (not signed): " +
                                    w.install.userManualPath + "\n"))
        << w.fp.debug.text();
  }
}

}  // namespace
}  // namespace kelva
