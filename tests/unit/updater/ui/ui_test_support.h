// A world for the user-interface tests on the fakes: the language libraries
// (every string reads "english:<id>"), the page templates of
// updater/ui/templates as the program's resources, the temp folder, a
// player, an offer, and the controller with fake browser windows.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "common/settings/settings_store.h"
#include "platform/fake/fake_browser_windows.h"
#include "platform/fake/fake_platform.h"
#include "platform/text_case.h"
#include "tests/unit/updater/catalogue/catalogue_test_support.h"
#include "updater/lang/language_table.h"
#include "updater/lang/string_ids.h"
#include "updater/shell/startup.h"
#include "updater/ui/ui_controller.h"

namespace kelva::testing_ui {

inline constexpr char kFolder[] = "C:\\Program Files\\Dorvane\\Kelva Updater";
inline constexpr char kTemp[] = "C:/Temp/KelvaUpdater/";

inline std::string readTemplate(const std::string& file) {
  std::ifstream in(std::string(KELVA_TEST_DATA_DIR) + "/../../updater/ui/templates/" + file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::u16string u16(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The platform with the language libraries and the templates in place.
struct UiPlatform {
  UiPlatform() : store(fake.registry, fake.debug), languages(fake.platform(), store) {
    fake.fs.addDirectory("C:\\Program Files");
    fake.fs.addDirectory("C:\\Program Files\\Dorvane");
    fake.fs.addDirectory(kFolder);
    fake.fs.addDirectory("C:/Temp");
    fake.fs.addDirectory("C:/Temp/KelvaUpdater");
    std::unique_ptr<platform::RegistryKey> key;
    EXPECT_EQ(fake.registry.createKey(platform::RegRoot::LocalMachine, settings::kSettingsKey, &key, nullptr), platform::kOk);
    const std::string folder(kFolder);
    EXPECT_EQ(key->setValue(settings::kUpdaterPath, platform::kRegSz, folder.c_str(), folder.size() + 1),
              platform::kOk);
    for (const lang::EmbeddedLibrary& e : lang::kEmbeddedLibraries) {
      std::string name(e.fileName);
      name.resize(name.size() - 4);
      const std::string bytes = "library:" + name;
      fake.resources.programResources[{"bin", e.resourceId}] = {bytes.begin(), bytes.end()};
      platform::fake::FakeResources::LibraryData data;
      if (name != "common") {
        for (std::uint16_t id : lang::kStringIds) data.strings[id] = u16(name + ":" + std::to_string(id));
      }
      fake.resources.libraries[bytes] = data;
    }
    EXPECT_TRUE(languages.ExtractLibraries());
    const std::string type = platform::lowerAscii(platform::pageTemplateResourceType());
    for (const auto& [id, file] : ui::kTemplateFiles) {
      const std::string text = readTemplate(file);
      EXPECT_FALSE(text.empty()) << file;
      fake.resources.programResources[{type, id}] = {text.begin(), text.end()};
    }
    state.tempFolder = kTemp;
    for (int i = 0; i < kPageFileCount; ++i) state.pageFiles[i] = state.tempFolder + kPageFileNames[i];
    state.device.deviceMode = kModeMsc;
    state.device.identity.drive = "F:\\";
    state.device.identity.type = "P520";
    state.device.identity.series = "P500";
    state.device.identity.version = "1.00.03";
    state.device.identity.region = "E";
    state.device.identity.capacity = "8";
    state.targetRegion = "E";
    build = BuildSettings::defaults();
    build.supportServer = "http://support.test";
  }

  // A page file without its byte-order mark; empty when missing.
  std::string page(const char* name) {
    const std::optional<std::string> bytes = fake.fs.contents(std::string(kTemp) + name);
    if (!bytes) return std::string();
    if (bytes->compare(0, 3, "\xEF\xBB\xBF") == 0) return bytes->substr(3);
    return *bytes;
  }

  void setFreeSpace(std::uint64_t bytes) {
    platform::DiskSpace space;
    space.freeBytesAvailable = bytes;
    space.totalFreeBytes = bytes;
    space.totalBytes = 8000000000ull;
    fake.fs.setDiskSpace("F:\\", space);
  }

  platform::fake::FakePlatform fake;
  SettingsStore store;
  lang::LanguageLibraries languages;
  UpdaterState state;
  BuildSettings build;
};

// The "app:" command numbers a page can send.
inline std::set<int> appCommands(const std::string& page) {
  std::set<int> out;
  static const std::regex app("app:([0-9]*)", std::regex::icase);
  for (auto it = std::sregex_iterator(page.begin(), page.end(), app); it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1].str().empty() ? 0 : std::stoi((*it)[1].str()));
  }
  return out;
}

}  // namespace kelva::testing_ui
