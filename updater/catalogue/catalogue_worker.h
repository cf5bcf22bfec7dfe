// The catalogue worker thread and the catalogue as one object for a program.
//
// CatalogueService bundles what one updater process keeps for the catalogue:
// the HTTP client (unless a NetAccess is given), the session with its content
// list, the device configuration with the cross-region list, the update
// selection and its results. It lives as long as the process; the start-up
// sequence asks it IsMTPModeAllowed and GetRegionConfig, the workflow starts
// the worker with startWorker and waits for "CheckAllUpdates".
//
// runCatalogueCheck does the whole round once (region configuration, the
// check on its worker thread, the wait) for callers that only want the
// answer: tools/kelva-check, and the updater's start-up continuation until
// the workflow takes the check over.
#pragma once

#include <memory>
#include <string>

#include "common/config/build_settings.h"
#include "common/settings/settings_store.h"
#include "platform/platform.h"
#include "platform/thread.h"
#include "updater/catalogue/catalogue_session.h"
#include "updater/catalogue/net_access.h"
#include "updater/catalogue/update_selection.h"
#include "updater/device/device_config.h"
#include "updater/device/device_identity.h"

namespace kelva {

class HttpClient;
class TempFileNames;

// Starts CheckForAllUpdates on a thread of its own. `done` ("CheckAllUpdates")
// is signalled at the end also when the check fails on an exception, so the
// waiter never hangs on a failed worker. nullptr when no thread can be made
// (`done` is then not signalled).
std::unique_ptr<platform::Thread> StartCatalogueWorker(UpdateSelection& selection, platform::Event& done,
                                                       platform::DebugOutput& debug);

struct CatalogueOptions {
  std::string tempFolder;          // UpdaterState::tempFolder, ends with "/"
  bool listMode = false;           // UpdaterState::listMode
  int languageId = 1033;           // the user-interface language (region names)
  std::string applicationVersion;  // the running updater's version text ("1.602")
};

class CatalogueService {
 public:
  // `device` and `targetRegion` are the start-up's (UpdaterState::device,
  // UpdaterState::targetRegion). `net`: a test's answers; nullptr makes an
  // HTTP client on the platform. `guids`: nullptr for random UUIDs.
  CatalogueService(platform::Platform& platform, const BuildSettings& build, const DeviceState& device,
                   std::string& targetRegion, CatalogueOptions options, NetAccess* net = nullptr,
                   GuidSource guids = nullptr, SelectionHooks hooks = {});
  ~CatalogueService();

  DeviceConfiguration& deviceConfiguration() { return *deviceConfiguration_; }
  CatalogueSession& session() { return *session_; }
  UpdateSelection& selection() { return *selection_; }
  CatalogueResults& results() { return results_; }
  DeviceConfigState& deviceConfig() { return deviceConfig_; }

  // One check on the catalogue worker; `done` is signalled at its end.
  std::unique_ptr<platform::Thread> startWorker(platform::Event& done);

 private:
  platform::Platform& p_;
  SettingsStore settings_;
  std::unique_ptr<TempFileNames> tempNames_;
  std::unique_ptr<HttpClient> http_;
  std::unique_ptr<NetAccess> ownNet_;
  NetAccess* net_;
  CatalogueResults results_;
  DeviceConfigState deviceConfig_;
  std::unique_ptr<CatalogueSession> session_;
  std::unique_ptr<DeviceConfiguration> deviceConfiguration_;
  std::unique_ptr<UpdateSelection> selection_;
};

// What one round found.
struct CatalogueCheckReport {
  bool workerFinished = false;      // the worker signalled its event
  bool listaLoaded = false;         // the content list is there
  bool mtpAsked = false;            // device mode 1: the MTP permission was asked
  bool mtpAllowed = false;
  bool regionChoice = false;        // GetRegionConfig's result
  std::string vk, guid;
  std::string targetRegion;
  CatalogueResults results;
  DeviceConfigState deviceConfig;
};

// The round start-up and the workflow make, in their order: the MTP
// permission (device mode 1 only), the region configuration, then one check
// on the worker thread, waited for without time-out. `done` is the
// "CheckAllUpdates" event (UpdaterState::events); nullptr makes a private one.
// False when the worker could not run (no thread, no event).
bool runCatalogueCheck(platform::Platform& platform, const BuildSettings& build, const DeviceState& device,
                       const CatalogueOptions& options, CatalogueCheckReport* report,
                       platform::Event* done = nullptr, NetAccess* net = nullptr, GuidSource guids = nullptr);

// What would be offered, one line per item, for people (kelva-check);
// UTF-16 texts (region names) in the code page given.
std::string describeOffer(platform::CodePage& codePage, const DeviceState& device,
                          const CatalogueCheckReport& report);

}  // namespace kelva
