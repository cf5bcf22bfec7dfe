// USB device I/O on Windows: the still-image USB driver's device file
// ("\\.\wpdusb0") with DeviceIoControl, ReadFile and WriteFile, overlapped
// when the caller passes a record.
#include "platform/usb_device.h"

#include <cstring>
#include <vector>

#include "platform/win32/support.h"

namespace kelva::platform {
namespace {

// The driver's block for IOCTL_SEND_USB_REQUEST (usbscan.h's IO_BLOCK_EX).
struct IoBlockEx {
  UINT uOffset;
  UINT uLength;
  PBYTE pbyData;
  UINT uIndex;
  UCHAR bRequest;
  UCHAR bmRequestType;
  UCHAR fTransferDirectionIn;
};

class Win32Overlapped final : public UsbOverlapped {
 public:
  explicit Win32Overlapped(HANDLE event) {
    std::memset(&ov, 0, sizeof ov);
    ov.hEvent = event;
  }
  OVERLAPPED ov;
  // The request block must live until the request ends.
  IoBlockEx block{};
};

SysError lastError() { return static_cast<SysError>(GetLastError()); }

class Win32UsbConnection final : public UsbConnection {
 public:
  explicit Win32UsbConnection(std::u16string path) : path_(std::move(path)) {}

  SysError open(std::uint32_t attributeFlags) override {
    if (handle_ != INVALID_HANDLE_VALUE) return kErrAccessDenied;
    std::wstring wide(path_.begin(), path_.end());
    // The driver expects "always create" on its device file.
    handle_ = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          CREATE_ALWAYS, attributeFlags != 0 ? attributeFlags : FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle_ == INVALID_HANDLE_VALUE ? lastError() : kOk;
  }

  SysError close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return kErrInvalidHandle;
    BOOL ok = CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return ok ? kOk : lastError();
  }

  ~Win32UsbConnection() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }

  SysError cancelIo() override { return CancelIo(handle_) ? kOk : lastError(); }
  SysError flush() override { return FlushFileBuffers(handle_) ? kOk : lastError(); }

  SysError deviceControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                         std::uint32_t* returned, UsbOverlapped* ov) override {
    auto* wov = static_cast<Win32Overlapped*>(ov);
    const void* inBuffer = in;
    DWORD inBytes = inSize;
    if (code == kUsbIoctlSendUsbRequest) {
      // The seam's setup header becomes the driver's request block.
      if (inSize < kUsbRequestHeaderSize || wov == nullptr) return kErrInvalidParameter;
      const auto* b = static_cast<const std::uint8_t*>(in);
      IoBlockEx& block = wov->block;
      block.bmRequestType = b[0];
      block.bRequest = b[1];
      block.uOffset = static_cast<UINT>(b[2] | (b[3] << 8));
      block.uIndex = static_cast<UINT>(b[4] | (b[5] << 8));
      block.fTransferDirectionIn = (b[0] & 0x80) ? 1 : 0;
      if (block.fTransferDirectionIn) {
        block.uLength = static_cast<UINT>(b[6] | (b[7] << 8));
        block.pbyData = static_cast<PBYTE>(out);
      } else {
        block.uLength = inSize - kUsbRequestHeaderSize;
        block.pbyData = const_cast<PBYTE>(b + kUsbRequestHeaderSize);
      }
      inBuffer = &block;
      inBytes = sizeof block;
    }
    DWORD n = 0;
    BOOL ok = DeviceIoControl(handle_, code, const_cast<void*>(inBuffer), inBytes, out, outSize, &n,
                              wov ? &wov->ov : nullptr);
    *returned = n;
    return ok ? kOk : lastError();
  }

  SysError getOverlappedResult(UsbOverlapped& ov, std::uint32_t* bytes, bool wait) override {
    DWORD n = 0;
    BOOL ok = GetOverlappedResult(handle_, &static_cast<Win32Overlapped&>(ov).ov, &n, wait ? TRUE : FALSE);
    *bytes = n;
    return ok ? kOk : lastError();
  }

  SysError read(void* buffer, std::uint32_t size, std::uint32_t* got, UsbOverlapped* ov) override {
    DWORD n = 0;
    BOOL ok = ReadFile(handle_, buffer, size, &n, ov ? &static_cast<Win32Overlapped*>(ov)->ov : nullptr);
    *got = n;
    return ok ? kOk : lastError();
  }

  SysError write(const void* buffer, std::uint32_t size, std::uint32_t* written, UsbOverlapped* ov) override {
    DWORD n = 0;
    BOOL ok = WriteFile(handle_, buffer, size, &n, ov ? &static_cast<Win32Overlapped*>(ov)->ov : nullptr);
    *written = n;
    return ok ? kOk : lastError();
  }

  std::unique_ptr<UsbOverlapped> createOverlapped(Event& done) override {
    auto* event = dynamic_cast<win32::Win32Event*>(&done);
    if (event == nullptr) return nullptr;
    return std::make_unique<Win32Overlapped>(event->handle());
  }

 private:
  std::u16string path_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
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
