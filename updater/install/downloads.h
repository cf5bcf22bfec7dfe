// The download jobs: the application folder and the package work folder, the
// starter that runs one worker per selected item (application, firmware
// package, user manual, media converter) and collects them, the workers with
// their progress callbacks, and the cancel commands of the download page.
//
// Threads: the starter runs on a thread of its own (startAllDownloadsThread)
// and starts up to four workers; each worker downloads through the HTTP
// client, whose transfer thread calls the worker's progress callback after
// every block. The cancel commands run on the user-interface thread.
//
// Cancel is cooperative: a cancel command sets the item's cancel flag, the
// item's progress callback returns it, and the HTTP client stops after the
// block in hand (or gives the transfer up after its grace time). The worker
// then runs its failure path, which removes the partial file and signals the
// item's completion event, so the starter's wait always ends. No thread is
// ever ended from outside. At exit, stop() makes every callback ask for the
// end of its transfer and lets the starter leave its wait without going on to
// the pages.
//
// Every worker signals its completion event exactly once per run, on every
// path; the starter waits for the events of the workers it started and then
// joins them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/net/http_client.h"
#include "common/settings/settings_store.h"
#include "common/util/temp_file_names.h"
#include "common/util/trace.h"
#include "platform/platform.h"
#include "platform/thread.h"
#include "updater/catalogue/update_selection.h"
#include "updater/install/install_state.h"
#include "updater/shell/startup.h"
#include "updater/ui/ui_controller.h"

namespace kelva::install {

// Calls into the user interface and into the other install steps. Any may be
// empty (then nothing is shown, or the step counts as failed where a result is
// needed).
struct DownloadHooks {
  // UiController::ShowProgress(percent, progress code); from the transfer
  // threads and the workers.
  std::function<void(int percent, int progressCode)> showProgress;
  // UiController::SetState: 8 shows the error page (through the error code),
  // 2 the update list.
  std::function<void(int workflowState)> setState;
  // Rebuild the download page (a cancel took an item out of it), and redraw
  // the main page.
  std::function<void()> rebuildDownloadPage;
  std::function<void()> redrawPage;
  // Unpacks and checks the downloaded firmware package; returns the firmware
  // item state (6 usable, 7 not).
  std::function<int()> unpackAndCheck;
  // The install stage, on the starter's thread.
  std::function<void()> processWithUpdates;
  // The manual entry the user chose (UiController::manualChosen); entry 0
  // when empty or out of range.
  std::function<int()> chosenManual;
};

class Downloads {
 public:
  // Results of the folder operations.
  static constexpr int kSettingsKeyMissing = 110;
  static constexpr int kPackageFolderFailed = 267;

  // Pauses (through the clock: real in the program, instant in tests).
  static constexpr std::uint32_t kStarterPauseMs = 500;
  static constexpr std::uint32_t kApplicationPauseMs = 200;
  static constexpr std::uint32_t kItemPauseMs = 2000;  // manual and converter after success; manual before
  static constexpr std::uint32_t kManualBlockPauseMs = 100;
  static constexpr std::uint32_t kFirmwareBlockPauseMs = 10;
  static constexpr std::uint32_t kCancelFirstPauseMs = 200;
  static constexpr std::uint32_t kCancelSecondPauseMs = 500;
  // A partial file that a given-up transfer still holds open is removed once
  // that transfer has closed it: the worker retries this often, this far apart.
  static constexpr int kDeleteTries = 40;
  static constexpr std::uint32_t kDeleteRetryMs = 250;
  // The starter looks at the stop request this often while it waits (real
  // time: the events' own wait).
  static constexpr std::uint32_t kWaitSliceMs = 250;

  static constexpr char kScrambledName[] = "KelvaUpdater.xor";
  static constexpr char kUnscrambledName[] = "KelvaUpdater.tmp";

  Downloads(platform::Platform& platform, HttpClient& http, SettingsStore& settings, TempFileNames& tempNames,
            UpdaterState& state, CatalogueResults& results, ui::UiFlags& flags, InstallState& install,
            std::uint8_t unscrambleKey, DownloadHooks hooks);
  // Stops the transfers and waits for the starter (see stop()).
  ~Downloads();
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  // The application folder from "UPDATERPATH": 0, or 110 when the settings
  // key cannot be opened (the folder then keeps its value).
  int BuildDestinationPath();
  // Creates this run's package work folder: 0, or 267 when neither the TEMP
  // nor the system drive's folder could be made.
  int BuildFirmwarePath();

