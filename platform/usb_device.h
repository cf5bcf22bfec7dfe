// USB device I/O for MTP players: one connection to a player's still-image
// driver device file.
//
// The operations are those of the still-image USB driver interface: a device
// file opened with CreateFile, driver requests through DeviceIoControl, bulk
// reads and writes through ReadFile/WriteFile, each optionally overlapped.
// Windows: the driver itself ("\\.\wpdusb0"). Posix: libusb-1.0, which maps
// the same requests onto a real device's endpoints and control pipe. Tests:
// the simulated MTP responder (mtp/sim) implements the same interface.
//
// Results are Windows system error numbers (platform/error.h). Overlapped
// operations: pass a UsbOverlapped made by createOverlapped(event); the call
// returns kErrIoPending (or 0 when it finished at once); the connection sets
// the event when the operation ends, and getOverlappedResult then gives its
// byte count and outcome. A cancelled operation ends with kErrOperationAborted.
// One thread per connection issues requests; cancelIo may come from another.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/sync.h"

namespace kelva::platform {

inline constexpr SysError kErrIoPending = 997;        // ERROR_IO_PENDING
inline constexpr SysError kErrOperationAborted = 995;  // ERROR_OPERATION_ABORTED
inline constexpr SysError kErrCancelled = 1223;        // ERROR_CANCELLED
inline constexpr SysError kErrDeviceNotConnected = 1167;
inline constexpr SysError kErrCallNotImplemented = 120;
inline constexpr SysError kErrSemTimeout = 121;
inline constexpr SysError kErrCrc = 23;  // what a stalled pipe reports
inline constexpr SysError kErrGenFailure = 31;

// Driver request codes of the still-image USB driver.
inline constexpr std::uint32_t kUsbIoctlWaitInterrupt = 0x80002008;
inline constexpr std::uint32_t kUsbIoctlResetPipe = 0x8000201C;
inline constexpr std::uint32_t kUsbIoctlGetPipeConfiguration = 0x80002028;
inline constexpr std::uint32_t kUsbIoctlSetTimeouts = 0x8000202C;
inline constexpr std::uint32_t kUsbIoctlSendUsbRequest = 0x80002050;

// Argument of kUsbIoctlResetPipe (32 bits).
inline constexpr std::uint32_t kUsbPipeInterrupt = 0;
inline constexpr std::uint32_t kUsbPipeBulkIn = 1;
inline constexpr std::uint32_t kUsbPipeBulkOut = 2;

// Reply of kUsbIoctlGetPipeConfiguration: 32-bit count, then per pipe (at
// most 8, 8 bytes each) maximum packet size (16), endpoint address (8),
// interval (8), pipe type (32): 4 + 8 * 8 = 68 bytes.
inline constexpr std::uint32_t kUsbPipeConfigurationSize = 68;
inline constexpr std::uint32_t kUsbPipeEntrySize = 8;
inline constexpr std::uint8_t kUsbPipeTypeBulk = 2;
inline constexpr std::uint8_t kUsbPipeTypeInterrupt = 3;

// Input of kUsbIoctlSendUsbRequest, as this seam takes it: an 8-byte setup
// header (bmRequestType, bRequest, wValue, wIndex, wLength, little-endian)
// followed by the data of an out request; an in request's data comes back in
// the out buffer. (The Windows backend turns it into the driver's own block.)
inline constexpr std::uint32_t kUsbRequestHeaderSize = 8;

// Attribute flag of open().
inline constexpr std::uint32_t kUsbOpenOverlapped = 0x40000000;  // FILE_FLAG_OVERLAPPED

// The record of one overlapped operation; backend-private contents.
class UsbOverlapped {
 public:
  virtual ~UsbOverlapped() = default;
};

// The ConnUsb_ operations on one device file path.
class UsbConnection {
 public:
  virtual ~UsbConnection() = default;
  // Read and write access, shared, "always create" (what the driver expects).
  virtual SysError open(std::uint32_t attributeFlags) = 0;
  virtual SysError close() = 0;
  virtual SysError cancelIo() = 0;
  virtual SysError flush() = 0;
  virtual SysError deviceControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                                 std::uint32_t outSize, std::uint32_t* returned, UsbOverlapped* ov) = 0;
  virtual SysError getOverlappedResult(UsbOverlapped& ov, std::uint32_t* bytes, bool wait) = 0;
  virtual SysError read(void* buffer, std::uint32_t size, std::uint32_t* got, UsbOverlapped* ov) = 0;
  virtual SysError write(const void* buffer, std::uint32_t size, std::uint32_t* written,
                         UsbOverlapped* ov) = 0;
  // `done` must be a manual-reset event of the Sync the caller waits with; it
  // outlives the record.
  virtual std::unique_ptr<UsbOverlapped> createOverlapped(Event& done) = 0;
};

class UsbDevices {
 public:
  virtual ~UsbDevices() = default;
  // A closed connection on the path; nullptr when the path is empty.
  virtual std::unique_ptr<UsbConnection> createConnection(const std::u16string& path) = 0;
};

// The real backend of this build: the Windows driver, or libusb.
std::unique_ptr<UsbDevices> createSystemUsbDevices();

}  // namespace kelva::platform
