// Update selection: the catalogue worker's three passes over the content list
// and the decisions what to offer (a newer updater, firmware for the player's
// region or another region it may switch to, user manuals, a newer media
// converter), plus the player's picture and the registration link.
//
// CheckForAllUpdates is the body of the catalogue worker thread
// (catalogue_worker.h). It is the only writer of the results while it runs;
// it signals "CheckAllUpdates" when done, after which the workflow and the
// pages read the results. An item is offered only when its download URL
// answers. Failures never stop the worker: a failed exchange or pass simply
// offers nothing new.
#pragma once

#include <array>
#include <functional>
#include <initializer_list>
#include <string>

#include "common/settings/settings_store.h"
#include "common/util/trace.h"
#include "platform/platform.h"
#include "updater/catalogue/catalogue_session.h"
#include "updater/catalogue/content_list.h"
#include "updater/catalogue/net_access.h"
#include "updater/device/device_config.h"
#include "updater/device/device_identity.h"

namespace kelva {

// The four items, in the order of the item states.
enum CatalogueItem : int { kItemApplication, kItemFirmware, kItemUserManual, kItemMediaConverter, kItemCount };

// The decisions of one check and the records behind them.
struct CatalogueResults {
  ContentRecords records;

  int applicationAvailable = 0;  // kept from the previous check when the application pass fails
  int firmwareAvailable = 0;
  int chosenFirmware = 0;     // index into records.firmware (the region page may change it)
  int ownRegionFirmware = 0;  // index of the player's own region's entry
  int manualFound = 0;
  int selectedCount = 0;  // the update list's counter of selected items

  // Owned by the downloads and the pages; every check starts them afresh.
  int manualChecked = 0;   // the manual row's check mark
  int manualSelected = 0;  // the manual's download selection
  int firmwareSelected = 0;
  int firmwareDoesNotFit = 0;
  std::array<int, kItemCount> itemStates{};

  // What the workflow looks at after the check.
  bool anythingAvailable() const {
    return applicationAvailable != 0 || firmwareAvailable != 0 || manualFound != 0 || records.converter.available != 0;
  }
};

struct SelectionConfig {
  std::string tempFolder;          // UpdaterState::tempFolder, ends with "/"
  std::string applicationVersion;  // the running updater's "%d.%d%d%d" version text
};

// Calls into the user interface; any may be empty.
struct SelectionHooks {
  // The player's picture was fetched: show the main page (page 3) again so
  // that it appears.
  std::function<void()> deviceImageReady;
};

class UpdateSelection {
 public:
  // `targetRegion`: UpdaterState::targetRegion, set to the region of the
  // player's own firmware entry.
  UpdateSelection(platform::Platform& platform, CatalogueSession& session, NetAccess& net, SettingsStore& settings,
                  const DeviceState& device, DeviceConfigState& deviceConfig, CatalogueResults& results,
                  std::string& targetRegion, SelectionConfig config, SelectionHooks hooks = {});

  // The whole check; signals `done` at its end (whatever happened).
  void CheckForAllUpdates(platform::Event& done);

  void CheckForApplicationUpdate();
  void CheckForFirmwareUpdates();
  bool GetApplicationUpdateFromServer();
  bool GetFirmwareUpdatesFromLista();
  bool CheckForOtherUpdates();
  void UpdateCrossRegionData();
  void SortUserManuals();

  // The reset at the start of each check.
  void resetForCheck();

 private:
  void logField(const char* function, const char* label, int n, const std::string& value);
  // One field of a catalogue entry as a pass reads it: the trace label, where
  // it comes from and where it goes.
  struct FieldRead {
    const char* label;
    const EntryField& source;
    std::string* into;
  };
  // Reads the fields in order, each followed by its trace line.
  void readFields(const char* function, int n, const ContentEntry& e, std::initializer_list<FieldRead> fields);

  platform::Platform& p_;
  CatalogueSession& session_;
  NetAccess& net_;
  SettingsStore& settings_;
  const DeviceState& device_;
  DeviceConfigState& deviceConfig_;
  CatalogueResults& results_;
  std::string& targetRegion_;
  SelectionConfig config_;
  SelectionHooks hooks_;
  Trace trace_;
};

// The number a trace line shows for an event ("SET ----- ... %d"): the
// system's handle value on Windows has no portable equivalent, so the
// object's address stands in, which tells events apart just the same.
int eventTraceValue(const platform::Event& event);

}  // namespace kelva
