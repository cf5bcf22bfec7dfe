/*
 * Sends the checked firmware package's files to a player in MTP mode by one of two routes, chosen
 * from the player's identified access path. The raw route opens the initiator and a session, then
 * sends each file as a new object. The media-layer route finds the player among the enumerated
 * devices and inserts each file into it. Both routes resolve each file's unpacked local path,
 * retry a failed file once after deleting the player's object of that name, delete each local file
 * once it has been tried, and remove the work folder when they end after the files were tried.
 */
#include "updater/install/mtp_installation.h"

#include "common/util/text_case.h"
#include "mtp/mtp_device.h"
#include "mtp/mtp_send.h"
#include "updater/device/mtp_identification.h"
#include "updater/install/firmware_package.h"
#include "updater/ui/ui_controller.h"

namespace kelva::install {

namespace {

constexpr char kUnit[] = "UpgradeFirmware";
constexpr int kInstalled = ui::kStatusInstalled;
constexpr int kFailed = 9;

// Progress of the media layer's insert, passed on as nothing: the row shows
// the per-file steps.
class QuietProgress : public platform::MediaProgress {
 public:
  // Returns true for every call and reports nothing, so the media layer's byte progress never
  // reaches the firmware row, which moves only between files.
  bool onProgress(std::uint64_t, std::uint64_t) override { return true; }
};

}  // namespace

MtpFirmwareInstallation::MtpFirmwareInstallation(platform::Platform& platform, mtp::MtpPorts ports,
                                                 platform::MediaDevices& media, const DeviceState& device,
                                                 InstallState& install, std::function<void(int)> progress)
    : p_(platform),
      ports_(ports),
      media_(media),
      device_(device),
      install_(install),
      progress_(std::move(progress)),
      trace_(platform.debug) {}

void MtpFirmwareInstallation::progress(int percent) {
  if (progress_) progress_(percent);
}

// Looks the file up in the work folder as the archive spelled it; when nothing is found it falls
// back to the lower-cased name there, e.g. table name FW.BIN gives <work folder>/fw.bin.
std::string MtpFirmwareInstallation::localPath(const FirmwareFile& file) const {
  // The unpacked file as the archive spelled it (the header's names are in
  // upper case; the object's name is sent in lower case either way).
  const std::string found = FindUnpackedFile(p_.fs, install_.packageWorkFolder, file.fileName);
  return found.empty() ? JoinPath(install_.packageWorkFolder, lowerAscii(file.fileName)) : found;
}

// The header and each table file are deleted before the folder itself; the results are ignored, so
// files already deleted after their send are simply asked for again.
void MtpFirmwareInstallation::removeWorkFolder() {
  p_.fs.deleteFile(JoinPath(install_.packageWorkFolder, kHeaderFileName));
  for (const FirmwareFile& f : install_.firmwareFiles) p_.fs.deleteFile(localPath(f));
  p_.fs.removeDirectory(install_.packageWorkFolder);
}

// Any access path other than the raw or media-layer one is traced and gives the failed state
// without touching the player or the work folder.
int MtpFirmwareInstallation::UpgradeDeviceFirmwareMTP() {
  switch (device_.identity.mtpAccessPath) {
    case kMtpPathRaw: return UpgradeDeviceFirmwareMTP_WMP10();
    case kMtpPathWmdm: return UpgradeDeviceFirmwareMTP_WMP11();
    default:
      trace_.debugTrace("%s--%s: no MTP access path (%d)\n", kUnit, "UpgradeDeviceFirmwareMTP",
                        device_.identity.mtpAccessPath);
      return kFailed;
  }
}

int MtpFirmwareInstallation::UpgradeDeviceFirmwareMTP_WMP10() {
  using namespace mtp;
  const char* fn = "UpgradeDeviceFirmwareMTP_WMP10";
  progress(1);
  MtpDevice* made = nullptr;
  // The constructor reports through both its result and the out pointer; a failure code or a null
  // object ends the route before any device call.
  if (MtpDevice_Constructor(ports_, &made) != kMtpOk || made == nullptr) {
    trace_.debugTrace("%s--%s: Open Failed\n", kUnit, fn);
    return kFailed;
  }
  MtpDevicePtr device(made);
  MtpDevice* dev = device.get();
  progress(10);
  if (dev->Open(dev, mtpident::kRawDevicePath, nullptr, nullptr) != kMtpOk) {
    trace_.debugTrace("%s--%s: Open Failed\n", kUnit, fn);
    return kFailed;
  }
  progress(20);
  std::uint16_t code = 0;
  // On a first OpenSession failure the session is closed and opened once more with the same id; a
  // failing close or a second failing open closes the device and ends the route with 9.
  if (dev->OpenSession(dev, mtpident::kSessionId, &code) != kMtpOk) {
    std::uint16_t closeCode = 0;
    if (dev->CloseSession(dev, &closeCode) != kMtpOk) {
      trace_.debugTrace("%s--%s: CloseSession Failed\n", kUnit, fn);
      if (dev->Close(dev) != kMtpOk) trace_.debugTrace("%s--%s: Close Failed\n", kUnit, fn);
      return kFailed;
    }
    code = 0;
    if (dev->OpenSession(dev, mtpident::kSessionId, &code) != kMtpOk) {
      trace_.debugTrace("%s--%s: OpenSession Failed, Response Code=%d\n", kUnit, fn, static_cast<int>(code));
      if (dev->Close(dev) != kMtpOk) trace_.debugTrace("%s--%s: Close Failed\n", kUnit, fn);
      return kFailed;
    }
  }
  progress(30);
  p_.fs.deleteFile(JoinPath(install_.packageWorkFolder, kHeaderFileName));

  MtpSendContext ctx;
  ctx.device = dev;
  ctx.fs = &p_.fs;
  ctx.unit = kUnit;
  platform::FileSystem& fs = p_.fs;
  // Captures fs by reference, so the context is usable only while this call runs; a file whose
  // info can't be read reports false instead of a time.
  ctx.lastWriteTime = [&fs](const std::string& path, std::int64_t* unixSeconds) {
    platform::FileInfo info;
    if (fs.getInfo(path, &info) != platform::kOk) return false;
    *unixSeconds = info.lastWriteUnix;  // 0 (1970) when the system keeps no time
    return true;
  };
  Trace& trace = trace_;
  ctx.trace = [&trace](const std::string& line) { trace.debugTrace("%s", line.c_str()); };

  int percent = 30;
  bool ok = true;
  // Stops after the first file that fails twice. Progress for file i is 30 + 10·i, so three files
  // show 30, 40 and 50.
  for (std::size_t i = 0; i < install_.firmwareFiles.size() && ok; ++i) {
    percent = 30 + 10 * static_cast<int>(i);
    progress(percent);
    const std::string path = localPath(install_.firmwareFiles[i]);
    // A failed send deletes the player's object named after this path and sends once more; only
    // the second result decides ok. The local file is deleted after either outcome.
    if (SendFileMTP(ctx, path) != 1) {
      DeleteFileMTP_WMP10(ctx, MtpObjectNameForPath(path));
      ok = SendFileMTP(ctx, path) == 1;
    }
    p_.fs.deleteFile(path);
  }
  // The rest of the work folder goes too, and the session and device are closed with their results
  // ignored.
  if (!ok) {
    removeWorkFolder();
    trace_.debugTrace("%s--%s: sending the firmware files failed\n", kUnit, fn);
    std::uint16_t ignored = 0;
    dev->CloseSession(dev, &ignored);
    dev->Close(dev);
    return kFailed;
  }
  // Two closing steps of 10 follow the last file's percent, skipped once it reaches 100: with
  // three files, 50 becomes 60 here and 70 before Close.
  if (percent < 100) progress(percent += 10);
  removeWorkFolder();
  code = 0;
  // A failing CloseSession or Close is only traced; the result stays installed.
  if (dev->CloseSession(dev, &code) != kMtpOk) {
    trace_.debugTrace("%s--%s: CloseSession failed, Response Code=%d\n", kUnit, fn, static_cast<int>(code));
  }
  if (percent < 100) progress(percent += 10);
  if (dev->Close(dev) != kMtpOk) trace_.debugTrace("%s--%s: Close failed\n", kUnit, fn);
  return kInstalled;
}

int MtpFirmwareInstallation::UpgradeDeviceFirmwareMTP_WMP11() {
  const char* fn = "UpgradeDeviceFirmwareMTP_WMP11";
  progress(1);
  std::vector<platform::MediaDeviceInfo> devices;
  // A layer that can't enumerate ends the route with 9 and the work folder removed.
  const platform::SysError listed = media_.enumerate(&devices);
  progress(10);
  if (listed != platform::kOk) {
    trace_.debugTrace("%s--%s: the media device layer is not usable (error %d)\n", kUnit, fn,
                      static_cast<int>(listed));
    removeWorkFolder();
    return kFailed;
  }
  progress(20);
  const platform::MediaDeviceInfo* player = nullptr;
  // The first device whose upper-cased manufacturer equals the expected name and whose upper-cased
  // model contains the model word is taken; player points into devices, which lives until the call
  // ends.
  for (const platform::MediaDeviceInfo& d : devices) {
    if (upperAscii(d.manufacturer) == mtpident::kManufacturer &&
        upperAscii(d.model).find(mtpident::kModelWord) != std::string::npos) {
      player = &d;
      break;
    }
  }
  progress(30);
  if (player == nullptr || !player->hasStorage) {
    trace_.debugTrace("%s--%s: the player or its storage was not found\n", kUnit, fn);
    removeWorkFolder();
    return kFailed;
  }
  progress(40);
  p_.fs.deleteFile(JoinPath(install_.packageWorkFolder, kHeaderFileName));
  QuietProgress quiet;
  // Progress for file i is 50 + 10·i, e.g. 50, 60 and 70 for three files, then 100 once all are
  // in.
  for (std::size_t i = 0; i < install_.firmwareFiles.size(); ++i) {
    progress(50 + 10 * static_cast<int>(i));
    const std::string name = lowerAscii(install_.firmwareFiles[i].fileName);
    const std::string path = localPath(install_.firmwareFiles[i]);
    const std::string native = p_.fs.nativePath(path);
    platform::SysError e = media_.insertFile(player->id, native, name, &quiet);
    if (e != platform::kOk) {
      trace_.debugTrace("%s--%s: Failed to SendFileToDevice 1st\n", kUnit, fn);
      // The second insert runs only if deleting the existing object succeeded; otherwise the first
      // error stands and ends the route.
      if (media_.deleteObject(player->id, name) == platform::kOk) e = media_.insertFile(player->id, native, name, &quiet);
    }
    // The local file is removed whatever the result, before the failure check.
    p_.fs.deleteFile(path);
    if (e != platform::kOk) {
      trace_.debugTrace("%s--%s: Failed to SendFileToDevice 2nd\n", kUnit, fn);
      removeWorkFolder();
      return kFailed;
    }
  }
  removeWorkFolder();
  progress(100);
  return kInstalled;
}

}  // namespace kelva::install
