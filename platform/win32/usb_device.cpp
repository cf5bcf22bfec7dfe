// USB device I/O on Windows: the still-image USB driver's device file
// ("\\.\wpdusb0"), always opened overlapped. Bulk transfers are ReadFile and
// WriteFile on it; everything else is one of the driver's requests
// (DeviceIoControl): its time-outs (all off, set once at open: the caller
// bounds its own waits), the pipe configuration, a pipe reset, a USB request
// on the control pipe and the wait for the interrupt pipe.
#include "platform/usb_device.h"

#include <algorithm>
#include <cstring>

#include "platform/win32/support.h"

namespace kelva::platform {
namespace {

// The driver's request codes.
constexpr DWORD kIoctlWaitInterrupt = 0x80002008;
constexpr DWORD kIoctlResetPipe = 0x8000201C;
constexpr DWORD kIoctlGetPipeConfiguration = 0x80002028;
constexpr DWORD kIoctlSetTimeouts = 0x8000202C;
constexpr DWORD kIoctlSendUsbRequest = 0x80002050;

// Argument of kIoctlResetPipe (32 bits): which pipe.
constexpr std::uint32_t kPipeKindInterrupt = 0;
constexpr std::uint32_t kPipeKindBulkIn = 1;
constexpr std::uint32_t kPipeKindBulkOut = 2;

// Reply of kIoctlGetPipeConfiguration: 32-bit count, then per pipe (at most
// 8, 8 bytes each) maximum packet size (16), endpoint address (8), interval
// (8), pipe type (32).
constexpr DWORD kPipeConfigurationSize = 68;
// The driver's own requests (time-outs, pipe configuration, pipe reset) end
// at once on a healthy device; one that hangs is given up after this long.
constexpr DWORD kDriverRequestTimeoutMs = 5000;
constexpr std::uint32_t kPipeEntrySize = 8;
constexpr std::uint32_t kPipeTypeBulk = 2;
constexpr std::uint32_t kPipeTypeInterrupt = 3;

// The driver's block for kIoctlSendUsbRequest (usbscan.h's IO_BLOCK_EX).
struct IoBlockEx {
  UINT uOffset;
  UINT uLength;
  PBYTE pbyData;
  UINT uIndex;
  UCHAR bRequest;
  UCHAR bmRequestType;
  UCHAR fTransferDirectionIn;
};

std::uint32_t le16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }

SysError lastError() { return static_cast<SysError>(GetLastError()); }

class Win32Transfer final : public UsbTransfer {
 public:
  explicit Win32Transfer(HANDLE event) {
    std::memset(&ov, 0, sizeof ov);
    ov.hEvent = event;
  }
  OVERLAPPED ov;
};

class Win32UsbConnection final : public UsbConnection {
 public:
  explicit Win32UsbConnection(std::u16string path) : path_(std::move(path)) {}

  ~Win32UsbConnection() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }

