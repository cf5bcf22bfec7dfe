// The media converter's shortcut is made only for a program our publisher
// signed: a refused converter gets state 9 and its event, no shortcut, no
// version setting, and its file (and detached signature) are removed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/settings/settings_store.h"
#include "platform/fake/fake_platform.h"
#include "updater/install/companion_install.h"
#include "updater/ui/ui_controller.h"

namespace kelva {
namespace {

constexpr char kRecent[] = "C:\\Users\\kim\\Recent";
constexpr char kPrograms[] = "C:\\Users\\kim\\Start Menu\\Programs";
constexpr char kLink[] = "C:\\Users\\kim\\Start Menu\\Programs\\Dorvane\\Kelva Updater\\Media Converter (2.0).lnk";
constexpr char kConverter[] = "C:\\Program Files\\Dorvane\\Kelva Updater\\Media Converter (2.0).EXE";

struct ConverterWorld {
  ConverterWorld() : settings(fp.registry, fp.debug) {
    for (int i = 0; i < kWorkflowEventCount; ++i) state.events[i] = fp.sync.createEvent(false, false);
    fp.shell.folders[platform::kCsidlRecent] = kRecent;
    fp.shell.folders[platform::kCsidlPrograms] = kPrograms;
    fp.fs.addDirectory(kRecent);
    fp.fs.addDirectory(kPrograms);
    std::unique_ptr<platform::RegistryKey> key;
    fp.registry.createKey(platform::RegRoot::LocalMachine, settings::kSettingsKey, &key, nullptr);
    results.records.converter.version = "2.0";
    results.records.converter.serverVersion = 20;
    results.records.converter.fileType = "EXE";
    install.applicationFolder = "C:\\Program Files\\Dorvane\\Kelva Updater\\";
    install.converterPath = kConverter;
    fp.fs.addFile(kConverter, "MZ");
    fp.fs.addFile(std::string(kConverter) + ".sig", "its signature");
    fp.signatures.detachedSuffix = ".sig";
  }
  void run() {
    install::CompanionInstall companions(install::CompanionDependencies{fp.platform(), settings, install, results,
                                                                        state, nullptr});
    companions.URLUpdateSMC();
  }
  bool versionRecorded() {
    return fp.registry.peek(platform::RegRoot::LocalMachine, settings::kSettingsKey, "Version").has_value();
  }

  platform::fake::FakePlatform fp;
  SettingsStore settings;
  UpdaterState state;
  CatalogueResults results;
  install::InstallState install;
};

TEST(ConverterSignatureTest, SignedConverterGetsItsShortcutAfterTheCheck) {
  ConverterWorld w;
  w.run();
  EXPECT_EQ(w.fp.signatures.checkedPaths(), std::vector<std::string>{kConverter});
  EXPECT_EQ(w.results.itemStates[kItemMediaConverter], ui::kStatusInstalled);
  EXPECT_TRUE(w.fp.fs.exists(kLink));
  EXPECT_TRUE(w.fp.fs.exists(kConverter));
  EXPECT_TRUE(w.versionRecorded());
}

TEST(ConverterSignatureTest, RefusedConverterGetsNoShortcutAndIsRemoved) {
  const platform::SignatureVerdict refusals[] = {
      platform::SignatureVerdict::NotSigned, platform::SignatureVerdict::WrongSigner,
      platform::SignatureVerdict::BadSignature, platform::SignatureVerdict::FileChanged,
      platform::SignatureVerdict::Unreadable};
  for (platform::SignatureVerdict v : refusals) {
    SCOPED_TRACE(platform::signatureVerdictText(v));
    ConverterWorld w;
    w.fp.signatures.verdicts[kConverter] = v;
    w.run();
    EXPECT_EQ(w.results.itemStates[kItemMediaConverter], 9);
    EXPECT_FALSE(w.install.converterInstalled);
    EXPECT_EQ(w.state.events[kEventUpgradeSMC]->wait(0), platform::WaitStatus::Signaled);
    EXPECT_FALSE(w.fp.fs.exists(kLink));
    EXPECT_FALSE(w.fp.fs.exists(std::string(kRecent) + "\\Media Converter (2.0).lnk"));
    EXPECT_FALSE(w.fp.fs.exists(kConverter));
    EXPECT_FALSE(w.fp.fs.exists(std::string(kConverter) + ".sig"));
    EXPECT_FALSE(w.versionRecorded());
    EXPECT_TRUE(w.fp.debug.contains(std::string("URLUpdate - URLUpdateSMC: Refused the program (") +
                                    platform::signatureVerdictText(v) + "): " + kConverter + "\n"))
        << w.fp.debug.text();
  }
}

// A converter of the link kind is a web address for the browser: no program
// to check.
TEST(ConverterSignatureTest, LinkKindIsNotAProgram) {
  ConverterWorld w;
  w.results.records.converter.fileType = "URL";
  w.results.records.converter.kindIsUrl = 1;
  w.fp.signatures.fallback = platform::SignatureVerdict::NotSigned;
  w.run();
  EXPECT_TRUE(w.fp.signatures.checkedPaths().empty());
  EXPECT_EQ(w.results.itemStates[kItemMediaConverter], ui::kStatusInstalled);
}

}  // namespace
}  // namespace kelva
