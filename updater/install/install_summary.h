// The rows of the summary page: one row for each item the install stage
// installed or failed to install, in the summary frame's template.
//
// The page builder (ui::UiController, when it writes "iframeSummary.htm")
// hands the template to BuildSummaryRows, which fills the four row
// placeholders and the closing thanks and clears the three cancel flags, so
// that the next update list starts without them. User-interface thread.
//
// Values from outside (versions, languages, regions from the catalogue) are
// escaped as element text; the texts of our own language libraries go in as
// they are.
#pragma once

#include <functional>
#include <string>

#include "updater/catalogue/update_selection.h"
#include "updater/device/device_config.h"
#include "updater/lang/language_table.h"
#include "updater/shell/startup.h"
#include "updater/ui/ui_controller.h"

namespace kelva::install {

struct SummaryDependencies {
  platform::CodePage& codePage;
  lang::LanguageTable& strings;
  const UpdaterState& state;  // the OS generation code
  const CatalogueResults& results;
  const DeviceConfigState& deviceConfig;
  ui::UiFlags& flags;               // converter selection and the cancel flags
  std::string applicationVersion;   // the running updater's "%d.%d%d%d" text
  // Whether this run was started by a self-update handover.
  std::function<bool()> afterUpgrade;
  // The chosen manual entry (UiController::manualChosen), -1 when none.
  std::function<int()> chosenManual;
};

class InstallSummary {
 public:
  explicit InstallSummary(SummaryDependencies deps);

  // `page` with "<TAG_IFRAME_SUMMARY_APPLICATION_ITEM>",
  // "<TAG_IFRAME_SUMMARY_SMC_ITEM>", "<TAG_IFRAME_SUMMARY_UM_ITEM>",
  // "<TAG_IFRAME_SUMMARY_FIRMWARE_ITEM>" and "<TAG_SUMMARY_THANK_YOU>"
  // replaced; clears the three cancel flags.
  std::u16string BuildSummaryRows(std::u16string page);

 private:
  std::u16string applicationRow();
  std::u16string converterRow();
  std::u16string manualRow();
  std::u16string firmwareRow();
  std::u16string text(std::uint32_t id) const;
  std::u16string outside(const std::string& narrow) const;
  std::u16string summaryText() const;
  const FirmwareEntry* chosenFirmware() const;

  platform::CodePage& codePage_;
  lang::LanguageTable& strings_;
  const UpdaterState& state_;
  const CatalogueResults& results_;
  const DeviceConfigState& deviceConfig_;
  ui::UiFlags& flags_;
  std::string applicationVersion_;
  std::function<bool()> afterUpgrade_;
  std::function<int()> chosenManual_;
};

}  // namespace kelva::install
