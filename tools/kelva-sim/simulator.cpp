#include "tools/kelva-sim/simulator.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <thread>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/util/text_case.h"
#include "mtp/sim/sim_responder.h"
#include "common/config/build_settings.h"
#include "platform/posix/device_table.h"
#include "platform/posix/posix_platform.h"
#include "platform/posix/sim_usb.h"
#include "tools/kelva-sim/responder_service.h"

extern char** environ;

namespace kelva::sim {

namespace {

namespace fs = std::filesystem;
using namespace kelva::platform;

constexpr char kDiskEnum[] = "System\\CurrentControlSet\\Services\\Disk\\Enum";
constexpr char kWpdUsbEnum[] = "System\\CurrentControlSet\\Services\\wpdusb\\Enum";
constexpr char kSettingsKey[] = "Software\\Dorvane\\Kelva Updater";
constexpr char kSimulatorPathValue[] = "SIMULATORPATH";
constexpr char kDiskGuid[] = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr char kVolumeGuid[] = "{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr char kDvnHeader[] = "#DO NOT EDIT OR REMOVE THIS FILE";

std::string stateFile(const std::string& root) { return root + "/kelva-sim.state"; }

std::string slashesToHash(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '#');
  return s;
}

bool isRVariant(const PlugOptions& o) { return !o.model.empty() && upperAscii(o.model).back() == 'R'; }

bool isR700(const PlugOptions& o) {
  const std::string m = upperAscii(o.model);
  for (const char* t : {"R710", "R720", "R730", "R740"}) {
    if (m.find(t) != std::string::npos) return true;
  }
  return false;
}

// A DWORD value, 0 when missing.
std::uint32_t readCount(RegistryKey& key) {
  RegValue v;
  if (key.queryValue("Count", &v) != kOk || v.type != kRegDword || v.data.size() != 4) return 0;
  return static_cast<std::uint32_t>(v.data[0]) | v.data[1] << 8 | v.data[2] << 16 |
         static_cast<std::uint32_t>(v.data[3]) << 24;
}

SysError setCount(RegistryKey& key, std::uint32_t n) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                             static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  return key.setValue("Count", kRegDword, b, 4);
}

SysError setString(RegistryKey& key, const std::string& name, const std::string& text) {
  return key.setValue(name, kRegSz, text.c_str(), text.size() + 1);
}

std::string readString(RegistryKey& key, const std::string& name) {
  RegValue v;
  if (key.queryValue(name, &v) != kOk) return std::string();
  std::string s(v.data.begin(), v.data.end());
  const std::size_t zero = s.find('\0');
  if (zero != std::string::npos) s.resize(zero);
  return s;
}

SysError appendEnumValue(Registry& registry, const std::string& keyPath, const std::string& value) {
  std::unique_ptr<RegistryKey> key;
  bool created = false;
  if (SysError e = registry.createKey(RegRoot::LocalMachine, keyPath, &key, &created)) return e;
  const std::uint32_t count = readCount(*key);
  if (SysError e = setString(*key, std::to_string(count), value)) return e;
  return setCount(*key, count + 1);
}

// Removes the values equal to `value` and closes the gap, as the system
// renumbers its enumeration when a device goes.
SysError removeEnumValue(Registry& registry, const std::string& keyPath, const std::string& value) {
  std::unique_ptr<RegistryKey> key;
  if (registry.openKey(RegRoot::LocalMachine, keyPath, RegAccess::ReadWrite, &key) != kOk) return kOk;
  const std::uint32_t count = readCount(*key);
  std::vector<std::string> kept;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string v = readString(*key, std::to_string(i));
    if (v != value) kept.push_back(std::move(v));
  }
  for (std::uint32_t i = 0; i < kept.size(); ++i) {
    if (SysError e = setString(*key, std::to_string(i), kept[i])) return e;
  }
  for (std::uint32_t i = static_cast<std::uint32_t>(kept.size()); i < count; ++i) key->deleteValue(std::to_string(i));
  return setCount(*key, static_cast<std::uint32_t>(kept.size()));
}

