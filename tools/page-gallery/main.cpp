// kelva-page-gallery <out>
//
// Builds every page the user-interface controller makes — each workflow
// state, the error pages, the layers (cancel question, disclaimer, space
// message), the region and manual-language lists, the download list with its
// progress frames, the About page — on the in-memory fakes, once for each of
// the six language libraries (their real strings, read from the built
// libraries), with deliberately long catalogue values. Each page's files are
// written to <out>/<language>/<page>/ byte for byte as the program writes them
// into its temp folder, with the page resources of the sample catalogue's
// "gui" folder beside them (what ExtractAllFilesRemote fetches). The manifest
// <out>/pages.tsv lists every page file with the "app:" commands its controls
// must send; tests/browser/pages_in_chromium.sh loads them in a browser.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/browser_windows.h"
#include "platform/fake/fake_browser_windows.h"
#include "platform/fake/fake_platform.h"
#include "platform/posix/resource_container.h"
#include "platform/resource_formats.h"
#include "platform/text_case.h"
#include "updater/catalogue/net_access.h"
#include "common/settings/settings_store.h"
#include "updater/lang/language_table.h"
#include "updater/lang/string_ids.h"
#include "updater/shell/startup.h"
#include "updater/ui/ui_controller.h"

namespace fs = std::filesystem;
using namespace kelva;

namespace {

constexpr char kFolder[] = "C:\\Program Files\\Dorvane\\Kelva Updater";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::u16string u16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// A value of `n` characters that starts with `head` (so a person can tell
// which value overflows where) and goes on with words.
std::string longText(const std::string& head, std::size_t n) {
  std::string s = head;
  static const char* const words[] = {" Lorem", " ipsum", " dolor", " sit", " amet", " consectetur", " adipiscing"};
  for (std::size_t i = 0; s.size() < n; ++i) s += words[i % 7];
  s.resize(n);
  return s;
}

// The strings of one language library built as a resource container.
bool readLibraryStrings(const std::string& path, std::map<std::uint32_t, std::u16string>* out) {
  std::vector<platform::posix::res::Entry> entries;
  std::string error;
  if (!platform::posix::res::loadContainerFile(path, &entries, &error)) {
    std::cerr << "cannot read " << path << ": " << error << "\n";
    return false;
  }
  for (std::uint16_t id : lang::kStringIds) {
    for (const auto& e : entries) {
      if (e.type.name.empty() && e.type.number == platform::resfmt::kTypeString &&
          e.id.name.empty() && e.id.number == platform::resfmt::stringBlockId(id)) {
        std::u16string text;
        if (platform::resfmt::decodeString(e.data, id, &text)) (*out)[id] = text;
        break;
      }
    }
  }
  return !out->empty();
}

// The support server's "/kelva/gui/" answered from the sample catalogue.
class SampleGuiNet : public NetAccess {
 public:
  explicit SampleGuiNet(platform::fake::FakeFileSystem& fs) : fs_(fs) {}
  std::string downloadUrlToString(std::string_view, std::size_t) override { return std::string(); }
  bool downloadUrlToFile(std::string_view url, std::string_view path, std::uint64_t) override {
    const std::string u(url);
    const std::string name = u.substr(u.rfind('/') + 1);
    const fs::path file = fs::path(KELVA_GALLERY_GUI) / name;
    if (!fs::exists(file)) return false;
    fs_.addFile(path, readFile(file));
    return true;
  }
  bool checkUrlAvailable(std::string_view) override { return true; }