  // StartAllDownloads on a thread of its own; false when it could not start
  // (or a previous starter still runs).
  bool startAllDownloadsThread();
  // The starter's body, on the calling thread: starts the workers of the
  // selected items, waits for all of them and then shows the error page, runs
  // the install stage or goes back to the update list.
  void StartAllDownloads();

  // The workers' bodies (each on the calling thread).
  void URLDownloadApplication();
  void URLDownloadFirmware();
  void URLDownloadUserManual();
  void URLDownloadSMC();

  // The progress callbacks; `user` is the item's callback context.
  static int DownloadApplicationCallback(int callKind, int contentLength, double bytesSoFar, void* user, int userValue,
                                         int noProgressData);
  static int DownloadFirmwareCallback(int callKind, int contentLength, double bytesSoFar, void* user, int userValue,
                                      int noProgressData);
  static int DownloadUserManualCallback(int callKind, int contentLength, double bytesSoFar, void* user,
                                        int userValue, int noProgressData);
  static int DownloadSMCCallback(int callKind, int contentLength, double bytesSoFar, void* user, int userValue,
                                 int noProgressData);

  // The cancel commands of the download page (user-interface thread).
  void CancelFirmwareDownload();
  void CancelUserManualDownload();
  void CancelSMCDownload();

  // The exit path: asks every transfer to end, lets the starter leave its
  // wait, and waits up to `waitMs` (real time) for the starter to end; a
  // starter still busy after that (for instance in the install stage) is
  // abandoned, as the exit path abandons every thread that still runs.
  void stop(std::uint32_t waitMs = 10000);
  // True after stop() when the starter did not end within its bound and
  // still runs (the program must then outlive it).
  bool abandoned() const { return stopping_ && starter_ != nullptr; }

  // The percentage shown for `bytes` of an item whose catalogue size is
  // `catalogueSize` (0: missing or unreadable) and whose server stated
  // `serverLength` (-1: none): bytes x 100 / catalogue size, at least 1, no
  // upper bound. Without a catalogue size the server's length stands in;
  // without either the display stays at 1 until the worker shows 100.
  static int percentage(double bytes, std::uint64_t catalogueSize, int serverLength);
  // A catalogue size text (decimal byte count, blanks around it allowed) as a
  // number; 0 for anything else, including a value beyond 64 bits.
  static std::uint64_t catalogueSize(std::string_view text);

 private:
  struct CallbackContext {
    Downloads* self;
    int item;
  };

  int progress(int item, int contentLength, double bytesSoFar, int noProgressData);
  bool download(int item, const std::string& url, const std::string& path);
  // Records a finished download under the lock: state 6 and true when it
  // succeeded and was not cancelled; else state 7 (a cancelled item keeps the
  // state its cancel gave it) and false.
  bool finishDownload(int item, bool ok);
  void deletePartial(const std::string& path);
  void signal(int workflowEvent, const char* setName);
  void cancel(int item);
  std::atomic<bool>* cancelFlag(int item);
  bool cancelled(int item);
  int itemState(int item);
  void setItemState(int item, int value);
  std::string itemUrl(int item);
  std::string itemSizeText(int item);
  int manualIndex();

  platform::Platform& p_;
  HttpClient& http_;
  SettingsStore& settings_;
  TempFileNames& tempNames_;
  UpdaterState& state_;
  CatalogueResults& results_;
  ui::UiFlags& flags_;
  InstallState& install_;
  std::uint8_t unscrambleKey_;
  DownloadHooks hooks_;
  Trace trace_;

  // Guards the item states and selection flags this unit reads and writes
  // (workers, cancel commands, the starter).
  platform::Mutex mu_;
  CallbackContext contexts_[kItemCount];
  std::atomic<bool> stopping_{false};
  std::unique_ptr<platform::Thread> starter_;
  std::shared_ptr<platform::Event> starterDone_;
};

// A name made of catalogue text, fit to be one file name in the application
// folder: every character that could lead elsewhere (separators, a drive
// colon, wildcards, control characters) becomes "_".
std::string plainFileName(std::string_view text);

}  // namespace kelva::install
