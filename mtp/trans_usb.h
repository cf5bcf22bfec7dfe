// The MTP USB transport: MTP containers over the bulk and interrupt pipes of
// a player, through the USB connection seam (platform/usb_device.h).
//
// Three layers, each a set of operations over a private state record:
//   ConnUsb_   one open connection to the player's MTP interface;
//   CIoHelper_ packet-aligned, cached, asynchronous bulk reads and writes;
//   TransUsb_  containers, class requests, the event thread, recovery.
//
// Threads: one caller thread runs transactions (one at a time); the event
// thread reads the interrupt pipe on its own connection. The shutdown event is
// the only hand-over between them. Results: mtp/mtp_types.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mtp/mtp_types.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/usb_device.h"

namespace kelva::mtp {

// What the transport needs from the system.
struct MtpPorts {
  platform::UsbDevices& usb;
  platform::Sync& sync;
  platform::Clock& clock;
  // Length of one wait slice for a bulk transfer before the device's status is
  // queried. Tests shorten it; the programs keep 10 s.
  std::uint32_t waitSliceMs = 10000;
};

// How many wait slices a bulk transfer may take. A device that reports OK is
// idle, not working on our transfer: after kIdleSliceLimit such slices (or
// slices where the device gives no status at all) the transfer has failed. A
// device that reports busy is working: it gets up to kBusySliceLimit slices
// in all. With the programs' 10 s slices: one minute idle, ten minutes busy.
inline constexpr int kIdleSliceLimit = 6;
inline constexpr int kBusySliceLimit = 60;
// A device that let this many transactions in a row run out of time while
// it reported idle is deadlocked: later commands fail at once (time-out)
// until the device is opened again.
inline constexpr int kUnansweredLimit = 2;

// ---- ConnUsb_: the connection to the player ------------------------------

struct ConnUsb {
  std::u16string path;
  std::unique_ptr<platform::UsbConnection> connection;
  bool open = false;
};

platform::SysError ConnUsb_Initialize(ConnUsb& c, platform::UsbDevices& usb, const std::u16string& path);
platform::SysError ConnUsb_Open(ConnUsb& c);
platform::SysError ConnUsb_Close(ConnUsb& c);
platform::SysError ConnUsb_Reserved1(ConnUsb& c);
platform::SysError ConnUsb_CancelIo(ConnUsb& c);
platform::SysError ConnUsb_Reserved2(ConnUsb& c);
platform::SysError ConnUsb_GetPipes(ConnUsb& c, platform::UsbPipes* pipes);
platform::SysError ConnUsb_ResetPipe(ConnUsb& c, std::uint8_t endpointAddress);
platform::SysError ConnUsb_ControlRequest(ConnUsb& c, const platform::UsbSetup& setup, void* data,
                                          std::uint32_t* transferred, std::uint32_t timeoutMs);
platform::SysError ConnUsb_BulkOut(ConnUsb& c, const void* data, std::uint32_t size, platform::UsbTransfer& transfer);
platform::SysError ConnUsb_BulkIn(ConnUsb& c, void* buffer, std::uint32_t size, platform::UsbTransfer& transfer);
platform::SysError ConnUsb_InterruptIn(ConnUsb& c, void* buffer, std::uint32_t size,
                                       platform::UsbTransfer& transfer);
platform::SysError ConnUsb_GetTransferResult(ConnUsb& c, platform::UsbTransfer& transfer, std::uint32_t* bytes,
                                             bool wait);

// ---- CIoHelper_: bulk I/O ---------------------------------------------------

enum class IoDirection { None, Read, Write };

struct CIoHelper {
  ConnUsb* conn = nullptr;
  platform::Sync* sync = nullptr;
  std::uint32_t waitSliceMs = 10000;
  // Liveness check while waiting: fills the device status, returns a result.
  std::function<int(std::uint16_t*)> queryStatus;
  std::uint32_t inPacketSize = 0;
  std::uint32_t outPacketSize = 0;
  std::vector<std::uint8_t> cache;  // max(in, out) packet size
  std::uint32_t cacheStart = 0;     // reading: next byte to hand out
  std::uint32_t cacheBytes = 0;     // bytes in the cache (reading: end of valid bytes)
  IoDirection direction = IoDirection::None;
  bool endOfTransfer = false;
  bool wroteAnything = false;
  std::uint32_t pendingWrite = 0;
  // Largest single bulk transfer: the preferred transfer size, cut to whole
  // packets (some responders truncate longer transfers).
  std::uint32_t maxTransferIn = 0;
  std::uint32_t maxTransferOut = 0;
  std::unique_ptr<platform::Event> cancelEvent;  // manual reset, not signalled
  std::unique_ptr<platform::Event> ioEvent;      // manual reset, created signalled
  std::unique_ptr<platform::UsbTransfer> transfer;
  int hackInfo[3] = {0, 0, 0};
  // Connection-level write calls, for the benchmark and the tests.
  std::uint64_t writeCalls = 0;
};

int CIoHelper_Init(CIoHelper& h, ConnUsb& conn, platform::Sync& sync, std::uint32_t inPacketSize,
                   std::uint32_t outPacketSize, std::uint32_t waitSliceMs,
                   std::function<int(std::uint16_t*)> queryStatus);
void CIoHelper_Uninit(CIoHelper& h);
int CIoHelper_Read(CIoHelper& h, void* buffer, std::uint32_t size, std::uint32_t* got);
int CIoHelper_Write(CIoHelper& h, const void* buffer, std::uint32_t size);
int CIoHelper_FinalizeTransfer(CIoHelper& h);
void CIoHelper_ResetTransferContext(CIoHelper& h);
int CIoHelper_CancelIO(CIoHelper& h);
// Waits for the pending bulk transfer; `bytes` gets its byte count.
int CIoHelper_WaitForIoCompletion(CIoHelper& h, std::uint32_t* bytes);
int CIoHelper_AbortIO(CIoHelper& h);
void CIoHelper_SetHackInfo(CIoHelper& h, const int hackInfo[3]);
inline bool CIoHelper_IsEndOfTransfer(const CIoHelper& h) { return h.endOfTransfer; }
inline std::uint32_t CIoHelper_GetCachedBytes(const CIoHelper& h) { return h.cacheBytes - h.cacheStart; }
inline IoDirection CIoHelper_GetDirection(const CIoHelper& h) { return h.direction; }

// ---- TransUsb_: containers ---------------------------------------------------

struct PipeInfo {
  std::uint32_t maxPacketSize = 0;
  std::uint8_t address = 0;
};

enum class HeaderSplit { Unknown, NotSplit, Split };

struct DeviceStatus {
  std::uint16_t code = 0;
  std::vector<std::uint32_t> endpoints;  // stalled endpoints
};

struct TransUsb {
  explicit TransUsb(const MtpPorts& p) : ports(p) {}
  MtpPorts ports;
  bool isOpen = false;
  ConnUsb mainConn;
  ConnUsb asyncConn;
  PipeInfo bulkIn, bulkOut, interrupt;
  CIoHelper io;
  std::unique_ptr<platform::Event> shutdownEvent;     // manual reset
  std::unique_ptr<platform::Event> readEvent;         // manual reset: the event thread's interrupt read
  std::unique_ptr<platform::Event> deviceResetEvent;  // auto reset
  std::unique_ptr<platform::Thread> eventThread;
  MtpEventCallback callback = nullptr;
  void* callbackContext = nullptr;
  std::uint16_t lastOpcode = 0;
  std::uint32_t lastTransactionId = 0;
  std::uint8_t unprocessedHeader[kContainerHeaderSize] = {};
  bool unprocessedValid = false;
  HeaderSplit headerSplit = HeaderSplit::Unknown;
  int hackInfo[3] = {0, 0, 0};
  // The last cancel could not be confirmed through the device's status (the
  // device gives none); the next transaction shows whether it worked.
  bool cancelUnconfirmed = false;
  // Transactions in a row whose wait ran out (see kUnansweredLimit).
  int unanswered = 0;
  // The transaction named by the last Cancel request: a response to it that
  // arrives later is read and dropped, once.
  std::uint32_t cancelledTransactionId = 0;
  bool cancelledValid = false;
};

int TransUsb_OpenDevice(TransUsb& t, const std::u16string& path, MtpEventCallback callback, void* context);
int TransUsb_CloseDevice(TransUsb& t);
int TransUsb_SendCommand(TransUsb& t, const MtpCommand& command);
int TransUsb_ReadResponse(TransUsb& t, MtpResponse* response);
int TransUsb_ReadEvent(TransUsb& t, MtpEvent* event);
int TransUsb_TerminateReadEvent(TransUsb& t);
// After a failed bulk transfer: cancels the transaction (class Cancel
// request), clears the stalled pipes the status names (both bulk pipes when
// the device gives no status), waits for the device to be idle, and resets the
// device when it does not become idle.
int TransUsb_RecoverFromError(TransUsb& t, std::uint16_t* responseCode);
int TransUsb_SendResetDevice(TransUsb& t, std::uint16_t* responseCode);
int TransUsb_ProvideHackInfo(TransUsb& t, const int hackInfo[3]);
int TransUsb_SetTimeoutMode(TransUsb& t, std::uint32_t readBase, std::uint32_t readSpeed, std::uint32_t writeBase,
                            std::uint32_t writeSpeed);
int TransUsb_ReadDataHeader(TransUsb& t, std::uint32_t* dataSize);
int TransUsb_ReadDataChunk(TransUsb& t, void* buffer, std::uint32_t size, std::uint32_t* got);
int TransUsb_WriteDataHeader(TransUsb& t, std::uint32_t dataSize);
int TransUsb_WriteDataChunk(TransUsb& t, const void* buffer, std::uint32_t size);
// Stops the running transaction: pending I/O ends, the class Cancel request
// names the transaction, and the device's status is polled until it is idle.
// 0 when the device confirmed; 7 when it did not (cancelUnconfirmed is set
// when it gives no status at all: the caller may let the next transaction
// decide).
int TransUsb_CancelTransfer(TransUsb& t);
int TransUsb_CompleteTransfer(TransUsb& t);
int TransUsb_AbortIO(TransUsb& t);
int TransUsb_GetDeviceStatus(TransUsb& t, DeviceStatus* status);
int TransUsb_GetOptimalTransferSize(TransUsb& t, std::uint32_t* readSize, std::uint32_t* writeSize);

inline constexpr std::uint32_t kOptimalTransferSize = 0x40000;
// How long a class request may take before it counts as failed.
inline constexpr std::uint32_t kControlTimeoutMs = 5000;

}  // namespace kelva::mtp
