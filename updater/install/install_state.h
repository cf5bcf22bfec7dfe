// The values the download and installation steps share: where downloads
// land, the package work folder, the names of the manual and the converter,
// the firmware file table the package check hands to the installation, and
// the launch request of a package that brings its own program.
//
// One per process, owned by the updater's session. Values that other parts
// already keep stay there: the item states and selection flags in
// CatalogueResults, the cancel flags in ui::UiFlags, the completion events
// and the error code in UpdaterState.
//
// Threads: the folders and names are written before the workers start (or
// by the one worker that owns them) and read afterwards; the flags that the
// user-interface thread and the workers both touch are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kelva::install {

// One file of an unpacked firmware package and where it goes on the player.
struct FirmwareFile {
  std::string fileName;    // FILENAME, or NEW FILENAME where that applies
  std::string size;        // decimal byte count, as the header gives it
  std::string targetPath;  // full path on the player
};

struct InstallState {
  // --- Downloads ---
  std::string applicationFolder;  // the updater's folder, ends with a separator
  std::string packageWorkFolder;  // this run's unpack folder
  std::string packageFile;        // the downloaded, still packed firmware package
  std::string userManualName;
  std::string userManualPath;
  std::string converterFileName;
  std::string converterPath;
  std::atomic<bool> manualFileExisted{false};
  std::atomic<int> runningDownloads{0};

  // --- Firmware package ---
  std::vector<FirmwareFile> firmwareFiles;
  bool launch = false;
  std::string launchCommand;
  std::uint64_t playerFreeBytes = 0;
  // Set by every successful firmware installation; firmware is offered no
  // more while it is set.
  std::atomic<bool> firmwareInstalled{false};

  // --- Sequence ---
  // Set once the manual's or the converter's shortcut is in place; the offer
  // clean-up before a new check stops offering an installed item.
  std::atomic<bool> manualInstalled{false};
  std::atomic<bool> converterInstalled{false};
};

}  // namespace kelva::install
