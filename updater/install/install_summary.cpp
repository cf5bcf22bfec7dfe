/*
 * Builds the summary page of the installation. BuildSummaryRows fills the page's four item
 * placeholders with one HTML table row each (application, media converter, user manual, firmware)
 * and adds the thank-you text. A row appears only for an item that was selected and not cancelled,
 * the application row only after an upgrade. It uses the installed template when the item's state
 * is installed and the failed template otherwise. Labels come from the string table by id, while
 * catalogue values pass through outside, which converts them from the code page and escapes them
 * for HTML. The three cancel flags are cleared once all rows have read them.
 */
#include "updater/install/install_summary.h"

#include "updater/ui/page_text.h"

namespace kelva::install {

namespace {

// The row templates of the summary table.
constexpr char16_t kApplicationRow[] =
    u"<tr><td class=\"textLine\"><br><span class=\"text\"><u><b><TAG_TITLE_APP>:</b></u></span><br><br>"
    u"<TAG_VERSION>: <TAG_APPLICATION_VERSION><br><br></td></tr>";
// The installed templates carry the summary text and an image tag; the failed ones a red failure
// line instead. The row builders replace the tags of both templates.
constexpr char16_t kConverterInstalledRow[] =
    u"<tr><td class=\"textLine\"><br><span class=\"text\"><u><strong><TAG_TITLE_SMC>:</strong></u></span><br><br>"
    u"<TAG_VERSION>: <TAG_SMC_VERSION><br><br><TAG_SUMMARY_TEXT_SMC><TAG_SUMMARY_TEXT><br><br>"
    u"<img src=\"<TAG_SUMMARY_SMC_IMAGE>\"><br><br></td></tr>";
constexpr char16_t kConverterFailedRow[] =
    u"<tr><td class=\"textLine\"><br><span class=\"text\"><u><strong><TAG_TITLE_SMC>:</strong></u></span><br><br>"
    u"<TAG_VERSION>: <TAG_SMC_VERSION><br><br><font color=\"#FF0000\"><TAG_SUMMARY_FILE_FAILED>"
    u"C:\\Program Files\\Dorvane\\Kelva Updater.</font><br><br></td></tr>";
constexpr char16_t kManualInstalledRow[] =
    u"<tr><td class=\"textLine\"><br><span class=\"text\"><u><b><TAG_TITLE_UM>:</b></u></span><br><br>"
    u"<TAG_VERSION>: <TAG_UM_VERSION><br><TAG_LANGUAGE>: <TAG_UM_LANGUAGE><br><br><TAG_SUMMARY_TEXT_UM>"
    u"<TAG_SUMMARY_TEXT><br><br><img src=\"<TAG_SUMMARY_UM_IMAGE>\" ><br><br></td></tr>";
constexpr char16_t kManualFailedRow[] =
    u"<tr><td class=\"textLine\"><br><span class=\"text\"><u><b><TAG_TITLE_UM>:</b></u></span><br><br>"
    u"<TAG_VERSION>: <TAG_UM_VERSION><br><TAG_LANGUAGE>: <TAG_UM_LANGUAGE><br><br><font color=\"#FF0000\">"
    u"<TAG_SUMMARY_FILE_FAILED>C:\\Program Files\\Dorvane\\Kelva Updater.</font><br><br></td></tr>";
constexpr char16_t kFirmwareInstalledRow[] =
    u"<tr> <td class=\"textLine\"><br><span class=\"text\"><u><b><TAG_TITLE_FIRM>:</b></u></span><br><br>"
    u"<TAG_VERSION>: <TAG_FIRMWARE_VERSION><br><TAG_REGION>: <TAG_FIRMWARE_REGION><br><br>"
    u"<TAG_SUMMARY_TEXT_FIRM><br><br><img src=\"dorvane_device_out.gif\"><br><br></td></tr>";
constexpr char16_t kFirmwareFailedRow[] =
    u"<tr> <td class=\"textLine\"><br><span class=\"text\"><u><b><TAG_TITLE_FIRM>:</b></u></span><br><br>"
    u"<TAG_VERSION>: <TAG_FIRMWARE_VERSION><br><TAG_REGION>: <TAG_FIRMWARE_REGION><br><br>"
    u"<font color=\"#FF0000\"><TAG_SUMMARY_FIRM_FAILED></font><br><br></td></tr>";

}  // namespace

InstallSummary::InstallSummary(SummaryDependencies deps)
    : codePage_(deps.codePage),
      strings_(deps.strings),
      state_(deps.state),
      results_(deps.results),
      deviceConfig_(deps.deviceConfig),
      flags_(deps.flags),
      applicationVersion_(std::move(deps.applicationVersion)),
      afterUpgrade_(std::move(deps.afterUpgrade)),
      chosenManual_(std::move(deps.chosenManual)) {}

std::u16string InstallSummary::text(std::uint32_t id) const { return strings_.String(id); }

// Catalogue values are narrow text in the code page: converted to UTF-16 first, then escaped so
// that they cannot change the page's markup.
std::u16string InstallSummary::outside(const std::string& narrow) const {
  return ui::EscapeText(codePage_.toUtf16(narrow));
}

std::u16string InstallSummary::summaryText() const {
  // String 4029 with its %s1 and %s2 turned into the opening and closing of a span, so the text
  // between them shows in the textLineB style.
  std::u16string how = text(4029);
  ui::ReplaceTag(how, u"%s1", u"<span class=\"textLineB\">");
  ui::ReplaceTag(how, u"%s2", u"</span>");
  return how;
}

// Null when chosenFirmware is out of range; the firmware row then shows an empty version.
const FirmwareEntry* InstallSummary::chosenFirmware() const {
  const auto& fw = results_.records.firmware;
  if (results_.chosenFirmware < 0 || static_cast<std::size_t>(results_.chosenFirmware) >= fw.size()) return nullptr;
  return &fw[results_.chosenFirmware];
}

std::u16string InstallSummary::applicationRow() {
  // No row unless the afterUpgrade hook is set and returns true.
  if (!afterUpgrade_ || !afterUpgrade_()) return std::u16string();
  std::u16string row = kApplicationRow;
  ui::ReplaceTag(row, u"<TAG_TITLE_APP>", text(4024));
  ui::ReplaceTag(row, u"<TAG_VERSION>", text(4026));
  ui::ReplaceTag(row, u"<TAG_APPLICATION_VERSION>", outside(applicationVersion_));
  return row;
}

std::u16string InstallSummary::converterRow() {
  // Any converter state other than installed, including one still ready, selects the failed
  // template.
  if (!flags_.converterSelected || flags_.converterCancelled) return std::u16string();
  const bool installed = results_.itemStates[kItemMediaConverter] == ui::kStatusInstalled;
  std::u16string row = installed ? kConverterInstalledRow : kConverterFailedRow;
  ui::ReplaceTag(row, u"<TAG_TITLE_SMC>", text(4006));
  ui::ReplaceTag(row, u"<TAG_VERSION>", text(4026));
  ui::ReplaceTag(row, u"<TAG_SMC_VERSION>", outside(results_.records.converter.version));
  ui::ReplaceTag(row, u"<TAG_SUMMARY_TEXT_SMC>", text(4030));
  ui::ReplaceTag(row, u"<TAG_SUMMARY_TEXT>", summaryText());
  // The image name depends on the OS generation: NT5 gets the plain image, any other generation
  // the Vista one.
  ui::ReplaceTag(row, u"<TAG_SUMMARY_SMC_IMAGE>",
                 state_.osGeneration == kOsGenerationNt5 ? u"Summary_SMC.gif" : u"Summary_SMC_Vista.gif");
  ui::ReplaceTag(row, u"<TAG_SUMMARY_FILE_FAILED>", text(4034));
  return row;
}

std::u16string InstallSummary::manualRow() {
  if (results_.manualSelected == 0 || flags_.manualCancelled) return std::u16string();
  const bool installed = results_.itemStates[kItemUserManual] == ui::kStatusInstalled;
  std::u16string row = installed ? kManualInstalledRow : kManualFailedRow;
  const auto& manuals = results_.records.manuals;
  // The manual is the chosenManual hook's index when it is valid, else the first record, else
  // none, which leaves version and language empty; a hook answer of 3 with two manuals gives
  // manuals[0].
  const int chosen = chosenManual_ ? chosenManual_() : -1;
  const ManualEntry* m = nullptr;
  if (chosen >= 0 && static_cast<std::size_t>(chosen) < manuals.size()) {
    m = &manuals[chosen];
  } else if (!manuals.empty()) {
    m = &manuals.front();
  }
  ui::ReplaceTag(row, u"<TAG_TITLE_UM>", text(4001));
  ui::ReplaceTag(row, u"<TAG_VERSION>", text(4026));
  ui::ReplaceTag(row, u"<TAG_LANGUAGE>", text(4027));
  ui::ReplaceTag(row, u"<TAG_UM_VERSION>", m != nullptr ? outside(m->version) : std::u16string());
  ui::ReplaceTag(row, u"<TAG_UM_LANGUAGE>", m != nullptr ? outside(m->language) : std::u16string());
  ui::ReplaceTag(row, u"<TAG_SUMMARY_TEXT_UM>", text(4031));
  ui::ReplaceTag(row, u"<TAG_SUMMARY_TEXT>", summaryText());
  ui::ReplaceTag(row, u"<TAG_SUMMARY_UM_IMAGE>",
                 state_.osGeneration == kOsGenerationNt5 ? u"Summary_UM.gif" : u"Summary_UM_Vista.gif");
  ui::ReplaceTag(row, u"<TAG_SUMMARY_FILE_FAILED>", text(4034));
  return row;
}

std::u16string InstallSummary::firmwareRow() {
  if (results_.firmwareSelected == 0 || flags_.firmwareCancelled) return std::u16string();
  const bool installed = results_.itemStates[kItemFirmware] == ui::kStatusInstalled;
  std::u16string row = installed ? kFirmwareInstalledRow : kFirmwareFailedRow;
  const FirmwareEntry* f = chosenFirmware();
  std::u16string region;
  const CrossRegionList& cross = deviceConfig_.crossRegion;
  // The record's own region is used when there is no cross-region list or after an upgrade.
  // Otherwise the chosen cross-region entry's name is used, entry 0 when chosen is out of range.
  // That name is escaped without a code-page conversion.
  if (cross.entries.empty() || (afterUpgrade_ && afterUpgrade_())) {
    if (f != nullptr) region = outside(f->region);
  } else {
    const int k =
        (cross.chosen >= 0 && static_cast<std::size_t>(cross.chosen) < cross.entries.size()) ? cross.chosen : 0;
    region = ui::EscapeText(cross.entries[k].name);
  }
  ui::ReplaceTag(row, u"<TAG_TITLE_FIRM>", text(4003));
  ui::ReplaceTag(row, u"<TAG_VERSION>", text(4026));
  ui::ReplaceTag(row, u"<TAG_REGION>", text(4028));
  ui::ReplaceTag(row, u"<TAG_FIRMWARE_VERSION>", f != nullptr ? outside(f->version) : std::u16string());
  ui::ReplaceTag(row, u"<TAG_FIRMWARE_REGION>", region);
  ui::ReplaceTag(row, u"<TAG_SUMMARY_TEXT_FIRM>", text(4032));
  // Both firmware texts are replaced; only the template chosen above contains the tag of each.
  ui::ReplaceTag(row, u"<TAG_SUMMARY_FIRM_FAILED>", text(4033));
  return row;
}

std::u16string InstallSummary::BuildSummaryRows(std::u16string page) {
  ui::ReplaceTag(page, u"<TAG_IFRAME_SUMMARY_APPLICATION_ITEM>", applicationRow());
  ui::ReplaceTag(page, u"<TAG_IFRAME_SUMMARY_SMC_ITEM>", converterRow());
  ui::ReplaceTag(page, u"<TAG_IFRAME_SUMMARY_UM_ITEM>", manualRow());
  ui::ReplaceTag(page, u"<TAG_IFRAME_SUMMARY_FIRMWARE_ITEM>", firmwareRow());
  ui::ReplaceTag(page, u"<TAG_SUMMARY_THANK_YOU>", text(4048));
  // Cleared only after every row has read its item's cancel flag; the next stage starts with no
  // item cancelled.
  flags_.firmwareCancelled = false;
  flags_.manualCancelled = false;
  flags_.converterCancelled = false;
  return page;
}

}  // namespace kelva::install
