#include "updater/install/companion_install.h"

#include "platform/text_case.h"
#include "updater/install/firmware_package.h"
#include "updater/install/program_check.h"
#include "updater/ui/ui_controller.h"

namespace kelva::install {

namespace {

constexpr std::uint32_t kManualStepPauseMs = 200;

}  // namespace

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
    switch (ch) {
      case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*': return false;
      default: break;
    }
  }
  // Windows drops a trailing point or blank, so "a." and "a" would be one file.
  if (name.back() == '.' || name.back() == ' ') return false;
  // Device names stay devices whatever extension follows them.
  const std::string stem = platform::upperAscii(name.substr(0, name.find('.')));
  std::string trimmed = stem;
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* d : kDevices) {
    if (trimmed == d) return false;
  }
  if (trimmed.size() == 4 && (trimmed.compare(0, 3, "COM") == 0 || trimmed.compare(0, 3, "LPT") == 0) &&
      trimmed[3] >= '0' && trimmed[3] <= '9') {
    return false;
  }
  return true;
}

bool IsPlainChildOf(std::string_view folder, std::string_view path) {
  if (folder.empty() || !isPathSeparator(folder.back()) || path.size() <= folder.size()) return false;
  for (std::size_t i = 0; i < folder.size(); ++i) {
    const char a = isPathSeparator(folder[i]) ? '\\' : platform::lowerAscii(folder[i]);
    const char b = isPathSeparator(path[i]) ? '\\' : platform::lowerAscii(path[i]);
    if (a != b) return false;
  }
  return IsPlainFileName(path.substr(folder.size()));
}

std::string WithTrailingSeparator(std::string folder) {
  if (folder.empty() || !isPathSeparator(folder.back())) folder += '\\';
  return folder;
}

// What differs between the two items.
struct CompanionInstall::Item {
  const char* function;
  int itemIndex;       // into CatalogueResults::itemStates
  int progressCode;
  std::uint32_t pauseMs;  // after each progress step
  WorkflowEvent event;
  const char* setLine;
  bool logFailures;    // the manual names its failures in the trace
  std::string linkName;
  std::string target;
  std::string description;
  bool writeVersion;   // the converter records its version number
  std::atomic<bool>* installed;
};

CompanionInstall::CompanionInstall(CompanionDependencies deps)
    : p_(deps.platform),
      settings_(deps.settings),
      install_(deps.install),
      results_(deps.results),
      state_(deps.state),
      showProgress_(std::move(deps.showProgress)),
      folders_(deps.platform.shell, deps.platform.resources, deps.platform.codePage, deps.platform.debug),
      trace_(deps.platform.debug) {}

void CompanionInstall::URLUpdateUserManual() {
  Item item{"URLUpdateUserManual",
            kItemUserManual,
            ui::kProgressUserManual,
            kManualStepPauseMs,
            kEventUpgradeUM,
            "SET ----- UpgradeUM %d\n",
            true,
            install_.userManualName,
            install_.userManualPath,
            kManualDescription,
            false,
            &install_.manualInstalled};
  // The manual's name and type come from the catalogue: a "manual" that is a
  // program by its name would run from its shortcut, so it must be our
  // publisher's like any program.
  if (!IsDocumentFileName(install_.userManualPath) &&
      !AcceptDownloadedProgram(p_, trace_, kUnitUpdate, item.function, install_.userManualPath)) {
    finish(item, 9);
    return;
  }
  install(item);
}

void CompanionInstall::URLUpdateSMC() {
  Item item{"URLUpdateSMC",
            kItemMediaConverter,
            ui::kProgressMediaConverter,
            0,
            kEventUpgradeSMC,
            "SET ----- UpgradeSMC %d\n",
            false,
            std::string(kConverterLinkName) + " (" + results_.records.converter.version + ")",
            install_.converterPath,
            kConverterDescription,
            true,
            &install_.converterInstalled};
  // The shortcut would let the user run the program: only our publisher's.
  // A converter of the link kind is a web address, not a program.
  if (results_.records.converter.kindIsUrl == 0 &&
      !AcceptDownloadedProgram(p_, trace_, kUnitUpdate, item.function, install_.converterPath)) {
    finish(item, 9);
    return;
  }
  install(item);
}

