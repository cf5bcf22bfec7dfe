// kelva-check: identifies the connected player the way the updater's
// start-up does (detection with its retries, the identity trace lines), then
// makes one catalogue check against the configured servers and prints what
// would be offered: items, versions, sizes, regions.
//
//   kelva-check [--root DIR] [--list] [--language ID] [--app-version X.YYY]
//               [--retries N] [--verbose]
//
// The servers are the build settings (KELVA_DIRECTORY_SERVER,
// KELVA_SUPPORT_SERVER, ...). The temp folder is "$TEMP/KelvaUpdater/" (or
// /tmp); --list reads "Lista.txt" there instead of asking the catalogue.
// Exit code: 0 the check ran, 1 no player (or one that cannot be checked),
// 2 bad arguments, 3 the check could not run.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/config/build_settings.h"
#include "common/settings/settings_store.h"
#include "common/util/trace.h"
#include "platform/posix/posix_platform.h"
#include "updater/catalogue/catalogue_worker.h"
#include "updater/device/device_detection.h"
#include "updater/device/device_identity.h"
#include "updater/device/msc_identification.h"
#include "updater/device/mtp_identification.h"

namespace {

int usage() {
  std::fputs(
      "usage: kelva-check [--root DIR] [--list] [--language ID] [--app-version X.YYY] [--retries N] [--verbose]\n"
      "  --root DIR         the posix backend's state folder (default: $KELVA_ROOT or ~/.local/state/kelva)\n"
      "  --list             list mode: read Lista.txt from the temp folder instead of asking the catalogue\n"
      "  --language ID      user-interface language id for region names (default 1033)\n"
      "  --app-version V    the updater version to compare the offered one with (default 0.000)\n"
      "  --retries N        identification retries, 10 s apart, while the player is not readable (default 0;\n"
      "                     the updater makes 5)\n"
      "  --verbose          the updater's trace on standard error\n",
      stderr);
  return 2;
}

bool number(const std::string& text, long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  *out = std::strtol(text.c_str(), &end, 10);
  return end != nullptr && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelva;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string root;
  CatalogueOptions options;
  options.applicationVersion = "0.000";
  long retries = 0;
  bool verbose = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    long value = 0;
    if (a == "--root" && hasValue) {
      root = args[++i];
    } else if (a == "--list") {
      options.listMode = true;
    } else if (a == "--language" && hasValue && number(args[i + 1], &value)) {
      options.languageId = static_cast<int>(value);
      ++i;
    } else if (a == "--app-version" && hasValue) {
      options.applicationVersion = args[++i];
    } else if (a == "--retries" && hasValue && number(args[i + 1], &value) && value >= 0 && value <= 100) {
      retries = value;
      ++i;
    } else if (a == "--verbose") {
      verbose = true;
    } else {
      return usage();
    }
  }
  // The trace target is read once, when the backend is made.
  if (!verbose && std::getenv("KELVA_TRACE_FILE") == nullptr) ::setenv("KELVA_TRACE_FILE", "/dev/null", 1);

  platform::posix::PosixOptions posix;
  posix.root = root;
  std::unique_ptr<platform::PlatformBackend> backend = platform::posix::createPosixPlatform(posix);
  if (!backend) {
    std::fputs("kelva-check: the posix backend could not be set up\n", stderr);
    return 3;
  }
  platform::Platform& p = backend->platform();
  std::vector<std::string> problems;
  const BuildSettings build = BuildSettings::load(p.env, &problems);
  for (const std::string& problem : problems) std::fprintf(stderr, "kelva-check: build setting %s\n", problem.c_str());

  // The temp folder as start-up makes it.
  std::string temp = p.env.get("TEMP").value_or("/tmp");
  temp += "/KelvaUpdater/";
  for (char& c : temp) {
    if (c == '\\') c = '/';
  }
  p.fs.createDirectory(temp);
  options.tempFolder = temp;

  // Identification, as start-up step 9.
  static constexpr char kUnit[] = "TrayIcon";
  static constexpr char kFunction[] = "WinMain";
  Trace trace(p.debug);
  SettingsStore store(p.registry, p.debug);
  DeviceState device;
  MscIdentification msc(p, store, device);
  MtpIdentificationUnavailable mtp(p.debug);
  DeviceDetection detection(p, store, device, msc, mtp, build.usbVendorId);
  device.clearIdentity();
  device.deviceMode = detection.CheckDeviceInfo();
  for (long attempt = 0; attempt < retries && device.identity.region.empty() && device.identity.type.empty() &&
                         device.identity.serial.empty();
       ++attempt) {
    p.clock.sleepMs(10000);
    device.deviceMode = detection.CheckDeviceInfo();
  }
  const DeviceIdentity& id = device.identity;
  trace.debugTrace("%s--%s: DeviceDrive= %s\n", kUnit, kFunction, id.drive.c_str());
  trace.debugTrace("%s--%s: DeviceType= %s\n", kUnit, kFunction, id.type.c_str());
  trace.debugTrace("%s--%s: DeviceVersion= %s\n", kUnit, kFunction, id.version.c_str());
  trace.debugTrace("%s--%s: DeviceRegion= %s\n", kUnit, kFunction, id.region.c_str());
  trace.debugTrace("%s--%s: DeviceSeries= %s\n", kUnit, kFunction, id.series.c_str());
  trace.debugTrace("%s--%s: DeviceSerial= %s\n", kUnit, kFunction, id.serial.c_str());
  if (device.deviceMode == kModeNoPlayer) {
    std::puts("no player found");
    return 1;
  }

  std::printf("directory server %s, support server %s, temp folder %s%s\n", build.directoryServer.c_str(),
              build.supportServer.c_str(), temp.c_str(), options.listMode ? " (list mode)" : "");
  CatalogueCheckReport report;
  const bool ran = runCatalogueCheck(p, build, device, options, &report);
  std::fputs(describeOffer(p.codePage, device, report).c_str(), stdout);
  if (!ran) {
    if (device.deviceMode == kModeMtpNotAllowed || (report.mtpAsked && !report.mtpAllowed)) return 1;
    return 3;
  }
  return 0;
}
