// Device presence and mode: finds the player in the operating system's device
// enumeration (registry keys of the disk and MTP drivers), derives its model,
// series, serial and capacity from the device instance path, and hands over
// to the mass-storage or MTP identification.
//
// Runs on the start-up thread; the caller clears the identity first
// (DeviceState::clearIdentity) and stores the result as the device mode.
#pragma once

#include <cstdint>
#include <string>

#include "common/settings/device_enum.h"
#include "common/settings/settings_store.h"
#include "common/util/trace.h"
#include "platform/platform.h"
#include "updater/device/device_identity.h"
#include "updater/device/msc_identification.h"
#include "updater/device/mtp_identification.h"

namespace kelva {

class DeviceDetection {
 public:
  // `usbVendorId`: four hexadecimal digits (BuildSettings::usbVendorId).
  DeviceDetection(platform::Platform& platform, SettingsStore& settings, DeviceState& state,
                  MscIdentification& msc, MtpIdentification& mtp, std::string usbVendorId);

  // The device mode: 0, 1, 3, 4 or 5.
  int CheckDeviceInfo();
  // 0 MSC player with a known model, 1 MTP player present, 4 MSC player of
  // unknown model, 5 none or failure.
  int FindKelvaDriveTypeSerial();

 private:
  int scanDiskEnum(platform::RegistryKey& key, bool* matched);
  int scanMtpEnum(platform::RegistryKey& key);

  platform::Platform& p_;
  SettingsStore& settings_;
  DeviceState& state_;
  MscIdentification& msc_;
  MtpIdentification& mtp_;
  std::string vendorId_;
  Trace trace_;
};

}  // namespace kelva