std::string CompanionInstall::StartMenuFolder() {
  std::string programs;
  if (!folders_.GetSpecialFolderPath(platform::kCsidlPrograms, &programs)) return std::string();
  return programs + kMakerFolder + "\\" + kProductFolder + "\\";
}

void CompanionInstall::progress(const Item& item, int percent) {
  if (showProgress_) showProgress_(percent, item.progressCode);
  if (item.pauseMs != 0) p_.clock.sleepMs(item.pauseMs);
}

void CompanionInstall::finish(const Item& item, int state) {
  results_.itemStates[item.itemIndex] = state;
  if (state == ui::kStatusInstalled) *item.installed = true;
  platform::Event* done = state_.events[item.event].get();
  trace_.debugTrace(item.setLine, done != nullptr ? eventTraceValue(*done) : 0);
  if (done != nullptr) done->set();
}

bool CompanionInstall::makeFolder(const std::string& path) {
  const platform::SysError e = p_.fs.createDirectory(path);
  if (e == platform::kOk) return true;
  if (e != platform::kErrAlreadyExists) return false;
  // A file of that name is no folder to put shortcuts in.
  platform::FileInfo info;
  return p_.fs.getInfo(path, &info) == platform::kOk && info.isDirectory();
}

void CompanionInstall::install(const Item& item) {
  constexpr int kFailed = 9;
  progress(item, 1);
  std::string recent, programs;
  const bool foldersKnown = folders_.GetSpecialFolderPath(platform::kCsidlRecent, &recent) &&
                            folders_.GetSpecialFolderPath(platform::kCsidlPrograms, &programs);
  progress(item, 10);
  if (!foldersKnown) {
    trace_.debugTrace("%s--%s: No Recent or Programs folder.\n", kUnitUpdate, item.function);
    finish(item, kFailed);
    return;
  }

  std::string folder = programs + kMakerFolder;
  progress(item, 20);
  if (!makeFolder(folder)) {
    if (item.logFailures) trace_.debugTrace("%s--%s: Failed to create directory Dorvane.\n", kUnitUpdate, item.function);
    finish(item, kFailed);
    return;
  }
  progress(item, 30);
  folder += std::string("\\") + kProductFolder;
  progress(item, 40);
  if (!makeFolder(folder)) {
    if (item.logFailures) {
      trace_.debugTrace("%s--%s: Failed to create directory Kelva Updater.\n", kUnitUpdate, item.function);
    }
    finish(item, kFailed);
    return;
  }

  progress(item, 50);
  if (!IsPlainFileName(item.linkName)) {
    // The name comes from the catalogue; it must not lead the link elsewhere.
    trace_.debugTrace("%s--%s: Refused the shortcut name.\n", kUnitUpdate, item.function);
    finish(item, kFailed);
    return;
  }
  const std::string recentLink = recent + item.linkName + ".lnk";
  const std::string startMenuLink = folder + "\\" + item.linkName + ".lnk";
  const std::string recentFile = p_.shell.shortcutFile(recentLink);
  const std::string startMenuFile = p_.shell.shortcutFile(startMenuLink);
  progress(item, 60);

  bool makeLink;
  if (item.writeVersion) {
    // A new converter version has a new link name; the same one is in place.
    platform::FileInfo info;
    makeLink = p_.fs.getInfo(startMenuFile, &info) != platform::kOk;
  } else {
    makeLink = !install_.manualFileExisted;
  }
  if (makeLink) {
    // A failure here shows in the copy that follows.
    folders_.CreateShortCut(item.target, item.linkName, platform::kCsidlRecent, item.description, "", 0);
    progress(item, 80);
    if (item.writeVersion) {
      settings_.RegSetDWORDKeyWithValue(settings::kInstalledConverterVersion,
                                        static_cast<std::uint32_t>(results_.records.converter.serverVersion));
    }
    if (p_.fs.copyFile(recentFile, startMenuFile, false, nullptr) != platform::kOk) {
      if (item.logFailures) trace_.debugTrace("%s--%s: Failed in CopyFile.\n", kUnitUpdate, item.function);
      p_.fs.deleteFile(recentFile);
      finish(item, kFailed);
      return;
    }
    progress(item, 90);
    p_.fs.deleteFile(recentFile);
  }
  progress(item, 100);
  finish(item, ui::kStatusInstalled);
}

}  // namespace kelva::install
