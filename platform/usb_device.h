// USB device I/O for MTP players: one connection to a player's MTP interface,
// spoken in USB terms: its pipes (endpoint addresses and maximum packet
// sizes), bulk-out and bulk-in transfers, the interrupt pipe's next event,
// control requests on the default pipe, and clearing a stalled pipe.
//
// Windows: the still-image USB driver's device file ("\\.\wpdusb0"); the
// translation into the driver's requests lives in platform/win32 only.
// Posix: libusb-1.0 on a real device ("\\.\wpdusbN" is the N-th USB device
// with an MTP interface, by bus and port path), or the device served on the
// unix socket <root>/usb/wpdusbN while that exists (kelva-sim serves the
// simulated player there). Tests: the simulated player (mtp/sim), which sits
// behind this interface as a device does.
//
// Results are Windows system error numbers (platform/error.h).
//
// Bulk and interrupt transfers are asynchronous, because the transport waits
// for them together with its own cancel and shutdown events and checks the
// device's status between slices of its wait. Make a record with
// createTransfer(event); start a transfer with it: the call answers
// kErrIoPending while it runs (or its final result when it ended at once; a
// failure to start is never "pending"). The connection sets the event when
// the transfer ends; result() then gives its byte count and outcome. A
// transfer ends when the device completes it, when it is cancelled (cancel(),
// from any thread: kErrOperationAborted) or when the device goes
// (kErrDeviceNotConnected). Its time-out is the caller's: it waits on the
// event as long as it chooses, then cancels. One record serves one transfer
// at a time and must outlive it.
//
// Control requests and the pipe operations end before the call returns;
// a control request gives up after its time-out (kErrSemTimeout).
//
// A stalled pipe fails its transfers with kErrPipeStalled until resetPipe().
// One thread per connection starts transfers; cancel() may come from another.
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
inline constexpr SysError kErrPipeStalled = 23;  // ERROR_CRC: what the system reports for a stalled pipe
inline constexpr SysError kErrGenFailure = 31;
inline constexpr SysError kErrIoIncomplete = 996;  // result() without waiting on a running transfer

// The three pipes of an MTP interface. An address has bit 7 set for the
// device-to-host direction; a packet size of 0 means the pipe is missing.
struct UsbPipes {
  std::uint8_t bulkInAddress = 0;
  std::uint8_t bulkOutAddress = 0;
  std::uint8_t interruptAddress = 0;
  std::uint16_t bulkInPacketSize = 0;
  std::uint16_t bulkOutPacketSize = 0;
  std::uint16_t interruptPacketSize = 0;
};

// The setup of a control request on the default pipe. Bit 7 of requestType
// gives the direction (set: the device answers with data); `length` is the
// number of data bytes sent or wanted.
struct UsbSetup {
  std::uint8_t requestType = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;
};

// The record of one asynchronous transfer; backend-private contents.
class UsbTransfer {
 public:
  virtual ~UsbTransfer() = default;
};

class UsbConnection {
 public:
  virtual ~UsbConnection() = default;
  // Claims the device for this connection; several connections on one path
  // share the device (the transport uses two: transfers and events).
  virtual SysError open() = 0;
  // Cancels what is pending and lets the device go.
  virtual SysError close() = 0;

  // The pipe facts of the open device.
  virtual SysError pipes(UsbPipes* pipes) = 0;
  // Clears the stall of the pipe with this endpoint address.
  virtual SysError resetPipe(std::uint8_t endpointAddress) = 0;
  // A control request; `data` holds setup.length bytes (out) or receives up
  // to setup.length bytes (in); `transferred` gets the count.
  virtual SysError control(const UsbSetup& setup, void* data, std::uint32_t* transferred,
                           std::uint32_t timeoutMs) = 0;

  // `done` must be a manual-reset event of the Sync the caller waits with; it
  // outlives the record.
  virtual std::unique_ptr<UsbTransfer> createTransfer(Event& done) = 0;
  // Sends `size` bytes on bulk out; size 0 sends a zero-length packet.
  virtual SysError bulkOut(const void* data, std::uint32_t size, UsbTransfer& transfer) = 0;
  // Receives on bulk in until `size` bytes or a short packet.
  virtual SysError bulkIn(void* buffer, std::uint32_t size, UsbTransfer& transfer) = 0;
  // Waits for the next packet on the interrupt pipe.
  virtual SysError interruptIn(void* buffer, std::uint32_t size, UsbTransfer& transfer) = 0;
  // The outcome of an ended transfer; with `wait` false on a running one,
  // kErrIoIncomplete.
  virtual SysError result(UsbTransfer& transfer, std::uint32_t* bytes, bool wait) = 0;
  // Ends every transfer this connection has pending.
  virtual SysError cancel() = 0;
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