bool writeFile(const std::string& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::vector<std::pair<std::string, std::string>> readState(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> items;
  std::ifstream in(stateFile(root), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    items.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return items;
}

// The version the player reports over MTP: the dotted digits and, but for an
// R-variant, the region letter.
std::string mtpVersion(const PlugOptions& o) { return o.version + (isRVariant(o) ? std::string() : o.region); }

// Starts `<program> --root ROOT serve ...` in a session of its own, its
// output going to <root>/kelva-sim-responder.log, and waits (up to 20 s) until
// its socket answers. The process id, or -1 with *error set.
pid_t startResponder(const std::string& root, const PlugOptions& o, std::string* error) {
  std::vector<std::string> args = {o.responderProgram, "--root", root, "serve", "--model", o.model,
                                   "--version", o.version, "--region", o.region, "--serial", o.serial,
                                   "--capacity-gb", std::to_string(o.capacityGb)};
  if (!o.mtpHabits.empty()) {
    args.push_back("--mtp-habits");
    args.push_back(o.mtpHabits);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = root + "/kelva-sim-responder.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, o.responderProgram.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    *error = "cannot start the MTP responder " + o.responderProgram + ": " + std::strerror(rc);
    return -1;
  }
  const std::string socket = responderSocket(root);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    const int fd = posix::connectUnixSocket(socket);
    if (fd >= 0) {
      ::close(fd);
      return pid;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      *error = "the MTP responder ended at once (see " + log + ")";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  *error = "the MTP responder did not listen within 20 s (see " + log + ")";
  return -1;
}

// Stops the responder: its own Quit request first, then (when the process
// still runs after 10 s and is still the responder) a kill.
void stopResponderProcess(const std::string& root, pid_t pid) {
  const std::string socket = responderSocket(root);
  stopResponder(socket, 10000);
  if (pid > 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until) {
      ::waitpid(pid, nullptr, WNOHANG);  // reaps it when it is our child
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text;
      std::getline(stat, text);
      if (text.find(") Z") != std::string::npos) break;  // ended, not reaped by its parent yet
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (::kill(pid, 0) == 0 && line.find(std::string("serve") + '\0') != std::string::npos &&
        line.find(root) != std::string::npos) {
      ::kill(pid, SIGKILL);
    }
  }
  if (posix::simUsbPresent(socket)) ::unlink(socket.c_str());
}

}  // namespace

std::string responderSocket(const std::string& root) { return posix::simUsbSocketPath(root, 0); }
std::string responderMirror(const std::string& root) { return root + "/players/mtp"; }

int serve(const std::string& root, const PlugOptions& o, std::string* error) {
  mtp::sim::SimConfig config;
  if (!mtp::sim::parseSimHabits(o.mtpHabits, &config.habits, error)) return 1;
  mtp::sim::SimResponder responder(config);
  mtp::MtpDeviceInfo info;
  info.standardVersion = 100;
  info.vendorExtensionId = 6;
  info.vendorExtensionVersion = 100;
  info.vendorExtensionDesc = u"kelva.mtp: 1.0";
  info.operationsSupported = {0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007,
                              0x1008, 0x1009, 0x100B, 0x100C, 0x100D};
  info.eventsSupported = {0x4002, 0x4003, 0x4007};
  info.playbackFormats = {0x3000, 0x3009};
  auto wide = [](const std::string& s) { return std::u16string(s.begin(), s.end()); };
  info.manufacturer = u"Dorvane";
  info.model = u"KELVA " + wide(upperAscii(o.model));
  info.deviceVersion = wide(mtpVersion(o));
  info.serialNumber = wide(upperAscii(o.serial));
  responder.setDeviceInfo(info);
  mtp::MtpStorageInfo storage;
  storage.storageType = 3;  // fixed RAM
  storage.filesystemType = 2;
  storage.accessCapability = 0;
  storage.maxCapacity = (o.capacityGb != 0 ? o.capacityGb : 8) * 1000000000ull;
  storage.freeSpaceInBytes = storage.maxCapacity / 2;
  storage.storageDescription = u"Internal Storage";
  storage.volumeLabel = u"KELVA";
  responder.addStorage(0x00010001, storage);
  std::fprintf(stderr, "kelva-sim serve: %s %s at %s\n", upperAscii(o.model).c_str(), mtpVersion(o).c_str(),
               responderSocket(root).c_str());
  const int rc = serveResponder(responder, responderSocket(root), responderMirror(root), error);
  // What the initiators asked, for whoever reads the log afterwards.
  for (const mtp::sim::SimCommand& c : responder.commands()) {
    std::fprintf(stderr, "command 0x%04X", static_cast<unsigned>(c.code));
    for (std::uint32_t p : c.params) std::fprintf(stderr, " 0x%08X", static_cast<unsigned>(p));
    std::fputc('\n', stderr);
  }
  std::fprintf(stderr, "kelva-sim serve: stopped\n");
  return rc;
}

bool versionFileText(const PlugOptions& o, std::string* path, std::string* text, std::string* error) {
  const bool r = isRVariant(o);
  const std::string region = r ? std::string() : o.region;
  const std::string product = "PRODUCT: KELVA " + upperAscii(o.model) + "\r\n";
  switch (o.format) {
    case VersionFormat::None:
      path->clear();
      text->clear();
      return true;
    case VersionFormat::SysConf:
      *path = "SYS_CONF.DNC";
      *text = "<CONFIG>\r\n<MODEL>KELVA " + upperAscii(o.model) + "</MODEL>\r\n<FIRMVER>" + o.version + region +
              "<SETID>01</SETID>\r\n</CONFIG>\r\n";
      return true;
    case VersionFormat::Dvn:
    case VersionFormat::DvnInFolder:
      *path = o.format == VersionFormat::Dvn ? "version.dvn" : "SYSTEM/version.dvn";
      // The region letter stands at the end of the version line, just before
      // the "REGION: " line.
      *text = std::string(kDvnHeader) + "\r\n" + product + "FW: V" + o.version + region + "\r\nREGION: " +
              (r ? std::string("R") : region) + "\r\nSERIAL: " + o.serial + "\r\n";
      return true;
    case VersionFormat::ConfigTcc: {
      std::string digits;
      for (char c : o.version) {
        if (c != '.') digits += c;
      }
      if (digits.size() != 5 || o.version.size() != 7 || o.version[1] != '.' || o.version[4] != '.') {
        *error = "CONFIG\\CONFIG.TCC holds versions of the form D.DD.DD only";
        return false;
      }
      *path = "CONFIG/CONFIG.TCC";
      *text = "PDCFGDVN" + (region.empty() ? std::string("A") : region) + "_" + digits + "\r\n";
      return true;
    }
    case VersionFormat::VersionTxt:
      *path = "VERSION.TXT";
      *text = "MODEL: KELVA " + upperAscii(o.model) + "\r\nOEM VER.: S30" + o.version + region +
              (isR700(o) ? "-D" : "RT") + "\r\n";
      return true;
  }
  *error = "unknown version file format";
  return false;
}

int plug(const std::string& root, const PlugOptions& o, std::string* error) {
  if (fs::exists(stateFile(root))) {
    *error = "a simulated player is plugged in already; unplug it first";
    return 1;
  }
  if (o.serial.find_first_of("&\\#\t\r\n ") != std::string::npos || o.model.empty() ||
      o.model.find_first_of("&\\#\t\r\n ") != std::string::npos) {
    *error = "the model and the serial may not hold '&', '\\', '#' or blanks";
    return 1;
  }
  if (!o.mtp && !o.mtpHabits.empty()) {
    *error = "responder habits are for a player in MTP mode";
    return 1;
  }
  if (!o.mtp && !o.simulatorPath && !std::isalpha(static_cast<unsigned char>(o.drive))) {
    *error = "the drive must be a letter";
    return 1;
  }
  std::unique_ptr<PlatformBackend> backend = posix::createPosixPlatform({root});
  Registry& registry = backend->platform().registry;
  std::ostringstream state;

  if (o.mtp) {
    mtp::sim::SimHabits habits;
    std::string habitError;
    if (!mtp::sim::parseSimHabits(o.mtpHabits, &habits, &habitError)) {
      *error = habitError + " (known: " + mtp::sim::kSimHabitNames + ")";
      return 1;
    }
    std::string vendor = o.usbVendorId;
    if (vendor.empty()) vendor = BuildSettings::load(backend->platform().env).usbVendorId;
    char pid[8];
    std::snprintf(pid, sizeof pid, "%04X", static_cast<unsigned>(o.productId & 0xFFFF));
    const std::string instance = "USB\\VID_" + upperAscii(vendor) + "&PID_" + pid + "\\" + upperAscii(o.serial);
    // The device answers before the system lists it.
    pid_t responder = 0;
    if (!o.responderProgram.empty()) {
      responder = startResponder(root, o, error);
      if (responder < 0) return 1;
    }
    if (SysError e = appendEnumValue(registry, kWpdUsbEnum, instance)) {
      *error = "cannot write the MTP enumeration (error " + std::to_string(e) + ")";
      if (responder > 0) stopResponderProcess(root, responder);
      return 1;
    }
    state << "mtp-enum\t" << instance << "\n";
    if (!o.mtpHabits.empty()) state << "mtp-habits\t" << o.mtpHabits << "\n";
    if (responder > 0) state << "mtp-responder\t" << responder << "\nfolder\t" << responderMirror(root) << "\n";
    if (!writeFile(stateFile(root), state.str())) {
      removeEnumValue(registry, kWpdUsbEnum, instance);
      if (responder > 0) stopResponderProcess(root, responder);
      *error = "cannot write " + stateFile(root);
      return 1;
    }
    return 0;
  }

  const char letter = upperAscii(o.drive);
  std::string folder = o.folder;
  bool ownFolder = false;
  if (folder.empty()) {
    folder = root + "/players/" + std::string(1, letter);
    ownFolder = true;
  }
  folder = fs::absolute(folder).lexically_normal().string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();

  std::string versionPath, versionText;
  if (!versionFileText(o, &versionPath, &versionText, error)) return 1;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    *error = "cannot make " + folder + ": " + ec.message();
    return 1;
  }
  if (!versionPath.empty() && !writeFile(folder + "/" + versionPath, versionText)) {
    *error = "cannot write the version file in " + folder;
    return 1;
  }
  if (ownFolder) state << "folder\t" << folder << "\n";

  const std::string rev = "1.00";
  const std::string instanceId = upperAscii(o.serial) + "&0";
  const std::string device = "DISK&VEN_DORVANE&PROD_KELVA_" + upperAscii(o.model) + "&REV_" + rev;
  std::string instancePath;

  if (o.simulatorPath) {
    // A simulated device: the updater takes its drive from the setting.
    instancePath = "USBSTOR\\" + device + "\\SIMUL" + instanceId;
    std::unique_ptr<RegistryKey> key;
    bool created = false;
    if (SysError e = registry.createKey(RegRoot::LocalMachine, kSettingsKey, &key, &created)) {
      *error = "cannot open the settings key (error " + std::to_string(e) + ")";
      return 1;
    }
    setString(*key, kSimulatorPathValue, folder + "/");
    state << "setting\t" << kSimulatorPathValue << "\n";
  } else {
    instancePath = "USBSTOR\\" + device + "\\" + instanceId;
    if (SysError e = posix::addDrive(root, letter, folder, posix::DriveType::Removable)) {
      *error = "cannot map drive " + std::string(1, letter) + ": (error " + std::to_string(e) + ")";
      return 1;
    }
    state << "drive\t" << letter << "\n";
    const std::uint32_t diskNode = posix::unusedDeviceNode(root);
    char volumeGuid[64];
    std::snprintf(volumeGuid, sizeof volumeGuid, "\\\\?\\Volume{4b454c56-%04x-11d0-94f2-%012x}\\",
                  static_cast<unsigned>(diskNode & 0xFFFF), static_cast<unsigned>(diskNode + 1));
    posix::DeviceEntry disk;
    disk.cls = DeviceClass::Disk;
    disk.devNode = diskNode;
    disk.instanceId = instancePath;
    disk.devicePath = "\\\\?\\" + lowerAscii(slashesToHash(instancePath)) + "#" + kDiskGuid;
    posix::DeviceEntry volume;
    volume.cls = DeviceClass::Volume;
    volume.devNode = diskNode + 1;
    volume.parent = diskNode;
    volume.instanceId = "STORAGE\\VOLUME\\_??_" + slashesToHash(instancePath) + "#" + upperAscii(kDiskGuid);
    volume.devicePath = "\\\\?\\" + lowerAscii(slashesToHash(volume.instanceId)) + "#" + kVolumeGuid;
    volume.volumeName = volumeGuid;
    volume.mountPoint = std::string(1, letter) + ":\\";
    volume.size = o.capacityGb * 1000000000ull;
    if (SysError e = posix::addDeviceEntries(root, {disk, volume})) {
      posix::removeDrive(root, letter);
      *error = "cannot write the device table (error " + std::to_string(e) + ")";
      return 1;
    }
    state << "node\t" << disk.devNode << "\nnode\t" << volume.devNode << "\n";
  }
  if (SysError e = appendEnumValue(registry, kDiskEnum, instancePath)) {
    *error = "cannot write the disk enumeration (error " + std::to_string(e) + ")";
    writeFile(stateFile(root), state.str());
    std::string ignored;
    unplug(root, &ignored);
    return 1;
  }
  state << "disk-enum\t" << instancePath << "\n";
  if (!writeFile(stateFile(root), state.str())) {
    *error = "cannot write " + stateFile(root);
    return 1;
  }
  return 0;
}

int unplug(const std::string& root, std::string* error) {
  const auto items = readState(root);
  if (items.empty() && !fs::exists(stateFile(root))) {
    *error = "no simulated player is plugged in";
    return 0;
  }
  std::unique_ptr<PlatformBackend> backend = posix::createPosixPlatform({root});
  Registry& registry = backend->platform().registry;
  std::vector<std::uint32_t> nodes;
  int failures = 0;
  // The enumeration goes first, as when a real player is pulled out.
  for (const auto& [kind, value] : items) {
    if (kind == "disk-enum") failures += removeEnumValue(registry, kDiskEnum, value) != kOk;
    if (kind == "mtp-enum") failures += removeEnumValue(registry, kWpdUsbEnum, value) != kOk;
    if (kind == "node") nodes.push_back(static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10)));
  }
  // The MTP device stops answering.
  for (const auto& [kind, value] : items) {
    if (kind == "mtp-responder") stopResponderProcess(root, static_cast<pid_t>(std::strtol(value.c_str(), nullptr, 10)));
  }
  if (!nodes.empty()) {
    failures += posix::removeDeviceEntries(root,
                                           [&](const posix::DeviceEntry& d) {
                                             return std::find(nodes.begin(), nodes.end(), d.devNode) !=
                                                    nodes.end();
                                           },
                                           nullptr) != kOk;
  }
  for (const auto& [kind, value] : items) {
    if (kind == "drive" && !value.empty()) {
      const SysError e = posix::removeDrive(root, value[0]);
      failures += e != kOk && e != kErrFileNotFound;
    }
    if (kind == "setting") {
      std::unique_ptr<RegistryKey> key;
      if (registry.openKey(RegRoot::LocalMachine, kSettingsKey, RegAccess::Write, &key) == kOk) {
        key->deleteValue(value);
      }
    }
    if (kind == "folder") {
      std::error_code ec;
      fs::remove_all(value, ec);
      failures += static_cast<bool>(ec);
    }
  }
  std::error_code ec;
  fs::remove(stateFile(root), ec);
  if (failures != 0) {
    *error = "some parts of the player could not be removed";
    return 1;
  }
  return 0;
}

std::string mtpHabits(const std::string& root) {
  for (const auto& [kind, value] : readState(root)) {
    if (kind == "mtp-habits") return value;
  }
  return "";
}

std::string status(const std::string& root) {
  std::string out;
  for (const auto& [kind, value] : readState(root)) out += kind + " " + value + "\n";
  return out.empty() ? std::string("no simulated player\n") : out;
}

}  // namespace kelva::sim
