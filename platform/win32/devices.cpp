// Devices and OsInfo: the Setup API, the configuration manager, the volume
// and drive calls, GetVersionExA and MessageBoxA.
// support.h brings <windows.h>, which the Setup API headers need first.
#include "platform/win32/support.h"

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

class DeviceInfoSet {
 public:
  explicit DeviceInfoSet(HDEVINFO set) : set_(set) {}
  ~DeviceInfoSet() {
    if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
  }
  DeviceInfoSet(const DeviceInfoSet&) = delete;
  DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;
  HDEVINFO get() const { return set_; }
  bool valid() const { return set_ != INVALID_HANDLE_VALUE; }

 private:
  HDEVINFO set_;
};

std::string instanceIdOf(DEVINST node) {
  char id[MAX_DEVICE_ID_LEN + 1] = {};
  if (CM_Get_Device_IDA(node, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return std::string();
  return id;
}

// GetVolumeNameForVolumeMountPointA first came with Windows 2000; looked up
// at run time so that the program still starts on NT 4.0.
using VolumeNameFn = BOOL(WINAPI*)(LPCSTR, LPSTR, DWORD);

VolumeNameFn volumeNameFunction() {
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  if (kernel == nullptr) return nullptr;
  return reinterpret_cast<VolumeNameFn>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "GetVolumeNameForVolumeMountPointA")));
}

class Win32Devices final : public Devices {
 public:
  SysError enumerateInterfaces(DeviceClass cls, std::vector<DeviceInterface>* out) override {
    const GUID* guid = cls == DeviceClass::Disk ? &kDiskClass : &kVolumeClass;
    DeviceInfoSet set(SetupDiGetClassDevsA(guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set.valid()) return lastError();
    std::vector<DeviceInterface> list;
    for (DWORD index = 0;; ++index) {
      SP_DEVICE_INTERFACE_DATA data;
      data.cbSize = sizeof data;
      if (!SetupDiEnumDeviceInterfaces(set.get(), nullptr, guid, index, &data)) {
        if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
        return lastError();
      }
      DWORD needed = 0;
      SetupDiGetDeviceInterfaceDetailA(set.get(), &data, nullptr, 0, &needed, nullptr);
      if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
      std::vector<char> buffer(needed + 1, 0);
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
      SP_DEVINFO_DATA devInfo;
      devInfo.cbSize = sizeof devInfo;
      if (!SetupDiGetDeviceInterfaceDetailA(set.get(), &data, detail, needed, nullptr, &devInfo)) continue;
      list.push_back(DeviceInterface{detail->DevicePath, static_cast<std::uint32_t>(devInfo.DevInst),
                                     instanceIdOf(devInfo.DevInst)});
    }
    *out = std::move(list);
    return kOk;
  }

  SysError firstChild(std::uint32_t devNode, std::uint32_t* child) override {
    DEVINST c = 0;
    const CONFIGRET r = CM_Get_Child(&c, static_cast<DEVINST>(devNode), 0);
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
    static const VolumeNameFn fn = volumeNameFunction();
    if (fn == nullptr) return kErrNotSupported;
    char name[MAX_PATH + 1] = {};
    if (!fn(nativePath(mountPoint).c_str(), name, MAX_PATH)) return lastError();
    *volumeName = name;
    return kOk;
  }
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

  int messageBox(std::string_view text, std::string_view caption, std::uint32_t style) override {
    return MessageBoxA(nullptr, std::string(text).c_str(), std::string(caption).c_str(), style);
  }
};

}  // namespace

std::unique_ptr<Devices> createDevices() { return std::make_unique<Win32Devices>(); }
std::unique_ptr<OsInfo> createOsInfo() { return std::make_unique<Win32OsInfo>(); }

}  // namespace kelva::platform::win32
