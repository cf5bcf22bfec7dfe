// Devices and OsInfo: the Setup API, the configuration manager, the volume
// and drive calls and GetVersionExA.
//
// NT 4.0's setupapi.dll has none of the device-interface (SetupDi*) and
// configuration-manager (CM_*) functions: they are looked up at run time,
// and without them the lookups fail, which the callers take as "no device".
// support.h brings <windows.h>, which the Setup API headers need first.
#include "platform/win32/support.h"
#include "platform/win32/older_systems.h"

#include <setupapi.h>
#include <cfgmgr32.h>

#include <vector>

#include "platform/devices.h"
#include "platform/os_info.h"

namespace kelva::platform::win32 {
namespace {

const GUID kDiskClass = {0x53f56307, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};
const GUID kVolumeClass = {0x53f5630d, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};

SysError lastError() {
  DWORD e = GetLastError();
  return e == ERROR_SUCCESS ? kErrGeneric : static_cast<SysError>(e);
}

using GetClassDevsFn = HDEVINFO(WINAPI*)(const GUID*, PCSTR, HWND, DWORD);
using EnumInterfacesFn = BOOL(WINAPI*)(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD, PSP_DEVICE_INTERFACE_DATA);
using InterfaceDetailFn = BOOL(WINAPI*)(HDEVINFO, PSP_DEVICE_INTERFACE_DATA, PSP_DEVICE_INTERFACE_DETAIL_DATA_A,
                                        DWORD, PDWORD, PSP_DEVINFO_DATA);
using DestroyListFn = BOOL(WINAPI*)(HDEVINFO);
using GetDeviceIdFn = CONFIGRET(WINAPI*)(DEVINST, PSTR, ULONG, ULONG);
using GetChildFn = CONFIGRET(WINAPI*)(PDEVINST, DEVINST, ULONG);
using VolumeNameFn = BOOL(WINAPI*)(LPCSTR, LPSTR, DWORD);

struct DeviceFunctions {
  GetClassDevsFn getClassDevs = setupApiFunction<GetClassDevsFn>("SetupDiGetClassDevsA");
  EnumInterfacesFn enumInterfaces = setupApiFunction<EnumInterfacesFn>("SetupDiEnumDeviceInterfaces");
  InterfaceDetailFn interfaceDetail = setupApiFunction<InterfaceDetailFn>("SetupDiGetDeviceInterfaceDetailA");
  DestroyListFn destroyList = setupApiFunction<DestroyListFn>("SetupDiDestroyDeviceInfoList");
  GetDeviceIdFn getDeviceId = setupApiFunction<GetDeviceIdFn>("CM_Get_Device_IDA");
  GetChildFn getChild = setupApiFunction<GetChildFn>("CM_Get_Child");
  // Windows 2000 and later.
  VolumeNameFn volumeName = kernel32Function<VolumeNameFn>("GetVolumeNameForVolumeMountPointA");

