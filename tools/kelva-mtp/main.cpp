// kelva-mtp: drives an MTP player through the updater's own MTP stack.
//
//   kelva-mtp [--device PATH | --sim] COMMAND...
//
// Commands run in order in one session:
//   info          DeviceInfo and every storage
//   list          the objects (handle, size, name)
//   send FILE     sends FILE as a new object, as the firmware installation
//                 does (storage 0, parent 0; a failed send leaves nothing)
//   delete NAME   deletes the first object named NAME (case ignored)
//
// --device picks the device path (default "\\.\wpdusb0": the first MTP
// device libusb finds); --sim runs against the simulated player instead, and
// --habits NAME,... gives it the habits of real responders.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "mtp/mtp_device.h"
#include "mtp/mtp_send.h"
#include "common/util/text_case.h"
#include "mtp/sim/sim_responder.h"
#include "platform/platform.h"
#include "platform/usb_device.h"

using namespace kelva;
using namespace kelva::mtp;

namespace {

// Each UTF-16 code unit is encoded on its own as one to three UTF-8 bytes. Example: U+00E9 becomes
// 0xC3 0xA9.
std::string narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Each byte becomes one code unit, so the result matches the text only for ASCII input.
std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Always returns false, so a caller can return its result directly.
bool fail(const char* what, int result, std::uint16_t code) {
  std::fprintf(stderr, "kelva-mtp: %s failed: result %d, response 0x%04X\n", what, result, code);
  return false;
}

// Stops at the first failing request. Device lines already printed stay on the output.
bool printInfo(MtpDevice* d) {
  std::uint16_t code = 0;
  MtpDeviceInfo info;
  int r = d->GetDeviceInfo(d, &info, &code);
  if (r != kMtpOk) return fail("GetDeviceInfo", r, code);
  std::printf("Manufacturer: %s\nModel: %s\nDevice version: %s\nSerial number: %s\n",
              narrow(info.manufacturer).c_str(), narrow(info.model).c_str(), narrow(info.deviceVersion).c_str(),
              narrow(info.serialNumber).c_str());
  std::printf("Standard version: %u\nVendor extension: %u %s\nOperations supported: %zu\n",
              info.standardVersion, info.vendorExtensionId, narrow(info.vendorExtensionDesc).c_str(),
              info.operationsSupported.size());
  std::vector<std::uint32_t> ids;
  r = d->GetStorageIDs(d, &ids, &code);
  if (r != kMtpOk) return fail("GetStorageIDs", r, code);
  for (std::uint32_t id : ids) {
    MtpStorageInfo s;
    r = d->GetStorageInfo(d, id, &s, &code);
    if (r != kMtpOk) return fail("GetStorageInfo", r, code);
    std::printf("Storage 0x%08X: \"%s\" \"%s\", capacity %llu, free %llu bytes\n", id,
                narrow(s.storageDescription).c_str(), narrow(s.volumeLabel).c_str(),
                static_cast<unsigned long long>(s.maxCapacity), static_cast<unsigned long long>(s.freeSpaceInBytes));
  }
  return true;
}

// All handles are fetched first, then each object's info one at a time. A visitor that returns
// false stops the walk, and the call still returns true. When the handle list fails, response code
// 0 is printed, because no code is asked of that call.
bool forEachObject(MtpDevice* d, const std::function<bool(std::uint32_t, const MtpObjectInfo&)>& visit) {
  std::uint16_t code = 0;
  std::vector<std::uint32_t> handles;
  int r = MtpListAllObjectHandles(d, &handles);
  if (r != kMtpOk) return fail("GetObjectHandles", r, code);
  for (std::uint32_t h : handles) {
    MtpObjectInfo info;
    r = d->GetObjectInfo(d, h, &info, &code);
    if (r != kMtpOk) return fail("GetObjectInfo", r, code);
    if (!visit(h, info)) break;
  }
  return true;
}

bool list(MtpDevice* d) {
  return forEachObject(d, [](std::uint32_t h, const MtpObjectInfo& info) {
    std::printf("0x%08X %10u %s\n", h, info.compressedSize, narrow(info.fileName).c_str());
    return true;
  });
}

bool sendFile(MtpDevice* d, platform::FileSystem& fs, const std::string& path) {
  MtpSendContext ctx;
  ctx.device = d;
  ctx.fs = &fs;
  ctx.lastWriteTime = [](const std::string& p, std::int64_t* t) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return false;
    *t = st.st_mtime;
    return true;
  };
  ctx.trace = [](const std::string& line) { std::fprintf(stderr, "kelva-mtp: %s", line.c_str()); };
  ctx.errorText = [](platform::SysError e) { return std::string(std::strerror(e)); };
  // 101 is in the same tens band as 100. So the first report prints unless it already says 100%,
  // and after that one line prints each time a new tens band is reached.
  std::uint64_t lastPercent = 101;
  ctx.progress = [&lastPercent](std::uint64_t sent, std::uint64_t total) {
    // An empty file is reported as 100% so the division never sees zero.
    std::uint64_t percent = total == 0 ? 100 : sent * 100 / total;
    if (percent / 10 != lastPercent / 10) std::printf("  %3llu%%\n", static_cast<unsigned long long>(percent));
    lastPercent = percent;
  };
  // Only a result of 1 counts as sent. ctx.lastHandle is read only after that.
  if (SendFileMTP(ctx, path) != 1) return false;
  std::printf("Sent %s as object 0x%08X\n", narrow(MtpObjectNameForPath(path)).c_str(), ctx.lastHandle);
  return true;
}

