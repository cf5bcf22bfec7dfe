// The user-interface controller: the workflow state, the page builder, the
// page commands of the two browser windows, the update list and its progress
// frames.
//
// Threads. Every page file except the progress frames is built, written and
// displayed on the user-interface thread only (BrowserEvents, and calls made
// there): other threads reach it through BrowserWindows::sendCommand (the
// hidden main window's commands 3503 and 40010), so two writers never meet
// on "tmp.htm" or "iframe.htm". ShowProgress may be called from any thread:
// each progress file has its own writer, and every page file is written to a
// unique temporary name and renamed over the old one, so a reader never sees
// a half-written page. The values other threads read or write (the workflow
// state and the flags below) are atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/config/build_settings.h"
#include "common/util/trace.h"
#include "platform/browser_windows.h"
#include "platform/platform.h"
#include "updater/catalogue/net_access.h"
#include "updater/catalogue/update_selection.h"
#include "updater/device/device_config.h"
#include "updater/lang/language_table.h"
#include "updater/shell/startup.h"
#include "updater/ui/transfer_steps.h"

namespace kelva::ui {

// Workflow states.
enum WorkflowState : int {
  kStateIdle = 0,
  kStateChecking = 1,
  kStateList = 2,
  kStateNoUpdates = 3,
  kStateDownloading = 4,
  kStateUpdating = 5,
  kStateSummary = 6,
  kStateRetrieving = 7,
  kStateError = 8,
};

// Page identifiers.
enum PageId : int {
  kPageAbout = 0,
  kPageMain = 3,
  kPageList = 4,
  kPageDownloadList = 5,
  kPageUpdateList = 6,
  kPageChecking = 11,
  kPageNoUpdates = 12,
  kPageRetrieving = 13,
  kPageSummary = 14,
  kPageError = 15,
  kPageMainError = 99,
};

// Template resource ids (RT_HTML, language 1033).
enum TemplateId : std::uint32_t {
  kTemplateMain = 159,
  kTemplateAbout = 160,
  kTemplateList = 168,
  kTemplateWait = 169,
  kTemplateMessage = 172,
  kTemplateSummary = 4,
  kTemplateRegions = 167,
  kTemplateLanguages = 166,
  kTemplateProgress = 164,
  kTemplateDone = 163,
};

// The file under updater/ui/templates behind each template id (the build
// embeds the same list; tools and tests that load templates from the tree
// read it here).
struct TemplateFile {
  TemplateId id;
  const char* file;
};
inline constexpr TemplateFile kTemplateFiles[] = {
    {kTemplateMain, "main_159.htm"},       {kTemplateAbout, "about_160.htm"},      {kTemplateList, "list_168.htm"},
    {kTemplateWait, "wait_169.htm"},       {kTemplateMessage, "message_172.htm"},  {kTemplateSummary, "summary_4.htm"},
    {kTemplateRegions, "regions_167.htm"}, {kTemplateLanguages, "languages_166.htm"},
    {kTemplateProgress, "progress_164.htm"}, {kTemplateDone, "done_163.htm"},
};

// Commands sent to the hidden main window by the workflow threads.
inline constexpr int kCommandShowUpdateList = 3503;  // ShowUpdatesAvailable
inline constexpr int kCommandShowState = 40010;      // SetState(workflow state)
// The install stage: the update list of the installation (page 6) into
// "iframe.htm", then the main page.
inline constexpr int kCommandShowInstallList = 3504;

// The auto-hide timer of the pop-up, and the fade time.
inline constexpr int kAutoHideTimer = 1;
inline constexpr std::uint32_t kAutoHideMs = 20000;
inline constexpr std::uint32_t kAnimationMs = 1000;

// Progress codes of the items.
inline constexpr int kProgressApplication = 7;
inline constexpr int kProgressFirmware = 8;
inline constexpr int kProgressUserManual = 9;
inline constexpr int kProgressMediaConverter = 10;

// Item statuses the pages read.
inline constexpr int kStatusCancelled = 0;
inline constexpr int kStatusNotOffered = 1;
inline constexpr int kStatusOffered = 2;
inline constexpr int kStatusSelected = 3;
inline constexpr int kStatusDownloaded = 6;
inline constexpr int kStatusFailed = 7;
inline constexpr int kStatusReady = 8;
inline constexpr int kStatusInstalled = 10;

// Error codes the pages show.
inline constexpr int kErrorNoInternet = 1;
inline constexpr int kErrorDownloadFailed = 6;
inline constexpr int kErrorNoSpace = 8;

// The page resources fetched from the support server at start.
inline constexpr const char* kRemotePageFiles[] = {
    "style.css",   "dorvanenewlogo.jpg", "moreinfo.jpg",    "background.jpg",         "clockT.gif",
    "all.gif",     "menubgover.gif",     "warning.gif",     "Summary_SMC.gif",        "Summary_UM.gif",
    "dorvane_device_out.gif", "Summary_UM_Vista.gif", "Summary_SMC_Vista.gif",
};
inline constexpr char kRemotePagePath[] = "/kelva/gui/";

// The user-interface flags shared with other threads.
struct UiFlags {
  std::atomic<int> workflowState{kStateIdle};
  std::atomic<bool> cancelLayer{false};
  std::atomic<bool> showMessage{false};
  std::atomic<bool> disclaimerConfirmed{false};
  std::atomic<bool> converterSelected{false};
  std::atomic<bool> firmwareCancelled{false};
  std::atomic<bool> manualCancelled{false};
  std::atomic<bool> converterCancelled{false};
  std::atomic<bool> autoHideRunning{false};
};

struct UiDependencies {
  platform::Platform& platform;
  const BuildSettings& build;
  lang::LanguageTable& strings;
  UpdaterState& state;
  CatalogueResults& results;
  DeviceConfigState& deviceConfig;
  TransferSteps& transfers;
  NetAccess& net;                             // ExtractAllFilesRemote
  std::function<bool()> internetAvailable;    // isInternetAvailable
  std::string applicationVersion;             // GetApplicationVersion
};

class UiController : public platform::BrowserEvents {
 public:
  explicit UiController(UiDependencies deps);
  ~UiController() override;