 private:
  platform::fake::FakeFileSystem& fs_;
};

// One language's world: the fakes with the language libraries, the
// templates, a P520 in mass-storage mode, and an offer of all four items.
struct World {
  World(const std::map<std::string, std::map<std::uint32_t, std::u16string>>& libraries, std::uint16_t languageId,
        const std::string& temp)
      : store(fake.registry, fake.debug), languages(fake.platform(), store), net(fake.fs), transfers(fake.debug) {
    fake.fs.addDirectory("C:\\Program Files");
    fake.fs.addDirectory("C:\\Program Files\\Dorvane");
    fake.fs.addDirectory(kFolder);
    // The temp folder is the page's output folder, so the full paths the
    // program writes into the pages lead to the files written beside them.
    for (std::size_t at = temp.find('/', 1); at != std::string::npos; at = temp.find('/', at + 1)) {
      fake.fs.addDirectory(temp.substr(0, at));
    }
    std::unique_ptr<platform::RegistryKey> key;
    fake.registry.createKey(platform::RegRoot::LocalMachine, settings::kSettingsKey, &key, nullptr);
    const std::string folder(kFolder);
    key->setValue(settings::kUpdaterPath, platform::kRegSz, folder.c_str(), folder.size() + 1);
    for (const lang::EmbeddedLibrary& e : lang::kEmbeddedLibraries) {
      std::string name(e.fileName);
      name.resize(name.size() - 4);
      const std::string bytes = "library:" + name;
      fake.resources.programResources[{"bin", e.resourceId}] = {bytes.begin(), bytes.end()};
      platform::fake::FakeResources::LibraryData data;
      auto it = libraries.find(name);
      if (it != libraries.end()) data.strings = it->second;
      fake.resources.libraries[bytes] = data;
    }
    fake.resources.language = languageId;
    ok = languages.ExtractLibraries() && languages.table().LoadLanguage(languageId);
    languages.table().LoadStrings();
    const std::string type = platform::lowerAscii(platform::pageTemplateResourceType());
    for (const auto& [id, file] : ui::kTemplateFiles) {
      const std::string text = readFile(fs::path(KELVA_GALLERY_TEMPLATES) / file);
      if (text.empty()) ok = false;
      fake.resources.programResources[{type, id}] = {text.begin(), text.end()};
    }

    state.tempFolder = temp;
    for (int i = 0; i < kPageFileCount; ++i) state.pageFiles[i] = state.tempFolder + kPageFileNames[i];
    state.device.deviceMode = kModeMsc;
    state.device.identity.drive = "F:\\";
    state.device.identity.type = longText("P520 ", 60);
    state.device.identity.series = "P500";
    state.device.identity.version = "1.00.03.20260101-long-build-identifier-0123456789";
    state.device.identity.region = "E";
    state.device.identity.capacity = "8";
    state.targetRegion = "E";
    build = BuildSettings::defaults();
    build.supportServer = "http://support.test";
    setFreeSpace(100000000000ull);

    // The offer, every value long.
    const std::string longVersion = "1.03.00.20261001-release-candidate-build-987654321";
    FirmwareEntry own;
    own.version = longVersion, own.region = "E", own.url = "http://dl/fwE", own.size = "3456789";
    own.sizeText = "3.5 MB", own.date = "2026-10-01T12:00:00+01:00", own.offerRelation = kOfferNewer;
    FirmwareEntry other = own;
    other.region = "K", other.url = "http://dl/fwK", other.sizeText = "3.6 MB", other.size = "3600000";
    FirmwareEntry third = own;
    third.region = "U", third.url = "http://dl/fwU", third.size = "3700000", third.sizeText = "3.7 MB";
    results.records.firmware = {own, other, third};
    results.records.firmwareCount = 3;
    results.firmwareAvailable = 1;
    results.chosenFirmware = 0;
    results.ownRegionFirmware = 0;
    for (int i = 0; i < 5; ++i) {
      ManualEntry m;
      m.language = longText("Manual language " + std::to_string(i) + " ", 200);
      m.version = longVersion, m.sizeText = "2.4 MB", m.size = "2400000", m.date = "2026-09-09T08:30:00+01:00";
      m.url = "http://dl/um" + std::to_string(i), m.extension = ".pdf";
      results.records.manuals.push_back(m);
    }
    results.records.manualCount = 5;
    results.manualFound = 1;
    results.applicationAvailable = 1;
    results.records.application.version = longVersion;
    results.records.application.sizeText = "1.2 MB", results.records.application.size = "1200000";
    results.records.application.date = "2026-11-11T11:11:11+01:00";
    results.records.application.url = "http://dl/app";
    results.records.converter.available = 1;
    results.records.converter.newerThanInstalled = 1;
    results.records.converter.version = longVersion;
    results.records.converter.sizeText = "9.9 MB", results.records.converter.size = "9900000";
    results.records.converter.date = "2026-08-08T08:08:08+01:00";
    results.records.converter.fileType = "EXE";
    results.records.registrationLink = "http://register.test/" + std::string(120, 'r');
    results.itemStates = {ui::kStatusOffered, ui::kStatusOffered, ui::kStatusOffered, ui::kStatusOffered};
    const char* initials[] = {"E", "K", "U"};
    for (int i = 0; i < 3; ++i) {
      RegionRecord r;
      r.initial = u16(initials[i]);
      r.name = u16(longText(std::string("Region ") + initials[i] + " ", 200));
      r.firmwareIndex = i;
      config.crossRegion.entries.push_back(r);
    }
    config.crossRegionAvailable = 1;
    config.regionDisplayName = u16(longText("Own region ", 200));

    ui = std::make_unique<ui::UiController>(ui::UiDependencies{fake.platform(), build, languages.table(), state,
                                                               results, config, transfers, net,
                                                               [this] { return internet; },
                                                               "1.602.0000.long-application-version"});
    windows = std::make_unique<platform::fake::FakeBrowserWindows>(*ui);
    ui->CreateBrowserWindows(*windows);
    ui->setWorkflowState(ui::kStateList);
  }

