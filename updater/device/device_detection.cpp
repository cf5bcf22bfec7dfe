#include "updater/device/device_detection.h"

#include <algorithm>
#include <cctype>

#include "common/util/text_case.h"
#include "updater/device/disk_helpers.h"
#include "updater/device/model_table.h"

namespace kelva {

namespace {

constexpr char kUnit[] = "DriverUtility";

}  // namespace

DeviceDetection::DeviceDetection(platform::Platform& platform, SettingsStore& settings, DeviceState& state,
                                 MscIdentification& msc, MtpIdentification& mtp, std::string usbVendorId)
    : p_(platform),
      settings_(settings),
      state_(state),
      msc_(msc),
      mtp_(mtp),
      vendorId_(upperAscii(usbVendorId)),
      trace_(platform.debug) {}

int DeviceDetection::CheckDeviceInfo() {
  const char* fn = "CheckDeviceInfo";
  switch (FindKelvaDriveTypeSerial()) {
    case 0:
      trace_.debugTrace("%s--%s: Found device - MSC mode\n", kUnit, fn);
      return msc_.FindKelvaVersionRegion() ? kModeMsc : kModeNoPlayer;
    case 1:
      trace_.debugTrace("%s--%s: Found device - MTP mode\n", kUnit, fn);
      if (!mtp_.FindKelvaVersionRegionMTP(state_)) return kModeMtpNotAllowed;
      if (state_.identity.series == kSeriesUnknown) return kModeUnknownModel;
      return kModeMtpIdentified;
    case 4:
      return kModeUnknownModel;
    default:
      trace_.debugTrace("%s--%s: Device not found\n", kUnit, fn);
      return kModeNoPlayer;
  }
}

int DeviceDetection::FindKelvaDriveTypeSerial() {
  const char* fn = "FindKelvaDriveTypeSerial";
  std::unique_ptr<platform::RegistryKey> key;
  if (p_.registry.openKey(platform::RegRoot::LocalMachine, enumkeys::kDiskEnum, platform::RegAccess::Read, &key) !=
      platform::kOk) {
    trace_.debugTrace("%s--%s: Could not open registry key: %s\n", kUnit, fn, enumkeys::kDiskEnum);
    return 5;
  }
  bool matched = false;
  const int msc = scanDiskEnum(*key, &matched);
  key.reset();
  if (matched) return msc;

  if (p_.registry.openKey(platform::RegRoot::LocalMachine, enumkeys::kWpdUsbEnum, platform::RegAccess::Read,
                          &key) != platform::kOk) {
    trace_.debugTrace("%s--%s: Could not open registry key: %s\n", kUnit, fn, enumkeys::kWpdUsbTraceName);
    return 5;
  }
  return scanMtpEnum(*key);
}

int DeviceDetection::scanDiskEnum(platform::RegistryKey& key, bool* matched) {
  const std::size_t npos = std::string::npos;
  const std::uint32_t count = settings_.RegQueryDWORD(key, enumkeys::kCount) & 0xFF;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string path = settings_.RegQuerySZ(key, std::to_string(i));
    const std::string up = upperAscii(path);
    const std::size_t at = enumkeys::findMscPlayer(up);
    if (at == npos) continue;
    *matched = true;

    DeviceIdentity& id = state_.identity;
    std::string drive;
    if (!msc_.ServGetDriveLetter(path, &drive)) return 5;
    id.drive = drive;
    CHardDiskManager disk(p_.fs);
    if (disk.CheckFreeSpace(id.drive)) id.capacity = capacityText(disk.GetTotalNumberOfBytes());

    const std::size_t tokenStart = at + sizeof(enumkeys::kMscPrefix) - 1;
    const std::size_t rev = up.find("&REV_");
    std::string token = rev != npos && rev > tokenStart ? up.substr(tokenStart, rev - tokenStart) : std::string();
    if (!token.empty() && token.back() == 'R') {
      state_.rVariant = true;
      token.pop_back();
      id.region = "R";
    } else {
      state_.rVariant = false;
    }
    id.type = token;
    FindDeviceSeries(id);

    // The instance id follows the revision and its "\": up to its first "&",
    // without "-".
    std::string serial;
    if (rev != npos && rev + 6 <= up.size()) {
      const std::string tail = up.substr(rev + 6);
      const std::size_t slash = tail.find('\\');
      if (slash != npos) {
        const std::string instance = tail.substr(slash + 1);
        const std::size_t amp = instance.find('&');
        if (amp != npos) serial = instance.substr(0, amp);
      }
    }
    serial.erase(std::remove(serial.begin(), serial.end(), '-'), serial.end());
    id.serial = serial;
    return id.series == kSeriesUnknown ? 4 : 0;
  }
  return 5;
}

int DeviceDetection::scanMtpEnum(platform::RegistryKey& key) {
  const std::uint32_t count = settings_.RegQueryDWORD(key, enumkeys::kCount) & 0xFF;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string up = upperAscii(settings_.RegQuerySZ(key, std::to_string(i)));
    if (enumkeys::isFamilyMtpPlayer(up, vendorId_)) return 1;
  }
  return 5;
}

}  // namespace kelva