  SysError open() override {
    if (handle_ != INVALID_HANDLE_VALUE) return kErrAccessDenied;
    std::wstring wide(path_.begin(), path_.end());
    // The driver expects "always create" on its device file.
    handle_ = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          CREATE_ALWAYS, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) return lastError();
    std::uint8_t noTimeouts[12] = {};  // read, write, event
    DWORD returned = 0;
    SysError e = request(kIoctlSetTimeouts, noTimeouts, sizeof noTimeouts, nullptr, 0, &returned, kDriverRequestTimeoutMs);
    if (e != kOk) {
      CloseHandle(handle_);
      handle_ = INVALID_HANDLE_VALUE;
    }
    return e;
  }

  SysError close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return kErrInvalidHandle;
    BOOL ok = CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    havePipes_ = false;
    return ok ? kOk : lastError();
  }

  SysError pipes(UsbPipes* pipes) override {
    if (SysError e = readPipes()) return e;
    *pipes = pipes_;
    return kOk;
  }

  SysError resetPipe(std::uint8_t endpointAddress) override {
    if (SysError e = readPipes()) return e;
    std::uint32_t kind = 0;
    if (endpointAddress == pipes_.bulkInAddress) {
      kind = kPipeKindBulkIn;
    } else if (endpointAddress == pipes_.bulkOutAddress) {
      kind = kPipeKindBulkOut;
    } else if (endpointAddress == pipes_.interruptAddress) {
      kind = kPipeKindInterrupt;
    } else {
      return kErrInvalidParameter;
    }
    std::uint8_t arg[4] = {static_cast<std::uint8_t>(kind), 0, 0, 0};
    DWORD returned = 0;
    return request(kIoctlResetPipe, arg, sizeof arg, nullptr, 0, &returned, kDriverRequestTimeoutMs);
  }

  SysError control(const UsbSetup& setup, void* data, std::uint32_t* transferred, std::uint32_t timeoutMs) override {
    *transferred = 0;
    IoBlockEx block{};
    block.bmRequestType = setup.requestType;
    block.bRequest = setup.request;
    block.uOffset = setup.value;
    block.uIndex = setup.index;
    block.fTransferDirectionIn = (setup.requestType & 0x80) ? 1 : 0;
    block.uLength = setup.length;
    block.pbyData = static_cast<PBYTE>(data);
    // An in request's data comes back in the out buffer as well.
    void* out = block.fTransferDirectionIn ? data : nullptr;
    DWORD outSize = block.fTransferDirectionIn ? setup.length : 0;
    DWORD returned = 0;
    SysError e = request(kIoctlSendUsbRequest, &block, sizeof block, out, outSize, &returned, timeoutMs);
    *transferred = returned;
    return e;
  }

  std::unique_ptr<UsbTransfer> createTransfer(Event& done) override {
    auto* event = dynamic_cast<win32::Win32Event*>(&done);
    if (event == nullptr) return nullptr;
    return std::make_unique<Win32Transfer>(event->handle());
  }

  SysError bulkOut(const void* data, std::uint32_t size, UsbTransfer& transfer) override {
    DWORD n = 0;
    BOOL ok = WriteFile(handle_, data, size, &n, &static_cast<Win32Transfer&>(transfer).ov);
    return ok ? kOk : lastError();
  }

  SysError bulkIn(void* buffer, std::uint32_t size, UsbTransfer& transfer) override {
    DWORD n = 0;
    BOOL ok = ReadFile(handle_, buffer, size, &n, &static_cast<Win32Transfer&>(transfer).ov);
    return ok ? kOk : lastError();
  }

  SysError interruptIn(void* buffer, std::uint32_t size, UsbTransfer& transfer) override {
    DWORD n = 0;
    BOOL ok = DeviceIoControl(handle_, kIoctlWaitInterrupt, nullptr, 0, buffer, size, &n,
                              &static_cast<Win32Transfer&>(transfer).ov);
    return ok ? kOk : lastError();
  }

  SysError result(UsbTransfer& transfer, std::uint32_t* bytes, bool wait) override {
    DWORD n = 0;
    BOOL ok = GetOverlappedResult(handle_, &static_cast<Win32Transfer&>(transfer).ov, &n, wait ? TRUE : FALSE);
    *bytes = n;
    return ok ? kOk : lastError();
  }

  SysError cancel() override {
    // CancelIo came with NT 4.0 and Windows 98: looked up, so that the
    // program still loads where it is missing.
    using CancelIoFn = BOOL(WINAPI*)(HANDLE);
    static const CancelIoFn cancelIo = win32::kernel32Function<CancelIoFn>("CancelIo");
    if (cancelIo == nullptr) return kErrNotSupported;
    return cancelIo(handle_) ? kOk : lastError();
  }

 private:
  // One driver request on the overlapped handle, waited for up to timeoutMs;
  // a request that runs longer is cancelled.
  SysError request(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned, DWORD timeoutMs) {
    *returned = 0;
    if (handle_ == INVALID_HANDLE_VALUE) return kErrInvalidHandle;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return lastError();
    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof ov);
    ov.hEvent = event;
    SysError e = kOk;
    if (!DeviceIoControl(handle_, code, in, inSize, out, outSize, returned, &ov)) {
      e = lastError();
      if (e == kErrIoPending) {
        bool late = WaitForSingleObject(event, timeoutMs) != WAIT_OBJECT_0;
        if (late) cancel();
        e = GetOverlappedResult(handle_, &ov, returned, TRUE) ? kOk : lastError();
        if (late) e = kErrSemTimeout;
      }
    } else {
      GetOverlappedResult(handle_, &ov, returned, FALSE);
    }
    CloseHandle(event);
    return e;
  }

  // The pipe configuration, read once per open handle: a bulk pipe with bit 7
  // of its address set is bulk in, another bulk pipe bulk out.
  SysError readPipes() {
    if (havePipes_) return kOk;
    std::uint8_t config[kPipeConfigurationSize] = {};
    DWORD returned = 0;
    SysError e = request(kIoctlGetPipeConfiguration, nullptr, 0, config, sizeof config, &returned, kDriverRequestTimeoutMs);
    if (e != kOk) return e;
    pipes_ = UsbPipes{};
    if (returned >= 4) {
      std::uint32_t count = le32(config);
      std::uint32_t fit = (std::min<std::uint32_t>(returned, sizeof config) - 4) / kPipeEntrySize;
      if (count > fit) count = fit;
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* p = config + 4 + kPipeEntrySize * i;
        const auto size = static_cast<std::uint16_t>(le16(p));
        const std::uint8_t address = p[2];
        const std::uint32_t type = le32(p + 4);
        if (type == kPipeTypeBulk && (address & 0x80)) {
          pipes_.bulkInAddress = address;
          pipes_.bulkInPacketSize = size;
        } else if (type == kPipeTypeBulk) {
          pipes_.bulkOutAddress = address;
          pipes_.bulkOutPacketSize = size;
        } else if (type == kPipeTypeInterrupt) {
          pipes_.interruptAddress = address;
          pipes_.interruptPacketSize = size;
        }
      }
    }
    havePipes_ = true;
    return kOk;
  }

  std::u16string path_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  UsbPipes pipes_;
  bool havePipes_ = false;
};

class Win32UsbDevices final : public UsbDevices {
 public:
  std::unique_ptr<UsbConnection> createConnection(const std::u16string& path) override {
    if (path.empty()) return nullptr;
    return std::make_unique<Win32UsbConnection>(path);
  }
};

}  // namespace

std::unique_ptr<UsbDevices> createSystemUsbDevices() { return std::make_unique<Win32UsbDevices>(); }

}  // namespace kelva::platform