  bool interfacesAvailable() const {
    return getClassDevs != nullptr && enumInterfaces != nullptr && interfaceDetail != nullptr &&
           destroyList != nullptr;
  }
};

const DeviceFunctions& functions() {
  static const DeviceFunctions f;
  return f;
}

const DeviceFunctions& noDeviceFunctions() {
  static const DeviceFunctions none{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return none;
}

class DeviceInfoSet {
 public:
  DeviceInfoSet(const DeviceFunctions& f, HDEVINFO set) : f_(f), set_(set) {}
  ~DeviceInfoSet() {
    if (set_ != INVALID_HANDLE_VALUE) f_.destroyList(set_);
  }
  DeviceInfoSet(const DeviceInfoSet&) = delete;
  DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;
  HDEVINFO get() const { return set_; }
  bool valid() const { return set_ != INVALID_HANDLE_VALUE; }

 private:
  const DeviceFunctions& f_;
  HDEVINFO set_;
};

std::string instanceIdOf(const DeviceFunctions& f, DEVINST node) {
  char id[MAX_DEVICE_ID_LEN + 1] = {};
  const auto fn = f.getDeviceId;
  if (fn == nullptr || fn(node, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return std::string();
  return id;
}

class Win32Devices final : public Devices {
 public:
  explicit Win32Devices(const DeviceFunctions& f) : f_(f) {}

  SysError enumerateInterfaces(DeviceClass cls, std::vector<DeviceInterface>* out) override {
    const DeviceFunctions& f = f_;
    if (!f.interfacesAvailable()) return kErrNotSupported;
    const GUID* guid = cls == DeviceClass::Disk ? &kDiskClass : &kVolumeClass;
    DeviceInfoSet set(f, f.getClassDevs(guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set.valid()) return lastError();
    std::vector<DeviceInterface> list;
    for (DWORD index = 0;; ++index) {
      SP_DEVICE_INTERFACE_DATA data;
      data.cbSize = sizeof data;
      if (!f.enumInterfaces(set.get(), nullptr, guid, index, &data)) {
        if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
        return lastError();
      }
      DWORD needed = 0;
      f.interfaceDetail(set.get(), &data, nullptr, 0, &needed, nullptr);
      if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
      std::vector<char> buffer(needed + 1, 0);
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
      SP_DEVINFO_DATA devInfo;
      devInfo.cbSize = sizeof devInfo;
      if (!f.interfaceDetail(set.get(), &data, detail, needed, nullptr, &devInfo)) continue;
      list.push_back(DeviceInterface{detail->DevicePath, static_cast<std::uint32_t>(devInfo.DevInst),
                                     instanceIdOf(f, devInfo.DevInst)});
    }
    *out = std::move(list);
    return kOk;
  }

  SysError firstChild(std::uint32_t devNode, std::uint32_t* child) override {
    const auto fn = f_.getChild;
    if (fn == nullptr) return kErrNotSupported;
    DEVINST c = 0;
    const CONFIGRET r = fn(&c, static_cast<DEVINST>(devNode), 0);
    if (r == CR_NO_SUCH_DEVNODE) return kErrFileNotFound;
    if (r != CR_SUCCESS) return kErrGeneric;
    *child = static_cast<std::uint32_t>(c);
    return kOk;
  }

  SysError logicalDrives(std::uint32_t* mask) override {
    const DWORD m = GetLogicalDrives();
    if (m == 0) return lastError();
    *mask = static_cast<std::uint32_t>(m);
    return kOk;
  }

  std::uint32_t driveType(std::string_view root) override {
    return static_cast<std::uint32_t>(GetDriveTypeA(nativePath(root).c_str()));
  }

  SysError volumeNameForMountPoint(std::string_view mountPoint, std::string* volumeName) override {
    const auto fn = f_.volumeName;
    if (fn == nullptr) return kErrNotSupported;
    char name[MAX_PATH + 1] = {};
    if (!fn(nativePath(mountPoint).c_str(), name, MAX_PATH)) return lastError();
    *volumeName = name;
    return kOk;
  }

 private:
  const DeviceFunctions& f_;
};

class Win32OsInfo final : public OsInfo {
 public:
  bool version(OsVersion* out) override {
    OSVERSIONINFOA info;
    ZeroMemory(&info, sizeof info);
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExA(&info)) return false;
    out->platformId = info.dwPlatformId;
    out->major = info.dwMajorVersion;
    out->minor = info.dwMinorVersion;
    out->build = info.dwBuildNumber;
    return true;
  }
};

}  // namespace

std::unique_ptr<Devices> createDevices() { return std::make_unique<Win32Devices>(functions()); }

std::unique_ptr<Devices> createDevicesWithoutNewerCalls() {
  return std::make_unique<Win32Devices>(noDeviceFunctions());
}
std::unique_ptr<OsInfo> createOsInfo() { return std::make_unique<Win32OsInfo>(); }

}  // namespace kelva::platform::win32