bool deleteByName(MtpDevice* d, platform::FileSystem& fs, const std::string& name) {
  const std::u16string wanted = widen(name);
  std::uint32_t found = 0;
  bool ok = forEachObject(d, [&](std::uint32_t h, const MtpObjectInfo& info) {
    // Names are compared after lowercasing. Returning false at the first match stops the walk, so
    // later objects with the same name are never looked at.
    if (kelva::lowerAscii(narrow(info.fileName)) != kelva::lowerAscii(name)) return true;
    found = h;
    return false;
  });
  if (!ok) return false;
  // Handle 0 stands for "nothing found", since found starts at 0 and only a match changes it.
  if (found == 0) {
    std::fprintf(stderr, "kelva-mtp: no object named %s\n", name.c_str());
    return false;
  }
  MtpSendContext ctx;
  ctx.device = d;
  ctx.fs = &fs;
  // The call's own outcome is not read. Whether the delete worked is decided next: if the found
  // handle still gives its info, the object still exists and the delete is reported as failed.
  DeleteFileMTP_WMP10(ctx, wanted);
  MtpObjectInfo info;
  std::uint16_t code = 0;
  if (d->GetObjectInfo(d, found, &info, &code) == kMtpOk) return fail("DeleteObject", 23, code);
  std::printf("Deleted object 0x%08X (%s)\n", found, name.c_str());
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: kelva-mtp [--device PATH | --sim [--habits NAME,...]] COMMAND...\n"
               "commands: info | list | send FILE | delete NAME\n"
               "habits: %s\n",
               sim::kSimHabitNames);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::u16string path = u"\\\\.\\wpdusb0";
  bool useSim = false;
  std::string habitNames;
  int i = 1;
  // Options are read while arguments start with '-'. After the loop, i points at the first
  // command.
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (std::strcmp(argv[i], "--sim") == 0) {
      useSim = true;
    } else if (std::strcmp(argv[i], "--habits") == 0 && i + 1 < argc) {
      habitNames = argv[++i];
    } else if (std::strcmp(argv[i], "--device") == 0 && i + 1 < argc) {
      path = widen(argv[++i]);
    } else {
      return usage();
    }
  }
  if (i >= argc) return usage();
  sim::SimConfig config;
  std::string habitError;
  // --habits is accepted only together with --sim.
  if (!habitNames.empty() && !useSim) return usage();
  if (!sim::parseSimHabits(habitNames, &config.habits, &habitError)) {
    std::fprintf(stderr, "kelva-mtp: %s\n", habitError.c_str());
    return usage();
  }

  auto backend = platform::createSystemPlatform();
  platform::Platform& plat = backend->platform();
  std::unique_ptr<platform::UsbDevices> usb;
  // The simulated player gets one storage holding a 42-byte readme.txt, so list and delete have
  // something to act on.
  if (useSim) {
    auto sim = std::make_unique<sim::SimResponder>(config);
    MtpStorageInfo storage;
    storage.storageType = 3;
    storage.filesystemType = 2;
    storage.maxCapacity = 4000000000ull;
    storage.freeSpaceInBytes = 1500000000ull;
    storage.storageDescription = u"Internal Storage";
    storage.volumeLabel = u"KELVA";
    sim->addStorage(0x00010001, storage);
    sim->addObject(0x00010001, u"readme.txt", std::vector<std::uint8_t>(42, 'x'));
    usb = std::move(sim);
  } else {
    usb = platform::createSystemUsbDevices();
  }
  MtpPorts ports{*usb, plat.sync, plat.clock};
  MtpDevice* raw = nullptr;
  if (MtpDevice_Constructor(ports, &raw) != kMtpOk) return 1;
  MtpDevicePtr device(raw);
  MtpDevice* d = device.get();
  int r = d->Open(d, path, nullptr, nullptr);
  if (r != kMtpOk) {
    std::fprintf(stderr, "kelva-mtp: cannot open %s: result %d\n", narrow(path).c_str(), r);
    return 1;
  }
  std::uint16_t code = 0;
  // Every command runs inside this one session, opened with id 1.
  r = d->OpenSession(d, 1, &code);
  if (r != kMtpOk) {
    fail("OpenSession", r, code);
    d->Close(d);
    return 1;
  }
  bool ok = true;
  // Commands run in the given order and stop at the first one that fails.
  for (; i < argc && ok; ++i) {
    std::string cmd = argv[i];
    if (cmd == "info") {
      ok = printInfo(d);
    } else if (cmd == "list") {
      ok = list(d);
    } else if ((cmd == "send" || cmd == "delete") && i + 1 < argc) {
      // send and delete use the next argument. Without one, the command falls through to the usage
      // branch.
      ok = cmd == "send" ? sendFile(d, plat.fs, argv[++i]) : deleteByName(d, plat.fs, argv[++i]);
    } else {
      // An unknown command closes the device without ending the session first.
      d->Close(d);
      return usage();
    }
  }
  d->CloseSession(d, &code);
  d->Close(d);
  return ok ? 0 : 1;
}
