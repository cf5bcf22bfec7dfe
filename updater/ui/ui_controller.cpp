/*
 * Builds the updater's HTML pages from stored templates and numbered texts, writes them to page
 * files, and has the browser windows show them. It also turns page commands, close requests and
 * the auto-hide timer into changes of selection and workflow state. CreateBrowserWindows has to
 * run first, because it stores the windows, loads the templates and fetches the remote page files.
 * After that, SetState, ShowUpdatesAvailable and onCommand pick pages: BuildPage fills a template
 * with ReplaceTag, writePage or writeBytes puts the result in place, and display shows the main
 * frame file. Selection lives in results_, the region choice in deviceConfig_, the error code and
 * page paths in state_, and the workflow state and dialog flags in flags_. Every command handler
 * reads and changes these before it rebuilds the pages.
 */
#include "updater/ui/ui_controller.h"

#include <cstdlib>
#include <vector>

#include "common/util/file_helper.h"
#include "common/util/text_file_write.h"
#include "updater/device/disk_helpers.h"
#include "updater/ui/page_text.h"

namespace kelva::ui {

namespace {

// Unit labels that open the trace lines, so page and window work can be told apart from the
// download start in the debug output.
constexpr char kUnitDriver[] = "UIDriver";
constexpr char kUnitDownload[] = "UIDownload";

// Which page files the items' progress frames are, and their frame ids.
struct ItemInfo {
  // Index into state_.pageFiles of the file that ShowProgress rewrites for this item's progress
  // bar.
  int pageFile;
  // Id given to the item's progress iframe, and the frame name that the reload script built in
  // BuildIframeDownloadHTML refers to.
  const char16_t* frameId;
  // Source file of the progress iframe placed in a busy row by row().
  const char16_t* frameFile;
  // Number in the app: link sent by the row's checkbox while the item is only offered; 79 and 80
  // match the firmware and converter toggles in handleMainCommand.
  int checkboxCommand;
  // Number in the row's Cancel link; handleMainCommand maps 82, 83 and 84 to the per-item cancels,
  // and the application row never gets a link.
  int cancelCommand;
};
// Indexed by the item constants in row() and BuildIframeDownloadHTML, and by item minus
// kProgressApplication in ShowProgress, so the entries have to stay in item order.
const ItemInfo kItems[kItemCount] = {
    {kPageIframeApp, u"IFrameApp", u"iframeApp.htm", 0, 0},
    {kPageIframeFirm, u"IFrameFirm", u"iframeFirm.htm", 79, 82},
    {kPageIframeUM, u"IFrameUM", u"iframeUM.htm", 76, 83},
    {kPageIframeSMC, u"IFrameSMC", u"iframeSMC.htm", 80, 84},
};

// Decimal text widened to UTF-16, so 73 becomes u"73"; used for app: command numbers and error
// codes.
std::u16string num(long long n) { return Ascii16(std::to_string(n)); }

// Reads only the leading decimal digits and stops at the first other character, so "1048576 bytes"
// gives 1048576 and both "" and "abc" give 0.
std::uint64_t parseSize(const std::string& text) {
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Builds an onclick attribute that navigates to app:N; appAction(73) yields
// onclick='location.href="app:73"'. The numbers match the cases in handleMainCommand.
std::u16string appAction(int command) { return u"onclick='location.href=\"app:" + num(command) + u"\"'"; }

}  // namespace

// Keeps the shared dependencies and moves in the internet probe and the version text. windows_ is
// set only by CreateBrowserWindows, and the display and fade helpers check it for null until then.
UiController::UiController(UiDependencies deps)
    : p_(deps.platform),
      build_(deps.build),
      strings_(deps.strings),
      state_(deps.state),
      results_(deps.results),
      deviceConfig_(deps.deviceConfig),
      transfers_(deps.transfers),
      net_(deps.net),
      internetAvailable_(std::move(deps.internetAvailable)),
      applicationVersion_(std::move(deps.applicationVersion)),
      trace_(deps.platform.debug) {}

UiController::~UiController() = default;

// --- Templates and files -----------------------------------------------------

bool UiController::LoadTemplates() {
  // Each of these templates is decoded through the platform code page and kept as UTF-16 text for
  // ReplaceTag.
  static constexpr std::uint32_t kIds[] = {kTemplateMain,      kTemplateAbout,   kTemplateList,
                                           kTemplateWait,      kTemplateMessage, kTemplateSummary,
                                           kTemplateRegions,   kTemplateLanguages, kTemplateDone};
  // A missing template makes the result false, but loading goes on so the other pages still work;
  // templateText then returns empty text for the missing id.
  bool all = true;
  for (std::uint32_t id : kIds) {
    std::vector<std::uint8_t> bytes;
    if (!p_.resources.loadProgramResource(platform::pageTemplateResourceType(), id, &bytes)) {
      trace_.debugTrace("%s--%s: template %u missing\n", kUnitDriver, "CreateBrowserWindows", static_cast<unsigned>(id));
      all = false;
      continue;
    }
    templates_[id] = p_.codePage.toUtf16(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  std::vector<std::uint8_t> progress;
  // The progress template stays as raw narrow bytes, because ShowProgress substitutes into it as
  // std::string and writes the bytes back unchanged.
  if (p_.resources.loadProgramResource(platform::pageTemplateResourceType(), kTemplateProgress, &progress)) {
    progressTemplate_.assign(progress.begin(), progress.end());
  } else {
    all = false;
  }
  return all;
}

// Returns empty text for an id that was never loaded, so BuildPage then fills tags into nothing
// and writes an empty page.
std::u16string UiController::templateText(std::uint32_t id) const {
  auto it = templates_.find(id);
  return it == templates_.end() ? std::u16string() : it->second;
}

bool UiController::writeBytes(const std::string& path, std::string_view bytes) {
  // A reader must never see a half-written page: write aside, then rename.
  const std::string temp = path + ".~" + std::to_string(writeSerial_.fetch_add(1));
  FileHelper files(p_.fs, p_.debug);
  // FileHelper reports success as 1; on any other result, or when the rename fails, the temp file
  // is removed so no leftovers build up.
  if (files.writeMemoryToFile(temp, bytes, true) != 1) {
    p_.fs.deleteFile(temp);
    return false;
  }
  if (p_.fs.moveFile(temp, path, true) != platform::kOk) {
    p_.fs.deleteFile(temp);
    return false;
  }
  return true;
}

// Same write-aside-then-rename scheme as writeBytes, but the UTF-16 text is encoded through
// WritePage with the platform code page.
bool UiController::writePage(int pageFile, std::u16string_view text) {
  const std::string& path = state_.pageFiles[pageFile];
  const std::string temp = path + ".~" + std::to_string(writeSerial_.fetch_add(1));
  if (WritePage(p_.fs, p_.codePage, temp, text) != 1) {
    p_.fs.deleteFile(temp);
    return false;
  }
  if (p_.fs.moveFile(temp, path, true) != platform::kOk) {
    p_.fs.deleteFile(temp);
    return false;
  }
  return true;
}

void UiController::display(platform::BrowserWindow window) {
  // Shows whatever was last written to the shared kPageTmp file, so callers write the page before
  // they call this.
  if (windows_ != nullptr) windows_->displayPage(window, state_.pageFiles[kPageTmp]);
}

// The order matters: windows_ is stored before anything can display, and templates are loaded
// before the finished bar is built from kTemplateDone. The results of LoadTemplates, writeBytes
// and ExtractAllFilesRemote are not checked here.
void UiController::CreateBrowserWindows(platform::BrowserWindows& windows) {
  windows_ = &windows;
  windows.create(platform::BrowserWindow::About);
  windows.create(platform::BrowserWindow::Main);
  LoadTemplates();
  // The finished progress bar, as 16-bit little-endian text without a mark.
  const std::u16string done = templateText(kTemplateDone);
  std::string bytes;
  bytes.reserve(done.size() * 2);
  // Low byte first, then high byte, one code unit at a time: u'A' (0x0041) becomes 0x41 0x00.
  for (char16_t c : done) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>((c >> 8) & 0xFF);
  }
  writeBytes(state_.pageFiles[kPageIframeDone], bytes);
  ExtractAllFilesRemote();
}

bool UiController::ExtractAllFilesRemote() {
  // Fetches each listed file from the support server into the temp folder, capped at
  // kMaxStoredFileBytes, and stops at the first failure, so the files after it are not fetched.
  for (const char* name : kRemotePageFiles) {
    const std::string url = build_.supportServer + kRemotePagePath + name;
    if (!net_.downloadUrlToFile(url, state_.tempFolder + name, kMaxStoredFileBytes)) {
      trace_.debugTrace("%s--%s: %s not fetched\n", kUnitDriver, "ExtractAllFilesRemote", url.c_str());
      return false;
    }
  }
  return true;
}

// --- Texts ----------------------------------------------------------------------

std::u16string UiController::text(std::uint32_t id) const { return strings_.String(id); }

// Narrow text from records or build settings is decoded with the code page and HTML-escaped before
// it goes into a page.
std::u16string UiController::outside(const std::string& narrow) const {
  return EscapeText(p_.codePage.toUtf16(narrow));
}

// As outside, but escaped for use inside a URL attribute.
std::u16string UiController::outsideUrl(const std::string& narrow) const {
  return EscapeUrl(p_.codePage.toUtf16(narrow));
}

const FirmwareEntry* UiController::chosenFirmware() const {
  const auto& fw = results_.records.firmware;
  // Yields null for a negative or too large index; with chosenFirmware -1, or 3 when the list has
  // three entries, no firmware row or size is shown.
  if (results_.chosenFirmware < 0 || static_cast<std::size_t>(results_.chosenFirmware) >= fw.size()) return nullptr;
  return &fw[results_.chosenFirmware];
}

// Firmware counts as offered only when the flag is set and the chosen index points to a real
// entry.
bool UiController::firmwareOffered() const { return results_.firmwareAvailable != 0 && chosenFirmware() != nullptr; }
bool UiController::regionChoiceAvailable() const {
  return deviceConfig_.crossRegionAvailable != 0 && !deviceConfig_.crossRegion.entries.empty();
}
bool UiController::manualOffered() const { return results_.manualFound != 0 && !results_.records.manuals.empty(); }
// A converter of the URL kind is offered even when it is not newer than the installed one.
bool UiController::converterOffered() const {
  const MediaConverterItem& c = results_.records.converter;
  return c.available != 0 && (c.newerThanInstalled != 0 || c.kindIsUrl != 0);
}

std::u16string UiController::firmwareSizeText() const {
  const FirmwareEntry* f = chosenFirmware();
  return f == nullptr ? std::u16string() : outside(f->sizeText);
}

// Falls back to entry 0 when the chosen index is out of range; with chosen -1 and three entries,
// entry 0's name is used. Empty when there are no entries.
std::u16string UiController::firmwareRegionName() const {
  const CrossRegionList& cross = deviceConfig_.crossRegion;
  if (cross.entries.empty()) return std::u16string();
  const int k = (cross.chosen >= 0 && static_cast<std::size_t>(cross.chosen) < cross.entries.size()) ? cross.chosen : 0;
  return EscapeText(cross.entries[k].name);
}

// --- Pages -------------------------------------------------------------------------

void UiController::fillCommonTags(std::u16string& page, int pageId) {
  // Runs after every BuildPage case except the list pages, which return early. On the error page
  // the capacity, version and region labels are blanked.
  const bool error = pageId == kPageMainError;
  ReplaceTag(page, u"<TAG_CAPACITY_NAME>", error ? u"" : text(4036) + u":");
  ReplaceTag(page, u"<TAG_FIRMWARE_VERSION_NAME>", error ? u"" : text(4026) + u":");
  ReplaceTag(page, u"<TAG_REGION_NAME>", error ? u"" : text(4028) + u":");
  ReplaceTag(page, u"<TAG_KELVA_ACCESSORIES>", outsideUrl(build_.accessoriesUrl));
  // The registration link is assembled from build settings unless the downloaded records supply
  // one, which then replaces it.
  std::string registration = build_.registrationHost + "/pls/ps/ps.ps_main?p_supplier=" + build_.registrationSupplier +
                             "&p_host=" + build_.registrationHost + "&p_parm=" + build_.registrationParm;
  if (!results_.records.registrationLink.empty()) registration = results_.records.registrationLink;
  ReplaceTag(page, u"<TAG_DEVICE_REGISTRATION>", outsideUrl(registration));
  ReplaceTag(page, u"<TAG_REGISTER_DEVICE_LINK>", text(4042));
  ReplaceTag(page, u"<TAG_CHECK_ACCESSORIES_LINK>", text(4043));
  ReplaceTag(page, u"<TAG_COPYRIGHT_TEXT>", text(4044));
  ReplaceTag(page, u"<TAG_TERMS_LINK>", text(4045));
  ReplaceTag(page, u"<TAG_PRIVACY_LINK>", text(4046));
  ReplaceTag(page, u"<TAG_TERMS_URL>", outsideUrl(build_.termsUrl));
  ReplaceTag(page, u"<TAG_PRIVACY_URL>", outsideUrl(build_.privacyUrl));
  ReplaceTag(page, u"<TAG_MORE_INFO_URL>", outsideUrl(build_.accessoriesUrl));
  ReplaceTag(page, u"<TAG_ROOT>", EscapeText(p_.codePage.toUtf16(state_.tempFolder)));
  // Matches BuildIframePage, which writes the summary into its own frame file; the main page loads
  // whichever frame fits the current state.
  ReplaceTag(page, u"<TAG_IFRAME_FILENAME>",
             flags_.workflowState == kStateSummary ? u"iframeSummary.htm" : u"iframe.htm");
}

// Fills the main window's title and its two buttons from the error code or the workflow state. The
// app: numbers 73/74 and 85/86 answer the cancel and disclaimer layers through handleMainCommand.
void UiController::fillMainPage(std::u16string& page, int pageId) {
  const DeviceIdentity& id = state_.device.identity;
  std::u16string mainValue, mainEnable, mainAction, cancelValue, cancelEnable, cancelAction, title;
  bool mainShown = true, cancelShown = true;
  const std::u16string disabled = u"disabled=\"true\"";
  const std::u16string showCancel = u"onclick=\"toggleBox('CancelLayer', 1)\"";
  ReplaceTag(page, u"<TAG_DEVICE_NAME>", outside(id.type));
  ReplaceTag(page, u"<TAG_BUTTON_YES_TEXT>", EscapeText(text(1080)));
  ReplaceTag(page, u"<TAG_BUTTON_NO_TEXT>", EscapeText(text(1081)));
  ReplaceTag(page, u"<TAG_ACTION_CANCEL_YES>", u"73");
  ReplaceTag(page, u"<TAG_ACTION_CANCEL_NO>", u"74");
  ReplaceTag(page, u"<TAG_ACTION_DISCLAIMER_YES>", u"85");
  ReplaceTag(page, u"<TAG_ACTION_DISCLAIMER_NO>", u"86");
  // On the error page the cancel button (app:73) closes the window, and the main button appears
  // only after a failed download.
  if (pageId == kPageMainError) {
    ReplaceTag(page, u"<TAG_DEVICE_IMAGE>", u"warning.gif");
    ReplaceTag(page, u"<TAG_CAPACITY>", u"");
    ReplaceTag(page, u"<TAG_FIRMWARE_VERSION>", u"");
    ReplaceTag(page, u"<TAG_REGION>", u"");
    ReplaceTag(page, u"<TAG_CANCEL_LAYER_TEXT>", u"");
    ReplaceTag(page, u"<TAG_CANCEL_LAYER_VISIBILITY>", u"hidden");
    cancelValue = text(1089);
    cancelAction = appAction(73);
    // The download-failed code is cleared here once the retry button (app:89) is offered. SetState
    // builds the error frame first, so errorMessage still sees the code.
    mainShown = state_.errorCode == kErrorDownloadFailed;
    if (mainShown) {
      mainValue = text(4050);
      mainAction = appAction(89);
      state_.errorCode = kErrorNone;
    }
    title = u"<font color=\"#FF0000\">" + text(4018) + u"</font>";
    ReplaceTag(page, u"<TAG_ACTION_MESSAGE_VISIBILITY>", u"hidden;");
    ReplaceTag(page, u"<TAG_MESSAGE_LAYER_TEXT>", u"");
    ReplaceTag(page, u"<TAG_BUTTON_OK_TEXT>", u"");
    ReplaceTag(page, u"<TAG_ACTION_DISCLAIMER_VISIBILITY>", u"hidden;");
    ReplaceTag(page, u"<TAG_DISCLAIMER_LAYER_TEXT>", u"");
  } else {
    ReplaceTag(page, u"<TAG_CANCEL_LAYER_TEXT>", text(1079));
    ReplaceTag(page, u"<TAG_CANCEL_LAYER_VISIBILITY>", flags_.cancelLayer ? u"visible" : u"hidden");
    ReplaceTag(page, u"<TAG_CAPACITY>", outside(id.capacity) + u".0 GB");
    ReplaceTag(page, u"<TAG_FIRMWARE_VERSION>", outside(id.version));
    ReplaceTag(page, u"<TAG_REGION>", deviceConfig_.regionDisplayName.empty() ? outside(id.region)
                                                                               : EscapeText(deviceConfig_.regionDisplayName));
    const std::string& image = results_.records.deviceImage;
    ReplaceTag(page, u"<TAG_DEVICE_IMAGE>", image.empty() ? u"all.gif" : outside(image));
    switch (flags_.workflowState.load()) {
      case kStateChecking:
        // While checking or retrieving, Cancel opens the page's own CancelLayer through toggleBox;
        // while downloading or updating, both buttons are disabled.
        mainValue = text(4015), mainEnable = disabled, cancelValue = text(1087), cancelAction = showCancel;
        title = text(4015);
        break;
      case kStateNoUpdates:
        mainValue = text(1082), mainAction = appAction(73), cancelShown = false, title = text(4010);
        break;
      case kStateDownloading:
        mainValue = text(4013), mainEnable = disabled, cancelValue = text(1087), cancelEnable = disabled;
        title = text(4008);
        break;
      case kStateUpdating:
        mainValue = text(4014), mainEnable = disabled, cancelValue = text(1087), cancelEnable = disabled;
        // While updating, the title changes to the red warning text when the firmware item is in
        // kStatusReady.
        title = results_.itemStates[kItemFirmware] == kStatusReady
                    ? u"<font color=\"#FF0000\">" + text(1023) + u"</font>"
                    : text(4009);
        break;
      case kStateSummary:
        mainValue = text(1089), mainAction = appAction(73), cancelShown = false, title = text(4011);
        break;
      case kStateRetrieving:
        mainValue = text(4016), mainEnable = disabled, cancelValue = text(1087), cancelAction = showCancel;
        title = text(4016);
        break;
      default:
        // In the list and other states, a negative count is clamped first. Start (app:81, which
        // calls ProcessWithDownload) is enabled only when at least one item is selected, so a
        // count of 0 leaves it disabled.
        if (results_.selectedCount < 0) results_.selectedCount = 0;
        mainValue = text(4012), mainEnable = results_.selectedCount >= 1 ? u"" : disabled;
        mainAction = appAction(81), cancelValue = text(1087), cancelAction = showCancel, title = text(4007);
        break;
    }
    // The disclaimer asks before a firmware update on players that need it.
    const bool disclaimer = firmwareOffered() && results_.firmwareSelected != 0 && !flags_.disclaimerConfirmed &&
                            (state_.backupNotice || state_.formatNotice);
    ReplaceTag(page, u"<TAG_ACTION_DISCLAIMER_VISIBILITY>", disclaimer ? u"visible;" : u"hidden;");
    ReplaceTag(page, u"<TAG_DISCLAIMER_LAYER_TEXT>",
               disclaimer ? text(state_.backupNotice ? 1060 : 1070) : std::u16string());
    // The no-space message shows once: requestNoSpaceMessage sets showMessage, and clearing it
    // here hides the layer on the next rebuild even though firmwareDoesNotFit stays 1. %d1 becomes
    // the firmware size text.
    if (results_.firmwareDoesNotFit != 0 && flags_.showMessage) {
      std::u16string message = text(1057) + u" " + text(1061) + u" " + text(1062) + u"<br><br>";
      ReplaceTag(message, u"%d1", firmwareSizeText());
      ReplaceTag(page, u"<TAG_MESSAGE_LAYER_TEXT>", message);
      ReplaceTag(page, u"<TAG_BUTTON_OK_TEXT>", EscapeText(text(1082)));
      ReplaceTag(page, u"<TAG_ACTION_MESSAGE_VISIBILITY>", u"visible;");
      flags_.showMessage = false;
    } else {
      ReplaceTag(page, u"<TAG_MESSAGE_LAYER_TEXT>", u"");
      ReplaceTag(page, u"<TAG_BUTTON_OK_TEXT>", u"");
      ReplaceTag(page, u"<TAG_ACTION_MESSAGE_VISIBILITY>", u"hidden;");
    }
  }
  std::u16string mainButton, cancelButton;
  // The labels are escaped, but the enable and action parts are inserted as raw attributes. A
  // hidden button leaves empty text, so its tag simply disappears.
  if (mainShown) {
    mainButton = u"<input type=\"button\" name=\"Main\" value=\"&nbsp;&nbsp;" + EscapeText(mainValue) +
                 u"&nbsp;&nbsp;\" " + mainEnable + u" " + mainAction + u">";
  }
  if (cancelShown) {
    cancelButton = u"<input type=\"button\" name=\"Cancel\" value=\"&nbsp;" + EscapeText(cancelValue) + u"&nbsp;\" " +
                   cancelEnable + u" " + cancelAction + u">";
  }
  ReplaceTag(page, u"<TAG_MAIN_BUTTON>", mainButton);
  ReplaceTag(page, u"<TAG_CANCEL_BUTTON>", cancelButton);
  ReplaceTag(page, u"<TAG_TEXT_TITLE>", title);
}

std::u16string UiController::errorMessage() {
  std::u16string message =
      u"<div class=\"texttitleL\"><TAG_GENERIC_ERROR>:</div><br><br><div class=\"texttitleRegion\"><TAG_ERROR_VALUE></div>";
  ReplaceTag(message, u"<TAG_GENERIC_ERROR>", text(4021));
  // No-internet and no-space codes are cleared after one showing. Download-failed is cleared by
  // fillMainPage, and the MTP code stays set.
  const int code = state_.errorCode;
  if (code == kErrorNoInternet) {
    ReplaceTag(message, u"<TAG_ERROR_VALUE>", text(1094));
    state_.errorCode = kErrorNone;
  } else if (code == kErrorDownloadFailed) {
    ReplaceTag(message, u"<TAG_ERROR_VALUE>", text(4049) + u"<br><br>" + text(1046));
  } else if (code == kErrorMtpNotAllowed) {
    ReplaceTag(message, u"<TAG_ERROR_VALUE>", text(1058) + u"<br><br>" + text(1059));
  } else if (code == kErrorNoSpace) {
    // For no space the whole message is replaced, so the generic error heading is dropped and only
    // the size text appears.
    message = text(1057) + u" " + text(1061) + u" " + text(1062) + u"<br><br>";
    ReplaceTag(message, u"%d1", firmwareSizeText());
    state_.errorCode = kErrorNone;
  } else if (code > 1000) {
    const std::string portal = build_.supportPortalHost + "/pls/ps/ps_psh.main?p_host=" + build_.supportPortalHost +
                               "&p_supplier=" + build_.supportPortalSupplier + "&p_parm=" + build_.supportPortalParm;
    std::u16string value = text(4022);
    ReplaceTag(value, u"%s1",
               u"<a href=\"" + outsideUrl(portal) + u"\" target=\"_blank\"><TAG_DORVANE_SUPPORT></a>");
    ReplaceTag(value, u"<TAG_DORVANE_SUPPORT>", text(4023));
    ReplaceTag(value, u"%s2", num(code));
    ReplaceTag(value, u"%s3", u"<br><br>");
    ReplaceTag(message, u"<TAG_ERROR_VALUE>", value);
  }
  return message;
}

std::u16string UiController::BuildPage(int pageId) {
  std::u16string page;
  switch (pageId) {
    case kPageAbout:
      page = templateText(kTemplateAbout);
      ReplaceTag(page, u"<TAG_ACTION_CLOSE>", u"71");
      ReplaceTag(page, u"<TAG_KELVA_UPDATER>", text(1075));
      ReplaceTag(page, u"<TAG_VERSION>", outside(applicationVersion_));
      ReplaceTag(page, u"<TAG_SUPPORTED_DEVICE>", text(1076));
      ReplaceTag(page, u"<TAG_DEVICES>",
                 u"P310, P320, P510, P520, R710, R720, R730, R740, R710R, R720R, R730R, R740R, T910, T920, T930, "
                 u"T940, VENTORA, ZAPO, MIRU.");
      ReplaceTag(page, u"<TAG_MORE_INFO>", text(1077));
      ReplaceTag(page, u"<TAG_OK>", EscapeText(text(1082)));
      break;
    case kPageMain:
    case kPageMainError:
      page = templateText(kTemplateMain);
      fillMainPage(page, pageId);
      break;
    // The list pages return before fillCommonTags, so they get no common tags.
    case kPageList: return BuildUpdateList();
    case kPageDownloadList:
    case kPageUpdateList: return BuildIframeDownloadHTML(pageId);
    case kPageChecking:
    case kPageRetrieving:
      page = templateText(kTemplateWait);
      ReplaceTag(page, u"<TAG_CHECKING_FOR_UPDATES>", text(pageId == kPageChecking ? 1096 : 4035));
      ReplaceTag(page, u"<TAG_PLEASE_WAIT>", text(4047));
      break;
    case kPageNoUpdates: {
      page = templateText(kTemplateMessage);
      std::u16string message =
          u"<div align=\"center\" class=\"texttitle\"><strong><TAG_NO_UPDATES_TEXT1></strong></div><br><br><br>"
          u"<div align=\"center\" class=\"texttitle\"><strong><TAG_NO_UPDATES_TEXT2></strong></div>";
      ReplaceTag(message, u"<TAG_NO_UPDATES_TEXT1>", text(1011));
      ReplaceTag(message, u"<TAG_NO_UPDATES_TEXT2>", text(1012));
      ReplaceTag(page, u"<TAG_GENERIC_MESSAGE>", message);
      break;
    }
    case kPageError:
      page = templateText(kTemplateMessage);
      ReplaceTag(page, u"<TAG_GENERIC_MESSAGE>", errorMessage());
      break;
    case kPageSummary:
      // The rows of the summary belong to the install stage.
      page = templateText(kTemplateSummary);
      // When the install stage has set summaryRows_, it receives the template and returns the
      // filled page. Otherwise the item and thank-you tags are blanked.
      if (summaryRows_) {
        page = summaryRows_(std::move(page));
        break;
      }
      for (const char16_t* tag : {u"<TAG_IFRAME_SUMMARY_APPLICATION_ITEM>", u"<TAG_IFRAME_SUMMARY_SMC_ITEM>",
                                  u"<TAG_IFRAME_SUMMARY_UM_ITEM>", u"<TAG_IFRAME_SUMMARY_FIRMWARE_ITEM>",
                                  u"<TAG_SUMMARY_THANK_YOU>"}) {
        ReplaceTag(page, tag, u"");
      }
      break;
    // An unknown id gives an empty page, and the common tags then change nothing.
    default:
      break;
  }
  fillCommonTags(page, pageId);
  return page;
}

void UiController::ShowMainPage(int pageId) {
  // Any id other than kPageMainError renders the normal main page. It shares kPageTmp with
  // ShowAbout, so the last writer decides what the next display shows.
  writePage(kPageTmp, BuildPage(pageId == kPageMainError ? kPageMainError : kPageMain));
  display(platform::BrowserWindow::Main);
}

void UiController::BuildIframePage(int pageId) {
  // The summary goes to its own frame file and every other page to kPageIframe, matching
  // TAG_IFRAME_FILENAME in fillCommonTags.
  writePage(pageId == kPageSummary ? kPageIframeSummary : kPageIframe, BuildPage(pageId));
}

void UiController::ShowAbout() {
  writePage(kPageTmp, BuildPage(kPageAbout));
  // The page is still written when there are no windows, but nothing is shown or faded in.
  if (windows_ == nullptr) return;
  windows_->displayPage(platform::BrowserWindow::About, state_.pageFiles[kPageTmp]);
  windows_->fadeIn(platform::BrowserWindow::About, kAnimationMs);
}

// --- Update list -----------------------------------------------------------------

std::u16string UiController::itemRowMarkup(bool busy, bool updating, const std::u16string& checkbox,
                                           const std::u16string& line, const std::string& version,
                                           const std::string& date, const std::string& size, bool selected,
                                           const std::u16string& status, const std::u16string& cancel) {
  // Busy rows use the U cell classes and add a second row holding the progress cell. Updating rows
  // give it 80% width with no cancel cell; downloading rows give it 70% plus a 13% cancel cell.
  const std::u16string u = busy ? u"U" : u"";
  std::u16string sizeText = outside(size);
  // A selected item's size is shown bold on a yellow background.
  if (selected) sizeText = u"<span style=\"font-weight:bold; background-color:#FFFFAA;\">" + sizeText + u"</span>";
  std::u16string row = u"<tr><td class=\"iframetableCheckbox" + u + u"\">" + checkbox + u"</td><td class=\"iframetableCell" +
                       u + u"\">" + line + u"</td><td class=\"iframetableCell" + u + u"\">" + outside(version) +
                       u"</td><td class=\"iframetableCell" + u + u"\">" + outside(date) +
                       u"</td><td class=\"iframetableCell" + u + u"\">" + sizeText + u"</td></tr>";
  if (busy) {
    row += u"<tr><td colspan=\"5\" class=\"iframetableCell\"><table width=\"497\" cellpadding=\"0\" cellspacing=\"0\"><tr>"
           u"<td width=\"5%\" class=\"iframetableCellUR\">&nbsp;</td><td width=\"" +
           std::u16string(updating ? u"80" : u"70") +
           u"%\" class=\"iframetableCellUR\"><table width=\"100%\" height=\"3\" cellpadding=\"0\" cellspacing=\"0\"><tr>"
           u"<td class=\"iframetableprogress\">" +
           status + u"</td></tr></table></td>";
    if (!updating) row += u"<td width=\"13%\" class=\"iframetableCellUR\">" + cancel + u"</td>";
    row += u"</tr></table></td></tr>";
  }
  return row;
}

int UiController::itemStatus(int item) const { return results_.itemStates[item]; }

std::u16string UiController::row(int item, int mode) {
  // The mode comes from BuildItemRow: 2 is offered, 3 is selected or downloading, 6 is downloaded,
  // and 8 is ready to install. The row content and kind are chosen from the mode.
  const ContentRecords& rec = results_.records;
  const ItemInfo& info = kItems[item];
  std::string version, date, size;
  std::u16string line;
  switch (item) {
    case kItemApplication:
      version = rec.application.version, date = rec.application.date, size = rec.application.sizeText;
      line = text(4002);
      break;
    case kItemFirmware: {
      const FirmwareEntry* f = chosenFirmware();
      if (f != nullptr) version = f->version, date = f->date, size = f->sizeText;
      if (mode == 2) {
        // An offered firmware says whether it is newer. In other modes the region name is added
        // when regions exist, except in mode 8 when linkValueAtStart is 3.
        line = text(f != nullptr && f->offerRelation == kOfferNewer ? 4004 : 4005);
      } else {
        line = text(4003);
        const bool restarted = mode == 8 && state_.linkValueAtStart == 3;
        if (!deviceConfig_.crossRegion.entries.empty() && !restarted) line += u"&nbsp;-&nbsp;" + firmwareRegionName();
      }
      break;
    }
    case kItemUserManual: {
      // The manual index falls back to entry 0 when no language has been chosen; the language name
      // is added only after a real choice and outside mode 2.
      const int k = manualChosen_ >= 0 && static_cast<std::size_t>(manualChosen_) < rec.manuals.size() ? manualChosen_ : 0;
      if (!rec.manuals.empty()) {
        version = rec.manuals[k].version, date = rec.manuals[k].date, size = rec.manuals[k].sizeText;
      }
      line = text(4001);
      if (mode != 2 && manualChosen_ >= 0 && !rec.manuals.empty()) line += u"&nbsp;-&nbsp;" + outside(rec.manuals[k].language);
      break;
    }
    default:
      version = rec.converter.version, date = rec.converter.date, size = rec.converter.sizeText;
      line = text(4006);
      break;
  }
  if (mode == 2) {
    // An offered converter of the URL kind becomes a plain link row opening in a new window
    // instead of a checkbox row.
    if (item == kItemMediaConverter && rec.converter.kindIsUrl != 0) {
      return u"<tr><td class=\"iframetableCell\">&nbsp;</td><td colspan=\"4\" class=\"iframetableCellLink\"><a href=\"" +
             outsideUrl(rec.converter.url) + u"\" class=\"iframetableCellLink\" target=\"_blank\">" + line +
             u"</a></td></tr>";
    }
    const std::u16string target =
        item == kItemUserManual ? u"iframeLanguages.htm" : u"app:" + num(info.checkboxCommand);
    const std::u16string checkbox =
        u"<input type=\"checkbox\" name=\"checkbox\" onClick=\"location.href='" + target + u"'\" disabled>";
    return itemRowMarkup(false, false, checkbox, line, version, date, size, false, u"", u"");
  }
  const std::u16string checkbox = u"<input type=\"checkbox\" disabled checked>";
  std::u16string status, cancel;
  // A downloaded item shows the finished bar from iframeDone.htm and a blank cancel cell. Other
  // busy rows get a live progress frame whose id placeholder BuildIframeDownloadHTML may replace.
  if (mode == 6) {
    status = u"<iframe align=\"left\" frameborder=\"0\" height=\"10\" marginheight=\"0\" marginwidth=\"0\" "
             u"scrolling=\"no\" src=\"iframeDone.htm\" width=\"100%\"></iframe>";
    cancel = u"&nbsp;";
  } else {
    status = u"<iframe align=\"left\" frameborder=\"0\" height=\"10\" id=\"<IFRAME_PROGRESS_ID>\" marginheight=\"0\" "
             u"marginwidth=\"0\" scrolling=\"no\" src=\"" +
             std::u16string(info.frameFile) + u"\" width=\"100%\"></iframe>";
    if (item != kItemApplication) {
      cancel = u"<table><tr><td class=\"textLinkH\" align=\"center\" valign=\"top\"><a class=\"textLinkBut\" href=\"app:" +
               num(info.cancelCommand) + u"\"  >" + text(1087) + u"</a></td></tr></table>";
    }
  }
  return itemRowMarkup(true, mode == 8, checkbox, line, version, date, size, true, status, cancel);
}

std::u16string UiController::BuildItemRow(int item, int status) {
  // The application's offered row is empty, and any status outside these four gives no row.
  switch (status) {
    case kStatusOffered: return item == kItemApplication ? std::u16string() : row(item, 2);
    case kStatusSelected: return row(item, 3);
    case kStatusDownloaded: return row(item, 6);
    case kStatusReady: return row(item, 8);
    default: return std::u16string();
  }
}

std::u16string UiController::choiceCells(int count, int firstCommand, const std::function<std::u16string(int)>& name,
                                         const std::function<bool(int)>& shown) {
  // Lays out up to two checkboxes per table row. Hidden entries still use up a slot: with entry 1
  // hidden, entry 0 and entry 2 end up on separate rows.
  std::u16string cells = u"<tr height=\"5\">";
  int sinceRowStart = 0;
  for (int i = 0; i < count; ++i) {
    if (shown(i)) {
      if (sinceRowStart == 2) {
        cells += u"</tr><tr height=\"5\">";
        sinceRowStart = 0;
      }
      cells += u"<td class=\"textRegion\" height=\"5\">&nbsp;&nbsp;<input type=\"checkbox\" name=\"checkbox\" "
               u"onClick=\"location.href='app:" +
               num(firstCommand + i) + u"'\">&nbsp;&nbsp;" + name(i) + u"</td>";
    }
    ++sinceRowStart;
  }
  return cells + u"</tr>";
}

void UiController::BuildRegionList() {
  std::u16string page = templateText(kTemplateRegions);
  const auto& entries = deviceConfig_.crossRegion.entries;
  // Only regions that have firmware are listed, and their commands 51+i fall in
  // handleMainCommand's region range 51..70. The cancel link 88 only rebuilds the list.
  ReplaceTag(page, u"<TAG_REGION_LINE>",
             choiceCells(static_cast<int>(entries.size()), 51, [&](int i) { return EscapeText(entries[i].name); },
                         [&](int i) { return entries[i].firmwareIndex != deviceconfig::kNoFirmware; }));
  ReplaceTag(page, u"<TAG_BUTTON_CANCEL>", u"88");
  ReplaceTag(page, u"<TAG_BUTTON_CANCEL_NAME>", text(1087));
  ReplaceTag(page, u"<TAG_CHOOSE_REGION_TEXT>", text(4020));
  writePage(kPageIframeRegions, page);
}

void UiController::BuildLanguageList() {
  std::u16string page = templateText(kTemplateLanguages);
  const auto& manuals = results_.records.manuals;
  // Every manual language is listed with commands 0+i (range 0..50 in handleMainCommand); the
  // cancel link 87 only rebuilds the list.
  ReplaceTag(page, u"<TAG_LANGUAGE_LINE>",
             choiceCells(static_cast<int>(manuals.size()), 0, [&](int i) { return outside(manuals[i].language); },
                         [](int) { return true; }));
  ReplaceTag(page, u"<TAG_BUTTON_CANCEL>", u"87");
  ReplaceTag(page, u"<TAG_BUTTON_CANCEL_NAME>", text(1087));
  ReplaceTag(page, u"<TAG_CHOOSE_LANGUAGE_TEXT>", text(4019));
  writePage(kPageIframeLanguages, page);
}

std::u16string UiController::BuildUpdateList() {
  // Clamps a negative count to 0 before the rows are marked, as fillMainPage does.
  if (results_.selectedCount < 0) results_.selectedCount = 0;
  const ContentRecords& rec = results_.records;
  std::u16string page = templateText(kTemplateList);
  auto choiceLink = [](const char16_t* title, const std::u16string& hint, const char16_t* target,
                       const std::u16string& rowText, const std::u16string& linkText) {
    return rowText + u"&nbsp;-&nbsp;<SPAN style=\"cursor: help\" title=\"" + title + u"\" text=\"" + hint +
           u"\"><a href=\"" + target + u"\">" + linkText + u"</a></SPAN>";
  };

  std::u16string application;
  // When the application is available its row is always checked and disabled, so it cannot be
  // deselected.
  if (results_.applicationAvailable != 0) {
    application = itemRowMarkup(false, false, u"<input type=\"checkbox\" disabled checked>", text(4002),
                                rec.application.version, rec.application.date, rec.application.sizeText, false, u"", u"");
  }

  std::u16string firmware;
  const FirmwareEntry* f = chosenFirmware();
  // A firmware row also appears when only a region choice exists; the link text reads as the own
  // region when the chosen firmware is the own region's.
  if ((firmwareOffered() || regionChoiceAvailable()) && f != nullptr) {
    std::u16string line = text(f->offerRelation == kOfferNewer ? 4004 : 4005);
    if (regionChoiceAvailable() && !flags_.firmwareCancelled) {
      const bool own = results_.chosenFirmware == results_.ownRegionFirmware;
      line = choiceLink(u"Change Firmware Region", EscapeText(text(4020)), u"iFrameRegions.htm", line,
                        own ? text(4017) : firmwareRegionName());
    }
    std::u16string state;
    if (results_.firmwareSelected != 0) {
      state = u"checked";
    } else if (results_.chosenFirmware == results_.ownRegionFirmware && f->offerRelation == kOfferSame) {
      state = u"disabled";
    }
    if (flags_.firmwareCancelled) state += u" disabled";
    firmware = itemRowMarkup(false, false,
                             u"<input type=\"checkbox\" name=\"checkbox\" onClick=\"location.href='app:79'\" " + state + u">",
                             line, f->version, f->date, f->sizeText, results_.firmwareSelected != 0, u"", u"");
    // The region page is rewritten on each list build, so it reflects the current entries.
    if (regionChoiceAvailable()) BuildRegionList();
  }

  std::u16string manual;
  if (manualOffered()) {
    const bool chosen = manualChosen_ >= 0 && static_cast<std::size_t>(manualChosen_) < rec.manuals.size();
    const ManualEntry& m = rec.manuals[chosen ? manualChosen_ : 0];
    std::u16string target, line;
    // Until a language is chosen, or after a cancel, clicking the checkbox opens the language
    // list; afterwards it toggles the manual through app:76.
    if (!chosen || flags_.manualCancelled) {
      target = u"iframeLanguages.htm";
      line = text(4001);
    } else {
      target = u"app:76";
      line = choiceLink(u"Change User Manual Language", EscapeText(text(4019)), u"iFrameLanguages.htm", text(4001),
                        outside(m.language));
    }
    std::u16string state = results_.manualSelected != 0 ? u"checked" : u"";
    if (flags_.manualCancelled) state += u" disabled";
    manual = itemRowMarkup(false, false,
                           u"<input type=\"checkbox\" name=\"checkbox\" onClick=\"location.href='" + target + u"'\" " +
                               state + u">",
                           line, m.version, m.date, m.sizeText, results_.manualSelected != 0, u"", u"");
    // The manual's non-empty list is assured by manualOffered, and the language page is rebuilt
    // alongside.
    BuildLanguageList();
  }

  std::u16string converter;
  if (converterOffered()) {
    if (rec.converter.kindIsUrl != 0) {
      converter = row(kItemMediaConverter, 2);
    } else {
      std::u16string state = flags_.converterSelected ? u"checked" : u"";
      if (flags_.converterCancelled) state += u" disabled";
      converter = itemRowMarkup(
          false, false, u"<input type=\"checkbox\" name=\"checkbox\" onClick=\"location.href='app:80'\" " + state + u">",
          text(4006), rec.converter.version, rec.converter.date, rec.converter.sizeText, flags_.converterSelected, u"",
          u"");
    }
  }

  ReplaceTag(page, u"<TAG_IFRAME_APPLICATION_ITEM>", application);
  ReplaceTag(page, u"<TAG_IFRAME_FIRMWARE_ITEM>", firmware);
  ReplaceTag(page, u"<TAG_IFRAME_USER_MANUAL_ITEM>", manual);
  ReplaceTag(page, u"<TAG_IFRAME_SMC_ITEM>", converter);
  ReplaceTag(page, u"<TAG_AVAILABLE_TEXT_ITEM>", text(4040));
  ReplaceTag(page, u"<TAG_VERSION_TEXT_ITEM>", text(4026));
  ReplaceTag(page, u"<TAG_DATE_TEXT_ITEM>", text(4037));
  ReplaceTag(page, u"<TAG_SIZE_TEXT_ITEM>", text(4038));
  // The list view has no progress frames, so the reload script and onLoad hook are blanked.
  ReplaceTag(page, u"<TAG_IFRAME_PROGRESS_ITEMS>", u"");
  ReplaceTag(page, u"<TAG_IFRAME_ONLOAD>", u"");
  return page;
}

std::u16string UiController::BuildIframeDownloadHTML(int pageId) {
  (void)pageId;
  scriptText_.clear();
  std::u16string page = templateText(kTemplateList);
  // A cancelled item still takes part and is shown as a selected row (mode 3) whatever its
  // recorded status.
  const bool cancelled[kItemCount] = {false, flags_.firmwareCancelled, flags_.manualCancelled, flags_.converterCancelled};
  const bool takesPart[kItemCount] = {
      results_.applicationAvailable != 0,
      (firmwareOffered() && results_.firmwareSelected != 0) || cancelled[kItemFirmware],
      (manualOffered() && manualChosen_ >= 0) || cancelled[kItemUserManual],
      (results_.records.converter.available != 0 && flags_.converterSelected) || cancelled[kItemMediaConverter],
  };
  static const char16_t* const kTags[kItemCount] = {u"<TAG_IFRAME_APPLICATION_ITEM>", u"<TAG_IFRAME_FIRMWARE_ITEM>",
                                                    u"<TAG_IFRAME_USER_MANUAL_ITEM>", u"<TAG_IFRAME_SMC_ITEM>"};
  for (int item = 0; item < kItemCount; ++item) {
    std::u16string rows;
    if (takesPart[item]) {
      // Resets the item's progress file to 1% before the row that loads it is built.
      ShowProgress(1, kProgressApplication + item);
      rows = BuildItemRow(item, cancelled[item] ? kStatusSelected : itemStatus(item));
    } else {
      rows = BuildItemRow(item, itemStatus(item));
    }
    // Reload calls are gathered only for rows with a live progress frame, and never for cancelled
    // or downloaded items except the application. With no such rows, the page gets no onLoad
    // handler.
    if ((item == kItemApplication || (!cancelled[item] && itemStatus(item) != kStatusDownloaded)) &&
        rows.find(u"<IFRAME_PROGRESS_ID>") != std::u16string::npos) {
      scriptText_ += u"document.frames['" + std::u16string(kItems[item].frameId) + u"'].location.reload(true);";
      ReplaceTag(rows, u"<IFRAME_PROGRESS_ID>", kItems[item].frameId);
    }
    ReplaceTag(page, kTags[item], rows);
  }
  ReplaceTag(page, u"<TAG_IFRAME_PROGRESS_ITEMS>", scriptText_);
  ReplaceTag(page, u"<TAG_IFRAME_ONLOAD>", scriptText_.empty() ? u"" : u"onLoad=\"prog();\"");
  ReplaceTag(page, u"<TAG_AVAILABLE_TEXT_ITEM>", text(4041));
  ReplaceTag(page, u"<TAG_VERSION_TEXT_ITEM>", text(4026));
  ReplaceTag(page, u"<TAG_DATE_TEXT_ITEM>", text(4037));
  ReplaceTag(page, u"<TAG_SIZE_TEXT_ITEM>", text(4038));
  return page;
}

void UiController::ShowProgress(int percent, int item) {
  // Ids outside the progress range are ignored. The percent is clamped to 0..100, so 30 puts 30 in
  // PERCENT and 70 in PERCENT2.
  if (item < kProgressApplication || item > kProgressMediaConverter) return;
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  std::string page = progressTemplate_;
  auto replace = [&page](const std::string& tag, const std::string& value) {
    // The search resumes after the inserted value, so a value is never scanned again as a tag.
    for (std::size_t at = page.find(tag); at != std::string::npos; at = page.find(tag, at + value.size())) {
      page.replace(at, tag.size(), value);
    }
  };
  replace("<TAG_PROGRESS_PERCENT2>", std::to_string(100 - percent));
  replace("<TAG_PROGRESS_PERCENT>", std::to_string(percent));
  // Written through writeBytes, so a reloading frame never reads a half-written bar.
  writeBytes(state_.pageFiles[kItems[item - kProgressApplication].pageFile], page);
}

// Free space on the connected device, used by firmwareFits.
std::uint64_t UiController::AvailableBytes() { return kelva::AvailableBytes(state_.device, p_.fs); }

// --- States ----------------------------------------------------------------------

void UiController::fadeMainIn() {
  // windowShown is updated even without windows, and SetState relies on it to decide whether to
  // fade in.
  if (windows_ != nullptr) windows_->fadeIn(platform::BrowserWindow::Main, kAnimationMs);
  state_.windowShown = true;
}

void UiController::fadeMainOut() {
  // Clears windowShown so that the next SetState fades the window back in.
  if (windows_ != nullptr) windows_->fadeOut(platform::BrowserWindow::Main, kAnimationMs);
  state_.windowShown = false;
}

void UiController::SetState(int state) {
  // A pending error code wins over the requested state, and workflowState is left unchanged.
  // States without a frame of their own, such as downloading, only refresh the main page.
  if (state_.errorCode != kErrorNone) {
    BuildIframePage(kPageError);
    ShowMainPage(kPageMainError);
  } else {
    flags_.workflowState = state;
    switch (state) {
      case kStateChecking: BuildIframePage(kPageChecking); break;
      case kStateList: BuildIframePage(kPageList); break;
      case kStateNoUpdates: BuildIframePage(kPageNoUpdates); break;
      case kStateSummary: BuildIframePage(kPageSummary); break;
      case kStateRetrieving: BuildIframePage(kPageRetrieving); break;
      default: break;
    }
    ShowMainPage(kPageMain);
  }
  // Fades in only when the window is hidden and the cancel layer is not up.
  if (!state_.windowShown && !flags_.cancelLayer) fadeMainIn();
}

void UiController::ShowUpdatesAvailable() {
  // Writes the list (or no-updates) frame and main page. The window fades in and the auto-hide
  // timer starts only for newer firmware or an application update.
  BuildIframePage(flags_.workflowState == kStateNoUpdates ? kPageNoUpdates : kPageList);
  ShowMainPage(kPageMain);
  const FirmwareEntry* f = chosenFirmware();
  const bool newFirmware = results_.firmwareAvailable != 0 && f != nullptr && f->offerRelation == kOfferNewer;
  if (newFirmware || results_.applicationAvailable != 0) {
    fadeMainIn();
    // autoHideRunning is set only when the timer really started, so later commands kill just a
    // running timer.
    if (windows_ != nullptr && windows_->setTimer(kAutoHideTimer, kAutoHideMs)) flags_.autoHideRunning = true;
  }
}

void UiController::ProcessWithDownload() {
  trace_.debugTrace("%s: in ProcessWithDownload", kUnitDownload);
  flags_.workflowState = kStateDownloading;
  ShowMainPage(kPageMain);
  auto& st = results_.itemStates;
  // Item states are set before the download list is built, because BuildItemRow reads them. The
  // application's state is left as it was when it is unavailable.
  if (results_.applicationAvailable != 0) st[kItemApplication] = kStatusSelected;
  st[kItemFirmware] = !firmwareOffered() ? kStatusNotOffered : results_.firmwareSelected ? kStatusSelected : kStatusOffered;
  st[kItemUserManual] = !manualOffered() ? kStatusNotOffered : manualChosen_ >= 0 ? kStatusSelected : kStatusOffered;
  st[kItemMediaConverter] = results_.records.converter.available == 0 ? kStatusNotOffered
                            : flags_.converterSelected                ? kStatusSelected
                                                                      : kStatusOffered;
  // The download list is built only when something is selected.
  if (results_.applicationAvailable != 0 || results_.firmwareSelected != 0 || manualChosen_ >= 0 ||
      flags_.converterSelected) {
    BuildIframePage(kPageDownloadList);
  }
  // Without the probe or without a connection, the no-internet code is set so SetState shows the
  // error page instead of starting downloads.
  if (internetAvailable_ && internetAvailable_()) {
    SetState(kStateDownloading);
    transfers_.StartAllDownloads();
  } else {
    state_.errorCode = kErrorNoInternet;
    SetState(kStateError);
  }
}

// --- Commands ----------------------------------------------------------------------

void UiController::rebuildListAndMain() {
  // Rebuilds the list frame before the main page, so the button state and the list agree after a
  // selection change.
  BuildIframePage(kPageList);
  ShowMainPage(kPageMain);
}

bool UiController::firmwareFits(const FirmwareEntry& entry) {
  const std::uint64_t free = AvailableBytes();
  // The size must be strictly below the free space: 500 bytes on a device with 500 free does not
  // fit.
  if (parseSize(entry.size) < free) return true;
  trace_.debugTrace("Not enough space on device: %llu Bytes", static_cast<unsigned long long>(free));
  return false;
}

void UiController::requestNoSpaceMessage() {
  // The message appears on the next main page build, and fillMainPage then clears showMessage.
  results_.firmwareDoesNotFit = 1;
  flags_.showMessage = true;
}

// Cancels all three downloadable items at once when the window is dismissed with command 73.
void UiController::cancelDownloads() {
  transfers_.CancelFirmwareDownload();
  transfers_.CancelUserManualDownload();
  transfers_.CancelSMCDownload();
}

void UiController::toggleFirmware() {
  const FirmwareEntry* f = chosenFirmware();
  // Deselecting also clears disclaimerConfirmed, so a later selection asks again. A firmware that
  // does not fit stays unselected and raises the no-space message.
  if (results_.firmwareSelected != 0) {
    results_.firmwareSelected = 0;
    --results_.selectedCount;
    flags_.disclaimerConfirmed = false;
  } else if (f == nullptr || !firmwareFits(*f)) {
    requestNoSpaceMessage();
  } else {
    results_.firmwareDoesNotFit = 0;
    results_.firmwareSelected = 1;
    ++results_.selectedCount;
  }
  rebuildListAndMain();
}

void UiController::handleMainCommand(int command) {
  auto& res = results_;
  // Numbers 0..50 pick a manual language by index; an index beyond the list acts as an unknown
  // command. A valid one becomes command 77, which also selects the manual.
  if (command >= 0 && command <= 50) {
    if (static_cast<std::size_t>(command) >= res.records.manuals.size()) {
      // A language the list never offered: as an unknown command.
      flags_.cancelLayer = true;
      ShowMainPage(kPageMain);
      return;
    }
    manualChosen_ = command;
    res.manualChecked = 1;
    command = 77;
  }
  // Numbers 51..70 pick region entry command-51. An entry without valid firmware acts as an
  // unknown command.
  if (command >= 51 && command <= 70) {
    CrossRegionList& cross = deviceConfig_.crossRegion;
    const std::size_t k = static_cast<std::size_t>(command - 51);
    if (k >= cross.entries.size() || cross.entries[k].firmwareIndex < 0 ||
        static_cast<std::size_t>(cross.entries[k].firmwareIndex) >= res.records.firmware.size()) {
      flags_.cancelLayer = true;
      ShowMainPage(kPageMain);
      return;
    }
    cross.chosen = static_cast<int>(k);
    // The chosen firmware is switched before the fit check, so a firmware that does not fit stays
    // chosen and is shown with the no-space message.
    res.chosenFirmware = cross.entries[k].firmwareIndex;
    const FirmwareEntry& f = res.records.firmware[res.chosenFirmware];
    if (!firmwareFits(f)) {
      requestNoSpaceMessage();
      rebuildListAndMain();
      return;
    }
    const bool own = res.chosenFirmware == res.ownRegionFirmware;
    // Another region's firmware, or a newer own one, is selected automatically; the own firmware
    // of the same version is deselected.
    if (!own || f.offerRelation == kOfferNewer) {
      if (res.firmwareSelected == 0) {
        res.firmwareSelected = 1;
        ++res.selectedCount;
      }
    } else if (f.offerRelation == kOfferSame && res.firmwareSelected != 0) {
      res.firmwareSelected = 0;
      --res.selectedCount;
      flags_.disclaimerConfirmed = false;
    }
    state_.targetRegion = p_.codePage.fromUtf16(cross.entries[k].initial, nullptr);
    // The target region is taken from the entry's initial, and command 78 then rebuilds the list
    // and main page.
    command = 78;
  }
  switch (command) {
    case 72:
      flags_.cancelLayer = true;
      ShowMainPage(kPageMain);
      break;
    // Dismisses the window and cancels the downloads. Ending a check returns to idle; any other
    // state returns to the list.
    case 73:
      BuildIframePage(kPageChecking);
      fadeMainOut();
      flags_.cancelLayer = false;
      flags_.workflowState = flags_.workflowState == kStateChecking ? kStateIdle : kStateList;
      cancelDownloads();
      break;
    case 74:
      flags_.cancelLayer = false;
      ShowMainPage(kPageMain);
      break;
    case 76:
      if (res.manualSelected != 0) {
        res.manualSelected = 0;
        --res.selectedCount;
      } else {
        res.manualSelected = 1;
        ++res.selectedCount;
      }
      rebuildListAndMain();
      break;
    case 77:
      if (res.manualSelected == 0) {
        res.manualSelected = 1;
        ++res.selectedCount;
      }
      rebuildListAndMain();
      break;
    case 78:
    case 87:
    case 88:
      rebuildListAndMain();
      break;
    case 79: toggleFirmware(); break;
    case 80:
      if (flags_.converterSelected) {
        flags_.converterSelected = false;
        --res.selectedCount;
      } else {
        flags_.converterSelected = true;
        ++res.selectedCount;
      }
      rebuildListAndMain();
      break;
    // Starts the download stage with the current selection.
    case 81: ProcessWithDownload(); break;
    case 82: transfers_.CancelFirmwareDownload(); break;
    case 83: transfers_.CancelUserManualDownload(); break;
    case 84: transfers_.CancelSMCDownload(); break;
    case 85:
      flags_.disclaimerConfirmed = true;
      rebuildListAndMain();
      break;
    case 86:
      if (res.firmwareSelected != 0) {
        res.firmwareSelected = 0;
        --res.selectedCount;
      }
      flags_.disclaimerConfirmed = false;
      rebuildListAndMain();
      break;
    case 89:
      // Retry after a failed download: back to the list state and its pages.
      flags_.workflowState = kStateList;
      rebuildListAndMain();
      break;
    default:
      // Any unhandled number raises the cancel layer on the main page.
      flags_.cancelLayer = true;
      ShowMainPage(kPageMain);
      break;
  }
}

void UiController::onPageCommand(platform::BrowserWindow window, int command) {
  trace_.debugTrace("%s--%s: page command %d\n", kUnitDriver, "OnPageCommand", command);
  // Any command from the About window fades it out, and nothing else happens.
  if (window == platform::BrowserWindow::About) {
    if (windows_ != nullptr) windows_->fadeOut(platform::BrowserWindow::About, kAnimationMs);
    return;
  }
  // exchange lets the timer be killed once, and only if it was running, before the command is
  // handled.
  if (flags_.autoHideRunning.exchange(false) && windows_ != nullptr) windows_->killTimer(kAutoHideTimer);
  handleMainCommand(command);
}

// Closing the main window only raises the cancel layer; the window hides when the user confirms
// with 73.
void UiController::onCloseRequest(platform::BrowserWindow window) {
  if (window == platform::BrowserWindow::About) {
    if (windows_ != nullptr) windows_->fadeOut(platform::BrowserWindow::About, kAnimationMs);
    return;
  }
  if (flags_.autoHideRunning.exchange(false) && windows_ != nullptr) windows_->killTimer(kAutoHideTimer);
  flags_.cancelLayer = true;
  ShowMainPage(kPageMain);
}

void UiController::onTimer(int timerId) {
  // Other timer ids are ignored. When the auto-hide timer fires, it is stopped and the window
  // fades out.
  if (timerId != kAutoHideTimer) return;
  if (windows_ != nullptr) windows_->killTimer(kAutoHideTimer);
  flags_.autoHideRunning = false;
  fadeMainOut();
}

void UiController::onCommand(int commandId) {
  // Three host commands are handled and any other id is ignored; kCommandShowState redraws the
  // current workflow state.
  if (commandId == kCommandShowUpdateList) {
    ShowUpdatesAvailable();
  } else if (commandId == kCommandShowState) {
    SetState(flags_.workflowState);
  } else if (commandId == kCommandShowInstallList) {
    BuildIframePage(kPageUpdateList);
    ShowMainPage(kPageMain);
  }
}

}  // namespace kelva::ui