  // User-interface thread, once: the windows made on it (kept, not owned).
  // Creates both windows, loads the templates, writes "iframeDone.htm" and
  // fetches the page resources (ExtractAllFilesRemote).
  void CreateBrowserWindows(platform::BrowserWindows& windows);
  // Loads the templates only (tests that build pages without windows).
  bool LoadTemplates();

  // --- User-interface thread ---
  void SetState(int state);
  void ShowUpdatesAvailable();
  void ShowAbout();
  void ShowMainPage(int pageId);
  void BuildIframePage(int pageId);
  void ProcessWithDownload();
  bool ExtractAllFilesRemote();
  // The page text of `pageId` built from its template (no file written).
  std::u16string BuildPage(int pageId);
  std::u16string BuildUpdateList();
  std::u16string BuildIframeDownloadHTML(int pageId);
  void BuildRegionList();
  void BuildLanguageList();

  // --- Any thread ---
  void ShowProgress(int percent, int item);
  // AvailableBytes: free bytes on the player in either USB mode.
  std::uint64_t AvailableBytes();

  // BrowserEvents.
  void onPageCommand(platform::BrowserWindow window, int command) override;
  void onCloseRequest(platform::BrowserWindow window) override;
  void onTimer(int timerId) override;
  void onCommand(int commandId) override;

  // The summary rows (the install stage's builder): given the summary
  // frame's template, returns it filled. Set before the windows exist.
  // Without it the summary shows its frame only.
  void setSummaryRowBuilder(std::function<std::u16string(std::u16string)> build) {
    summaryRows_ = std::move(build);
  }

  UiFlags& flags() { return flags_; }
  int workflowState() const { return flags_.workflowState; }
  void setWorkflowState(int state) { flags_.workflowState = state; }
  // The chosen manual language entry, -1 when none (user-interface thread).
  int manualChosen() const { return manualChosen_; }

 private:
  void handleMainCommand(int command);
  void rebuildListAndMain();
  void toggleFirmware();
  bool firmwareFits(const FirmwareEntry& entry);
  void requestNoSpaceMessage();
  void cancelDownloads();
  void fadeMainIn();
  void fadeMainOut();

  std::u16string text(std::uint32_t id) const;
  std::u16string outside(const std::string& narrow) const;  // escaped outside text
  std::u16string outsideUrl(const std::string& narrow) const;
  std::u16string templateText(std::uint32_t id) const;
  bool writePage(int pageFile, std::u16string_view text);
  bool writeBytes(const std::string& path, std::string_view bytes);
  void display(platform::BrowserWindow window);

  void fillCommonTags(std::u16string& page, int pageId);
  void fillMainPage(std::u16string& page, int pageId);
  std::u16string errorMessage();
  std::u16string firmwareSizeText() const;
  const FirmwareEntry* chosenFirmware() const;
  bool regionChoiceAvailable() const;
  bool firmwareOffered() const;
  bool manualOffered() const;
  bool converterOffered() const;
  std::u16string firmwareRegionName() const;
  std::u16string row(int item, int mode);
  std::u16string itemRowMarkup(bool busy, bool updating, const std::u16string& checkbox, const std::u16string& line,
                               const std::string& version, const std::string& date, const std::string& size,
                               bool selected, const std::u16string& status, const std::u16string& cancel);
  std::u16string BuildItemRow(int item, int status);
  std::u16string choiceCells(int count, int firstCommand, const std::function<std::u16string(int)>& name,
                             const std::function<bool(int)>& shown);
  int itemStatus(int item) const;

  platform::Platform& p_;
  const BuildSettings& build_;
  lang::LanguageTable& strings_;
  UpdaterState& state_;
  CatalogueResults& results_;
  DeviceConfigState& deviceConfig_;
  TransferSteps& transfers_;
  NetAccess& net_;
  std::function<bool()> internetAvailable_;
  std::string applicationVersion_;
  Trace trace_;

  platform::BrowserWindows* windows_ = nullptr;
  UiFlags flags_;
  std::map<std::uint32_t, std::u16string> templates_;
  std::string progressTemplate_;  // 8-bit, as stored
  std::u16string scriptText_;
  int manualChosen_ = -1;
  std::atomic<unsigned> writeSerial_{0};
  std::function<std::u16string(std::u16string)> summaryRows_;
};

}  // namespace kelva::ui
