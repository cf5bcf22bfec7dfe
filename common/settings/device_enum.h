// The device enumeration both programs read: the registry keys in which the
// system's disk and MTP drivers list the devices present, and how a listed
// instance path is recognised as one of the family's players.
//
// The updater's player detection (updater/device/device_detection) reads the
// keys to identify the player; the dispatcher (dispatch/kelva_service) watches
// them for changes and looks whether a player is there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelva::enumkeys {

// Below HKEY_LOCAL_MACHINE; written by the system's disk and MTP drivers (on
// posix: by tools/kelva-sim). "Count" (DWORD) and the values "0", "1", ...
// holding device instance paths.
inline constexpr char kDiskEnum[] = "System\\CurrentControlSet\\Services\\Disk\\Enum";
inline constexpr char kWpdUsbEnum[] = "System\\CurrentControlSet\\Services\\wpdusb\\Enum";
// The keys above it: the MTP driver's service key, made with it, and the
// services key that holds both enumerations.
inline constexpr char kWpdUsbService[] = "System\\CurrentControlSet\\Services\\wpdusb";
inline constexpr char kServices[] = "System\\CurrentControlSet\\Services";
// kWpdUsbEnum as the trace lines of both programs spell it when it cannot be
// opened.
inline constexpr char kWpdUsbTraceName[] = "System\\CurrentControlSet\\Services\\WpdUSB\\Enum";
inline constexpr char kCount[] = "Count";

// The mass-storage player's vendor and product prefix in an instance path.
inline constexpr char kMscPrefix[] = "DISK&VEN_DORVANE&PROD_KELVA_";
// MTP product ids of the family.
inline constexpr std::uint32_t kMtpProductFirst = 0x7200;
inline constexpr std::uint32_t kMtpProductLast = 0x7500;

// The matches below take the instance path in upper case. A match counts only
// after the path's first character: an instance path starts with its bus
// ("USBSTOR\", "USB\"), and only the first occurrence is looked at.

// Where kMscPrefix starts in `upperPath`; npos when it is not there.
std::size_t findMscPlayer(std::string_view upperPath);

// Whether `upperPath` names a USB device of `vendorId` (four hexadecimal
// digits, either case): "VID_<vendor>&PID", whatever the product.
bool isVendorDevice(std::string_view upperPath, std::string_view vendorId);

// Whether `upperPath` names one of the family's MTP players:
// "VID_<vendor>&PID_<product>" with the product (up to four hexadecimal
// digits, an "0X" before them skipped) from kMtpProductFirst to
// kMtpProductLast.
bool isFamilyMtpPlayer(std::string_view upperPath, std::string_view vendorId);

}  // namespace kelva::enumkeys
