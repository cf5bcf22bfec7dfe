// KelvaUpdater: reads the build settings, reports its version and settings,
// runs the start-up sequence, and after the identification of the player the
// session: the browser windows and the pages, the first decision (the
// catalogue check) and the message loop, until the exit path (the
// dispatcher's quit request, or the window closed).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/config/build_settings.h"
#include "common/util/application_version.h"
#include "common/util/trace.h"
#include "platform/entry.h"
#include "updater/device/device_detection.h"
#include "updater/device/device_identity.h"
#include "updater/device/msc_identification.h"
#include "updater/device/mtp_identification.h"
#include "updater/device/mtp_permission.h"
#include "common/settings/settings_store.h"
#include "updater/lang/language_table.h"
#include "updater/shell/startup.h"
#include "updater/shell/updater_session.h"

namespace kelva {

namespace {

class DetectionAdapter : public PlayerDetection {
 public:
  explicit DetectionAdapter(DeviceDetection& detection) : detection_(detection) {}
  int CheckDeviceInfo() override { return detection_.CheckDeviceInfo(); }

 private:
  DeviceDetection& detection_;
};

class PermissionAdapter : public MtpModePermission {
 public:
  explicit PermissionAdapter(MtpPermissionCheck& check) : check_(check) {}
  bool IsMTPModeAllowed() override { return check_.IsMTPModeAllowed(); }

 private:
  MtpPermissionCheck& check_;
};

}  // namespace

int kelvaMain(platform::Platform& p, const std::string& commandLine) {
  static constexpr char kUnit[] = "TrayIcon";
  static constexpr char kFunction[] = "WinMain";
  Trace trace(p.debug);
  std::vector<std::string> problems;
  const BuildSettings build = BuildSettings::load(p.env, &problems);
  for (const std::string& problem : problems) trace.debugTrace("WARNING: build setting %s\n", problem.c_str());

  const ApplicationVersion version(p.resources);
  trace.debugTrace("%s--%s: KelvaUpdater %s, command line '%s', directory server %s\n", kUnit, kFunction,
                   version.GetApplicationVersion().c_str(), commandLine.c_str(), build.directoryServer.c_str());

  // Everything the program makes lives in one object: a workflow thread that
  // the exit path abandons may still use it, and it then stays until the
  // process ends.
  struct Program {
    Program(platform::Platform& p, const BuildSettings& settings, const std::string& appVersion)
        : build(settings),
          store(p.registry, p.debug),
          languages(p, store),
          msc(p, store, state.device),
          usb(platform::createSystemUsbDevices()),
          media(platform::createSystemMediaDevices(p.debug, {build.mediaCertificate, build.mediaPrivateKey})),
          mtp(p, kelva::mtp::MtpPorts{*usb, p.sync, p.clock}, *media),
          detection(p, store, state.device, msc, mtp, build.usbVendorId),
          detectionAdapter(detection),
          mtpCheck(p, build, state.device, state.tempFolder),
          mtpPermission(mtpCheck),
          session(p, build, languages, store, state, appVersion) {}
    const BuildSettings build;
    SettingsStore store;
    lang::LanguageLibraries languages;
    UpdaterState state;
    MscIdentification msc;
    std::unique_ptr<platform::UsbDevices> usb;
    std::unique_ptr<platform::MediaDevices> media;
    MtpPlayerIdentification mtp;
    DeviceDetection detection;
    DetectionAdapter detectionAdapter;
    MtpPermissionCheck mtpCheck;
    PermissionAdapter mtpPermission;
    UpdaterSession session;
  };
  auto program = std::make_unique<Program>(p, build, version.GetApplicationVersion());
  program->session.useMtpDevices(kelva::mtp::MtpPorts{*program->usb, p.sync, p.clock}, *program->media);
  UpdaterStartup startup(p, program->build, program->languages, program->detectionAdapter, program->mtpPermission,
                         program->session, program->state);
  const int exitCode = startup.WinMain(commandLine);
  if (program->session.keepAliveAtExit()) {
    trace.debugTrace("%s--%s: a workflow thread still runs; it is abandoned\n", kUnit, kFunction);
    trace.debugTrace("%s--%s: exit code %d\n", kUnit, kFunction, exitCode);
    // The abandoned thread still uses the platform and the runtime, which an
    // ordinary return would tear down under it (static destructors, the
    // backend): the process ends here, at once, as the system ends it.
    std::fflush(nullptr);
    std::_Exit(exitCode);
  }
  trace.debugTrace("%s--%s: exit code %d\n", kUnit, kFunction, exitCode);
  return exitCode;
}

}  // namespace kelva