  void setFreeSpace(std::uint64_t bytes) {
    platform::DiskSpace space;
    space.freeBytesAvailable = bytes;
    space.totalFreeBytes = bytes;
    space.totalBytes = 800000000000ull;
    fake.fs.setDiskSpace("F:\\", space);
  }

  void command(int n) {
    windows->postPageCommand(platform::BrowserWindow::Main, n);
    windows->deliver();
  }

  bool ok = false;
  platform::fake::FakePlatform fake;
  SettingsStore store;
  lang::LanguageLibraries languages;
  UpdaterState state;
  BuildSettings build;
  SampleGuiNet net;
  ui::RecordingTransferSteps transfers;
  CatalogueResults results;
  DeviceConfigState config;
  bool internet = true;
  std::unique_ptr<ui::UiController> ui;
  std::unique_ptr<platform::fake::FakeBrowserWindows> windows;
};

// One page of the gallery: how to reach it, and for each page file it must
// have written, the commands its controls send. The sets come from the
// controller's own tables: the main page's buttons per state as
// ui_controller_test's EveryStatePageIsCompleteAndSendsOnlyItsCommands gives
// them (73/74 cancel question, 85/86 disclaimer, 81 Download Now in the list
// state, 89 Try Again after a failed download), the item check boxes and
// cancel links of kItems (79/82 firmware, 76/83 manual — its line links to
// the language list —, 80/84 converter), the region list's 51 + entry and
// 88, the language list's entry number and 87, the About page's 71.
struct FileExpectation {
  const char* file;
  std::set<int> commands;
};
struct Scenario {
  const char* name;
  std::function<void(World&)> run;
  std::vector<FileExpectation> files;
};

const std::set<int> kMainButtons = {73, 74, 85, 86};
std::set<int> plus(std::set<int> s, std::initializer_list<int> more) {
  s.insert(more);
  return s;
}

// Every item chosen (command 1: the second manual language, which selects
// the manual), Download Now, and the progress frames at several points.
void download(World& w) {
  w.ui->SetState(ui::kStateList);
  w.command(79), w.command(1), w.command(80);
  w.command(81);
  w.ui->ShowProgress(0, ui::kProgressApplication);
  w.ui->ShowProgress(37, ui::kProgressFirmware);
  w.ui->ShowProgress(64, ui::kProgressUserManual);
  w.ui->ShowProgress(100, ui::kProgressMediaConverter);
}

std::vector<Scenario> scenarios() {
  const std::set<int> listButtons = plus(kMainButtons, {81});
  // Until a manual language is chosen the manual's check box opens the
  // language list; after that it sends 76.
  const std::set<int> offerBoxes = {79, 80};
  const std::set<int> chosenBoxes = {76, 79, 80};
  const std::set<int> regions = {51, 52, 53, 88};
  const std::set<int> manuals = {0, 1, 2, 3, 4, 87};
  auto error = [](int code) {
    return [code](World& w) {
      w.state.errorCode = code;
      w.ui->SetState(ui::kStateError);
    };
  };
  return {
      {"checking", [](World& w) { w.ui->SetState(ui::kStateChecking); },
       {{"tmp.htm", kMainButtons}, {"iframe.htm", {}}}},
      {"offer", [](World& w) { w.ui->SetState(ui::kStateList); },
       {{"tmp.htm", listButtons}, {"iframe.htm", offerBoxes}, {"iframeRegions.htm", regions},
        {"iframeLanguages.htm", manuals}}},
      {"offer-all-selected",
       [](World& w) {
         w.ui->SetState(ui::kStateList);
         w.command(79), w.command(76), w.command(80), w.command(1);
       },
       {{"tmp.htm", listButtons}, {"iframe.htm", chosenBoxes}, {"iframeRegions.htm", regions},
        {"iframeLanguages.htm", manuals}}},
      {"popup", [](World& w) { w.ui->ShowUpdatesAvailable(); },
       {{"tmp.htm", listButtons}, {"iframe.htm", offerBoxes}}},
      {"no-updates",
       [](World& w) {
         w.results.firmwareAvailable = 0, w.results.manualFound = 0, w.results.applicationAvailable = 0;
         w.results.records.converter.available = 0;
         w.ui->SetState(ui::kStateNoUpdates);
       },
       {{"tmp.htm", kMainButtons}, {"iframe.htm", {}}}},
      {"downloading",
       [](World& w) {
         w.ui->SetState(ui::kStateList);
         download(w);
       },
       {{"tmp.htm", kMainButtons}, {"iframe.htm", {82, 83, 84}}, {"iframeApp.htm", {}}, {"iframeFirm.htm", {}},
        {"iframeUM.htm", {}}, {"iframeSMC.htm", {}}}},
      // The installation follows the downloads: their list is still the frame.
      {"updating",
       [](World& w) {
         download(w);
         w.ui->SetState(ui::kStateUpdating);
       },
       {{"tmp.htm", kMainButtons}}},
      {"summary", [](World& w) { w.ui->SetState(ui::kStateSummary); },
       {{"tmp.htm", kMainButtons}, {"iframeSummary.htm", {}}}},
      {"retrieving", [](World& w) { w.ui->SetState(ui::kStateRetrieving); },
       {{"tmp.htm", kMainButtons}, {"iframe.htm", {}}}},
      {"error-1-no-internet", error(1), {{"tmp.htm", kMainButtons}, {"iframe.htm", {}}}},
      {"error-6-download-failed", error(6), {{"tmp.htm", plus(kMainButtons, {89})}, {"iframe.htm", {}}}},
      {"error-7", error(7), {{"tmp.htm", kMainButtons}, {"iframe.htm", {}}}},
      {"error-8-no-space", error(8), {{"tmp.htm", kMainButtons}, {"iframe.htm", {}}}},
      {"error-1001-settings", error(1001), {{"tmp.htm", kMainButtons}, {"iframe.htm", {}}}},
      {"cancel-question",
       [](World& w) {
         w.ui->SetState(ui::kStateList);
         w.command(72);
       },
       {{"tmp.htm", listButtons}, {"iframe.htm", offerBoxes}}},
      {"disclaimer",
       [](World& w) {
         w.state.formatNotice = true;
         w.ui->SetState(ui::kStateList);
         w.command(79);
       },
       {{"tmp.htm", listButtons}, {"iframe.htm", offerBoxes}}},
      {"space-message",
       [](World& w) {
         w.setFreeSpace(10);
         w.ui->SetState(ui::kStateList);
         w.command(79);
       },
       {{"tmp.htm", listButtons}, {"iframe.htm", offerBoxes}}},
      {"about", [](World& w) { w.ui->ShowAbout(); }, {{"tmp.htm", {71}}}},
  };
}

void writeOut(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string joined(const std::set<int>& s) {
  std::string out;
  for (int n : s) out += (out.empty() ? "" : ",") + std::to_string(n);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kelva-page-gallery <out>\n";
    return 2;
  }
  const fs::path out = argv[1];
  fs::create_directories(out);

  std::map<std::string, std::map<std::uint32_t, std::u16string>> libraries;
  for (const lang::KnownLanguage& language : lang::knownLanguages()) {
    if (!readLibraryStrings(std::string(KELVA_GALLERY_LANG) + "/" + language.name + ".dll",
                            &libraries[language.name]))
      return 1;
  }

  std::ofstream manifest(out / "pages.tsv", std::ios::trunc);
  manifest << "# language\tpage\tfile\tcommands\n";
  int failures = 0, written = 0;
  for (const lang::KnownLanguage& language : lang::knownLanguages()) {
    for (const Scenario& scenario : scenarios()) {
      const fs::path dir = fs::absolute(out / language.name / scenario.name);
      fs::remove_all(dir);
      fs::create_directories(dir);
      const std::string temp = dir.string() + "/";
      World world(libraries, language.ids.front(), temp);
      if (!world.ok) {
        std::cerr << language.name << ": the world could not be set up\n";
        return 1;
      }
      scenario.run(world);
      // Everything the program leaves in its temp folder.
      std::vector<std::string> names(std::begin(kPageFileNames), std::end(kPageFileNames));
      for (const char* f : ui::kRemotePageFiles) names.emplace_back(f);
      for (const std::string& name : names) {
        const std::optional<std::string> bytes = world.fake.fs.contents(temp + name);
        if (bytes) writeOut(dir / name, *bytes);
      }
      for (const FileExpectation& f : scenario.files) {
        if (!fs::exists(dir / f.file)) {
          std::cerr << language.name << "/" << scenario.name << ": " << f.file << " was not written\n";
          ++failures;
          continue;
        }
        manifest << language.name << "\t" << scenario.name << "\t" << f.file << "\t" << joined(f.commands) << "\n";
        ++written;
      }
    }
  }
  std::cout << written << " page files written to " << out.string() << "\n";
  return failures == 0 ? 0 : 1;
}
