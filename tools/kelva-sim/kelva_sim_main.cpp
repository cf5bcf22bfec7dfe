// kelva-sim: plugs a simulated Kelva player into the posix backend and
// unplugs it again (see simulator.h and the README).
//
//   kelva-sim [--root DIR] plug [options]
//   kelva-sim [--root DIR] unplug
//   kelva-sim [--root DIR] status
//   kelva-sim [--root DIR] serve [options]   (started by plug --mode mtp)
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

#include "mtp/sim/sim_responder.h"
#include "platform/posix/posix_platform.h"
#include "tools/kelva-sim/simulator.h"

namespace {

int usage() {
  std::fputs(
      "usage: kelva-sim [--root DIR] plug [--mode msc|mtp] [--drive E] [--model P520] [--version 1.00.03]\n"
      "                 [--region E] [--serial KLV0001234] [--capacity-gb 8] [--version-file-format 0-5]\n"
      "                 [--folder DIR] [--pid 7210] [--vendor 4B45] [--simulator-path]\n"
      "                 [--mtp-habits NAME,NAME...]\n"
      "       kelva-sim [--root DIR] unplug\n"
      "       kelva-sim [--root DIR] status\n"
      "       kelva-sim [--root DIR] serve [the plug options]: serves the MTP responder (plug --mode mtp starts it)\n"
      "version file formats: 0 none, 1 SYS_CONF.DNC, 2 version.dvn, 3 CONFIG\\CONFIG.TCC,\n"
      "                      4 VERSION.TXT, 5 version.dvn in a sub-folder\n",
      stderr);
  std::fprintf(stderr, "MTP responder habits: %s\n", kelva::mtp::sim::kSimHabitNames);
  return 2;
}

bool number(const std::string& text, int base, unsigned long long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  *out = std::strtoull(text.c_str(), &end, base);
  return end != nullptr && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string root;
  if (args.size() >= 2 && args[0] == "--root") {
    root = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (root.empty()) root = kelva::platform::posix::defaultRoot();
  if (args.empty()) return usage();
  const std::string command = args[0];
  std::string error;

  if (command == "unplug" && args.size() == 1) {
    const int rc = kelva::sim::unplug(root, &error);
    if (!error.empty()) std::fprintf(stderr, "kelva-sim: %s\n", error.c_str());
    return rc;
  }
  if (command == "status" && args.size() == 1) {
    std::fputs(kelva::sim::status(root).c_str(), stdout);
    return 0;
  }
  if (command != "plug" && command != "serve") return usage();

  kelva::sim::PlugOptions o;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--simulator-path") {
      o.simulatorPath = true;
      continue;
    }
    if (i + 1 >= args.size()) return usage();
    const std::string& v = args[++i];
    unsigned long long n = 0;
    if (a == "--mode" && (v == "msc" || v == "mtp")) {
      o.mtp = v == "mtp";
    } else if (a == "--drive" && (v.size() == 1 || (v.size() == 2 && v[1] == ':'))) {
      o.drive = v[0];
    } else if (a == "--model") {
      o.model = v;
    } else if (a == "--version") {
      o.version = v;
    } else if (a == "--region" && v.size() == 1) {
      o.region = v;
    } else if (a == "--serial") {
      o.serial = v;
    } else if (a == "--capacity-gb" && number(v, 10, &n) && n < 1000000) {
      o.capacityGb = n;
    } else if (a == "--version-file-format" && number(v, 10, &n) && n <= 5) {
      o.format = static_cast<kelva::sim::VersionFormat>(n);
    } else if (a == "--folder") {
      o.folder = v;
    } else if (a == "--pid" && number(v, 16, &n) && n <= 0xFFFF) {
      o.productId = static_cast<std::uint32_t>(n);
    } else if (a == "--vendor" && v.size() == 4) {
      o.usbVendorId = v;
    } else if (a == "--mtp-habits") {
      o.mtpHabits = v;
    } else {
      return usage();
    }
  }
  if (command == "serve") {
    const int rc = kelva::sim::serve(root, o, &error);
    if (rc != 0) std::fprintf(stderr, "kelva-sim: %s\n", error.c_str());
    return rc;
  }
  // A player in MTP mode gets its responder from this same program.
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (o.mtp && n > 0) o.responderProgram.assign(self, static_cast<std::size_t>(n));
  const int rc = kelva::sim::plug(root, o, &error);
  if (rc != 0) {
    std::fprintf(stderr, "kelva-sim: %s\n", error.c_str());
    return rc;
  }
  std::fputs(kelva::sim::status(root).c_str(), stdout);
  return 0;
}
