// The manual's and the converter's Start-menu entries on the posix backend:
// desktop entries in $XDG_DATA_HOME/applications/Dorvane/Kelva Updater that
// open the installed files, nothing left in the Recent folder, and the
// converter's version number in the registry store.
#if !defined(_WIN32)

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/settings/settings_store.h"
#include "platform/fake/fake_platform.h"
#include "platform/posix/posix_platform.h"
#include "tests/unit/platform/posix/posix_test_util.h"
#include "updater/install/companion_install.h"
#include "updater/ui/ui_controller.h"

namespace kelva {
namespace {

using platform::posix::testing::TempDir;

// Points XDG_DATA_HOME at a folder of the test for its lifetime.
class DataHome {
 public:
  explicit DataHome(const std::string& path) {
    if (const char* old = ::getenv("XDG_DATA_HOME")) saved_ = old;
    ::setenv("XDG_DATA_HOME", path.c_str(), 1);
  }
  ~DataHome() {
    if (saved_) {
      ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(CompanionInstallPosix, DesktopEntriesInTheStartMenuFolder) {
  TempDir root, data;
  DataHome home(data.path());
  auto backend = platform::posix::createPosixPlatform({root.path()});
  platform::Platform& r = backend->platform();
  // The real backend with the converter accepted: the publisher check has
  // tests of its own.
  platform::fake::FakeProgramSignatures signatures;
  platform::Platform p{r.clock, r.codePage, r.debug, r.env, r.fs, r.registry, r.resources, r.shell,
                       r.sync,  r.devices,  r.os,    r.http, r.processes, r.sharedMemory, r.windows, r.tasks,
                       signatures};
  SettingsStore settings(p.registry, p.debug);
  ASSERT_EQ(settings.RegCreateUpdaterKey(), 0u);

  UpdaterState state;
  for (int i = 0; i < kWorkflowEventCount; ++i) state.events[i] = p.sync.createEvent(false, false);
  CatalogueResults results;
  results.records.converter.version = "2.0";
  results.records.converter.serverVersion = 20;
  install::InstallState installState;
  installState.applicationFolder = "C:\\Program Files\\Dorvane\\Kelva Updater\\";
  installState.userManualName = "User Manual Kelva P520";
  installState.userManualPath = installState.applicationFolder + "User Manual Kelva P520.pdf";
  installState.converterPath = installState.applicationFolder + "Media Converter (2.0).EXE";
  ASSERT_TRUE(std::filesystem::create_directories(root / "drive_c/Program Files/Dorvane/Kelva Updater"));
  platform::posix::testing::writeText(root / "drive_c/Program Files/Dorvane/Kelva Updater/User Manual Kelva P520.pdf",
                                      "%PDF");
  platform::posix::testing::writeText(root / "drive_c/Program Files/Dorvane/Kelva Updater/Media Converter (2.0).EXE",
                                      "MZ");

  install::CompanionInstall companions(
      install::CompanionDependencies{p, settings, installState, results, state, nullptr});
  companions.URLUpdateUserManual();
  companions.URLUpdateSMC();
  EXPECT_EQ(results.itemStates[kItemUserManual], ui::kStatusInstalled);
  EXPECT_EQ(results.itemStates[kItemMediaConverter], ui::kStatusInstalled);
  EXPECT_EQ(state.events[kEventUpgradeUM]->wait(0), platform::WaitStatus::Signaled);
  EXPECT_EQ(state.events[kEventUpgradeSMC]->wait(0), platform::WaitStatus::Signaled);

  const std::string folder = data.path() + "/applications/Dorvane/Kelva Updater/";
  const std::string manual = platform::posix::testing::readText(folder + "User Manual Kelva P520.desktop");
  EXPECT_NE(manual.find("Type=Link\n"), std::string::npos) << manual;
  EXPECT_NE(manual.find("Name=User Manual Kelva P520\n"), std::string::npos) << manual;
  EXPECT_NE(manual.find("Comment=User Manual\n"), std::string::npos) << manual;
  EXPECT_NE(manual.find("URL=file://" + root.path() + "/drive_c/Program%20Files/Dorvane/Kelva%20Updater/"
                                                      "User%20Manual%20Kelva%20P520.pdf\n"),
            std::string::npos)
      << manual;
  const std::string converter = platform::posix::testing::readText(folder + "Media Converter (2.0).desktop");
  EXPECT_NE(converter.find("Type=Application\n"), std::string::npos) << converter;
  EXPECT_NE(converter.find("Name=Media Converter (2.0)\n"), std::string::npos) << converter;
  EXPECT_NE(converter.find("Comment=Media Converter\n"), std::string::npos) << converter;
  EXPECT_NE(converter.find("Exec="), std::string::npos) << converter;
  EXPECT_TRUE(std::filesystem::is_empty(data.path() + "/recent"));
  EXPECT_EQ(settings.RegGetDWORDValueFromKey(settings::kSettingsKey, "Version"), 20u);
}

}  // namespace
}  // namespace kelva

#endif  // !_WIN32
