/*
 * Carries MTP containers over USB: ConnUsb_ calls wrap a platform UsbConnection and refuse every
 * call but Initialize and Open unless it is open; CIoHelper turns bulk reads and writes on the
 * main connection into packet-sized transfers through a one-packet cache, and waits for each in
 * slices with a device-status liveness check; TransUsb opens two connections to the same path, the
 * async one for class requests and interrupt events and the main one for bulk containers. A
 * transaction runs SendCommand, then optionally a data header, chunks and CompleteTransfer, then
 * ReadResponse. Any I/O failure triggers Cancel, status polling and, failing those, Device Reset.
 * An event thread reads interrupt events until shutdown.
 */
#include "mtp/trans_usb.h"

#include <algorithm>
#include <cstring>

namespace kelva::mtp {

using platform::SysError;

// ---- ConnUsb_ ---------------------------------------------------------------

SysError ConnUsb_Initialize(ConnUsb& c, platform::UsbDevices& usb, const std::u16string& path) {
  if (path.empty()) return platform::kErrInvalidParameter;
  c.path = path;
  c.connection = usb.createConnection(path);
  // A null connection from createConnection is reported as out of memory.
  return c.connection ? platform::kOk : platform::kErrNotEnoughMemory;
}

SysError ConnUsb_Open(ConnUsb& c) {
  if (!c.connection) return platform::kErrInvalidHandle;
  SysError e = c.connection->open();
  // The open flag is set only on success; every other ConnUsb_ call except Initialize checks it
  // first.
  c.open = e == platform::kOk;
  return e;
}

SysError ConnUsb_Close(ConnUsb& c) {
  if (!c.connection || !c.open) return platform::kErrInvalidHandle;
  // The flag is cleared before close is tried, so a failing close still counts as closed and a
  // second close returns invalid handle.
  c.open = false;
  return c.connection->close();
}

SysError ConnUsb_Reserved1(ConnUsb&) { return platform::kErrCallNotImplemented; }
SysError ConnUsb_Reserved2(ConnUsb&) { return platform::kErrCallNotImplemented; }

SysError ConnUsb_CancelIo(ConnUsb& c) { return c.open ? c.connection->cancel() : platform::kErrInvalidHandle; }

SysError ConnUsb_GetPipes(ConnUsb& c, platform::UsbPipes* pipes) {
  return c.open ? c.connection->pipes(pipes) : platform::kErrInvalidHandle;
}

SysError ConnUsb_ResetPipe(ConnUsb& c, std::uint8_t endpointAddress) {
  return c.open ? c.connection->resetPipe(endpointAddress) : platform::kErrInvalidHandle;
}

SysError ConnUsb_ControlRequest(ConnUsb& c, const platform::UsbSetup& setup, void* data, std::uint32_t* transferred,
                                std::uint32_t timeoutMs) {
  *transferred = 0;
  if (!c.open) return platform::kErrInvalidHandle;
  return c.connection->control(setup, data, transferred, timeoutMs);
}

SysError ConnUsb_BulkOut(ConnUsb& c, const void* data, std::uint32_t size, platform::UsbTransfer& transfer) {
  return c.open ? c.connection->bulkOut(data, size, transfer) : platform::kErrInvalidHandle;
}

SysError ConnUsb_BulkIn(ConnUsb& c, void* buffer, std::uint32_t size, platform::UsbTransfer& transfer) {
  return c.open ? c.connection->bulkIn(buffer, size, transfer) : platform::kErrInvalidHandle;
}

SysError ConnUsb_InterruptIn(ConnUsb& c, void* buffer, std::uint32_t size, platform::UsbTransfer& transfer) {
  return c.open ? c.connection->interruptIn(buffer, size, transfer) : platform::kErrInvalidHandle;
}

SysError ConnUsb_GetTransferResult(ConnUsb& c, platform::UsbTransfer& transfer, std::uint32_t* bytes, bool wait) {
  if (!c.open) return platform::kErrInvalidHandle;
  return c.connection->result(transfer, bytes, wait);
}

// ---- CIoHelper_ -------------------------------------------------------------

namespace {

// The largest whole number of packets that fits the preferred transfer size.
std::uint32_t transferCap(std::uint32_t packet) {
  // Example: a preferred size of 100000 and 512-byte packets give 100000 / 512 = 195 packets,
  // 99840 bytes; a packet larger than the preferred size still gives one packet, so the cap is
  // always a positive multiple of the packet size.
  return std::max(packet, kOptimalTransferSize / packet * packet);
}

// One bulk transfer on the main connection, waited for.
int ioTransfer(CIoHelper& h, bool write, void* buffer, std::uint32_t size, std::uint32_t* done) {
  *done = 0;
  // The event is cleared before submitting so a signal left from the previous transfer is not
  // taken as this one's completion.
  h.ioEvent->reset();
  SysError e = write ? ConnUsb_BulkOut(*h.conn, buffer, size, *h.transfer)
                     : ConnUsb_BulkIn(*h.conn, buffer, size, *h.transfer);
  // Counts every submitted write, failed ones included.
  if (write) ++h.writeCalls;
  // kErrIoPending means the transfer was queued; both it and kOk are waited for through the event.
  if (e != platform::kOk && e != platform::kErrIoPending) return MtpResultFromSysError(e);
  if (write) h.pendingWrite = size;
  int r = CIoHelper_WaitForIoCompletion(h, done);
  h.pendingWrite = 0;
  if (r != kMtpOk) return r;
  // Only writes are checked for a short count; a short read is how the device ends a transfer, and
  // the callers handle it.
  if (write && *done < size) return kMtpShortWrite;
  return kMtpOk;
}

// Writes whole packets (or one short or zero-length packet), at most
// maxTransferOut bytes per transfer.
int writePackets(CIoHelper& h, const std::uint8_t* data, std::uint32_t size) {
  std::uint32_t done = 0;
  // do-while so a size of 0 still submits one zero-length transfer, which FinalizeTransfer relies
  // on. Example: 1536 bytes with maxTransferOut 1024 go out as 1024 then 512.
  do {
    std::uint32_t n = std::min(size - done, h.maxTransferOut);
    std::uint32_t written = 0;
    int r = ioTransfer(h, true, const_cast<std::uint8_t*>(data + done), n, &written);
    h.wroteAnything = true;
    if (r != kMtpOk) return r;
    done += n;
  } while (done < size);
  return kMtpOk;
}

void enterDirection(CIoHelper& h, IoDirection d) {
  // The same direction keeps the cache, so successive reads or writes continue one transfer.
  if (h.direction == d) return;
  // The cache belongs to one direction; switching empties it.
  h.cacheStart = h.cacheBytes = 0;
  h.endOfTransfer = false;
  h.wroteAnything = false;
  h.direction = d;
}

}  // namespace

int CIoHelper_Init(CIoHelper& h, ConnUsb& conn, platform::Sync& sync, std::uint32_t inPacketSize,
                   std::uint32_t outPacketSize, std::uint32_t waitSliceMs,
                   std::function<int(std::uint16_t*)> queryStatus) {
  // Zero sizes are refused because transferCap and all packet arithmetic divide by them.
  if (inPacketSize == 0 || outPacketSize == 0) return kMtpInvalidArgument;
  h.conn = &conn;
  h.sync = &sync;
  h.waitSliceMs = waitSliceMs;
  h.queryStatus = std::move(queryStatus);
  h.inPacketSize = inPacketSize;
  h.outPacketSize = outPacketSize;
  // Sized to the larger packet so the cache can hold one whole packet in either direction.
  h.cache.assign(std::max(inPacketSize, outPacketSize), 0);
  h.maxTransferIn = transferCap(inPacketSize);
  h.maxTransferOut = transferCap(outPacketSize);
  h.cancelEvent = sync.createEvent(true, false);
  h.ioEvent = sync.createEvent(true, true);
  if (!h.cancelEvent || !h.ioEvent) return kMtpOutOfMemory;
  // The transfer signals ioEvent on completion, which WaitForIoCompletion waits on.
  h.transfer = conn.connection->createTransfer(*h.ioEvent);
  if (!h.transfer) return kMtpOutOfMemory;
  CIoHelper_ResetTransferContext(h);
  return kMtpOk;
}

void CIoHelper_Uninit(CIoHelper& h) {
  h.transfer.reset();
  h.ioEvent.reset();
  h.cancelEvent.reset();
  h.cache.clear();
  // With conn null, Read, Write, FinalizeTransfer, CancelIO and AbortIO all return kMtpNotReady.
  h.conn = nullptr;
}

void CIoHelper_ResetTransferContext(CIoHelper& h) {
  h.cacheStart = h.cacheBytes = 0;
  h.direction = IoDirection::None;
  h.endOfTransfer = false;
  h.wroteAnything = false;
  h.pendingWrite = 0;
  // Clearing the cancel event keeps a cancel of an earlier transfer from ending the next wait.
  if (h.cancelEvent) h.cancelEvent->reset();
}

int CIoHelper_Read(CIoHelper& h, void* buffer, std::uint32_t size, std::uint32_t* got) {
  *got = 0;
  if (h.conn == nullptr) return kMtpNotReady;
  enterDirection(h, IoDirection::Read);
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::uint32_t wanted = size;

  // Bytes left in the cache by an earlier read come first. Example: 500 cached, 12 wanted: 12 are
  // copied and 488 stay.
  std::uint32_t fromCache = std::min(wanted, h.cacheBytes - h.cacheStart);
  if (fromCache > 0) {
    std::memcpy(out, h.cache.data() + h.cacheStart, fromCache);
    h.cacheStart += fromCache;
    out += fromCache;
    wanted -= fromCache;
    *got += fromCache;
  }
  // An emptied cache restarts at offset 0 so the next packet fills it from the front.
  if (h.cacheStart == h.cacheBytes) h.cacheStart = h.cacheBytes = 0;

  // Whole packets go straight into the caller's buffer, one bounded
  // transfer at a time.
  while (wanted >= h.inPacketSize && !h.endOfTransfer) {
    // Example: 1300 wanted with 512-byte packets reads 1024 directly (or maxTransferIn if
    // smaller), leaving 276 for the cache.
    std::uint32_t direct = std::min(wanted / h.inPacketSize * h.inPacketSize, h.maxTransferIn);
    std::uint32_t n = 0;
    int r = ioTransfer(h, false, out, direct, &n);
    if (r != kMtpOk) return r;
    // Clamped so a count above what was asked cannot move the pointers past the buffer.
    n = std::min(n, direct);
    if (n < direct) h.endOfTransfer = true;
    out += n;
    wanted -= n;
    *got += n;
  }

  // The sub-packet rest comes through the cache.
  if (wanted > 0 && !h.endOfTransfer) {
    std::uint32_t n = 0;
    // A whole packet is asked for even when fewer bytes are wanted, because the device may send a
    // full packet. Example: 100 wanted, 512 arrive: 100 are copied, cacheStart 100 and cacheBytes
    // 512 keep the rest for the next call; if only 40 arrive the transfer is over and *got is 40.
    int r = ioTransfer(h, false, h.cache.data(), h.inPacketSize, &n);
    if (r != kMtpOk) return r;
    n = std::min(n, h.inPacketSize);
    if (n < h.inPacketSize) h.endOfTransfer = true;
    std::uint32_t take = std::min(wanted, n);
    std::memcpy(out, h.cache.data(), take);
    h.cacheStart = take;
    h.cacheBytes = n;
    *got += take;
    if (h.cacheStart == h.cacheBytes) h.cacheStart = h.cacheBytes = 0;
  }
  // A short *got with kMtpOk means the transfer ended early; it is not an error here.
  return kMtpOk;
}

int CIoHelper_Write(CIoHelper& h, const void* buffer, std::uint32_t size) {
  if (h.conn == nullptr) return kMtpNotReady;
  enterDirection(h, IoDirection::Write);
  // A zero-size write only switches the direction.
  if (size == 0) return kMtpOk;
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  std::uint32_t left = size;
  const std::uint32_t packet = h.outPacketSize;

  // A partial packet left by the previous call is completed first; if it is still not whole,
  // nothing is sent yet.
  if (h.cacheBytes > 0) {
    std::uint32_t fill = std::min(left, packet - h.cacheBytes);
    std::memcpy(h.cache.data() + h.cacheBytes, in, fill);
    h.cacheBytes += fill;
    in += fill;
    left -= fill;
    if (h.cacheBytes < packet) return kMtpOk;
    h.cacheBytes = 0;
    int r = writePackets(h, h.cache.data(), packet);
    if (r != kMtpOk) return r;
  }
  // Example: 1300 bytes with 512-byte packets and an empty cache send 1024 now and cache 276.
  std::uint32_t direct = left / packet * packet;
  if (direct > 0) {
    int r = writePackets(h, in, direct);
    if (r != kMtpOk) return r;
    in += direct;
    left -= direct;
  }
  // The remainder waits in the cache instead of going out as a short packet, which would end the
  // transfer on the device side.
  if (left > 0) {
    std::memcpy(h.cache.data(), in, left);
    h.cacheBytes = left;
  }
  return kMtpOk;
}

int CIoHelper_FinalizeTransfer(CIoHelper& h) {
  if (h.conn == nullptr) return kMtpNotReady;
  int r = kMtpOk;
  if (h.direction == IoDirection::Read) {
    // Whatever the device still sends of this transfer is read and dropped.
    while (!h.endOfTransfer) {
      std::uint32_t n = 0;
      r = ioTransfer(h, false, h.cache.data(), h.inPacketSize, &n);
      if (r != kMtpOk) break;
      if (n < h.inPacketSize) h.endOfTransfer = true;
    }
  } else if (h.direction == IoDirection::Write) {
    if (h.cacheBytes > 0) {
      // A short packet ends the transfer by itself.
      r = writePackets(h, h.cache.data(), h.cacheBytes);
    } else {
      // Nothing written, or the last packet was whole: a zero-length packet ends it.
      r = writePackets(h, h.cache.data(), 0);
    }
  }
  // The context is reset even on failure, so the next transfer starts with no direction and an
  // empty cache.
  CIoHelper_ResetTransferContext(h);
  return r;
}

int CIoHelper_CancelIO(CIoHelper& h) {
  if (h.conn == nullptr) return kMtpNotReady;
  // Sets the cancel event so a pending WaitForIoCompletion returns kMtpCancelled instead of the
  // transfer's own result.
  h.cancelEvent->set();
  return MtpResultFromSysError(ConnUsb_CancelIo(*h.conn));
}

int CIoHelper_AbortIO(CIoHelper& h) {
  if (h.conn == nullptr) return kMtpNotReady;
  // Unlike CancelIO the cancel event stays clear, so a pending wait ends through the I/O event and
  // returns the cancelled transfer's result.
  return MtpResultFromSysError(ConnUsb_CancelIo(*h.conn));
}

void CIoHelper_SetHackInfo(CIoHelper& h, const int hackInfo[3]) {
  for (int i = 0; i < 3; ++i) h.hackInfo[i] = hackInfo[i];
}

int CIoHelper_WaitForIoCompletion(CIoHelper& h, std::uint32_t* bytes) {
  *bytes = 0;
  // waitAny returns 0 for cancel, 1 for I/O completion, -1 when the slice ran out; any other value
  // ends the wait with kMtpUnknownError.
  std::vector<platform::Event*> events{h.cancelEvent.get(), h.ioEvent.get()};
  int idleSlices = 0;
  int busySlices = 0;
  for (;;) {
    int which = h.sync->waitAny(events, h.waitSliceMs);
    if (which == 1) {
      // No waiting is needed here: the I/O event says the transfer has completed.
      SysError e = ConnUsb_GetTransferResult(*h.conn, *h.transfer, bytes, false);
      // A write may complete with another count than pending; the caller decides.
      return MtpResultFromSysError(e);
    }
    bool cancelled = which == 0;
    if (which == -1) {
      // Liveness check. Busy: the device works on it, wait on within the busy
      // limit. OK (idle) or no status at all: the device may be about to
      // answer, or deadlocked; a few slices only. Anything else: give up.
      std::uint16_t status = 0;
      // Without a status callback the first slice that runs out ends the wait.
      int q = h.queryStatus ? h.queryStatus(&status) : kMtpNotSupported;
      // The busy and idle counters only grow during one wait. Example: with a limit of 3, the
      // first two busy answers wait on and the third gives up.
      if (q == kMtpOk && status == kMtpResponseDeviceBusy && ++busySlices < kBusySliceLimit) continue;
      if (q == kMtpOk && (status == kMtpResponseOk || status == 0) && ++idleSlices < kIdleSliceLimit) continue;
    }
    // Cancelled, dead device or failed wait: stop the transfer and let the
    // connection give the buffer back before returning.
    ConnUsb_CancelIo(*h.conn);
    std::uint32_t ignored = 0;
    // Waiting for the result makes sure the connection no longer writes into the caller's buffer
    // after return.
    ConnUsb_GetTransferResult(*h.conn, *h.transfer, &ignored, true);
    if (cancelled) return kMtpCancelled;
    // A slice that ran out and failed the liveness check is a timeout.
    return which == -1 ? kMtpTimeout : kMtpUnknownError;
  }
}

// ---- TransUsb_ --------------------------------------------------------------

namespace {

int readDeviceStatus(TransUsb& t, DeviceStatus* status, bool* noData);

bool isIoFailure(int r) {
  // Cancellation and container-format errors leave out recovery: for those the pipe itself did not
  // fail.
  return r != kMtpOk && r != kMtpCancelled && r != kMtpTypeMismatch && r != kMtpBadHeader &&
         r != kMtpResponseTooLong;
}

void recoverAfter(TransUsb& t, int r) {
  // Consecutive timeouts are counted; SendCommand refuses new commands at kUnansweredLimit until
  // ReadResponse gets a response header or the device is closed.
  if (r == kMtpTimeout) ++t.unanswered;
  if (isIoFailure(r)) {
    std::uint16_t code = 0;
    // The recovery result is not passed on: the caller gets the original failure.
    TransUsb_RecoverFromError(t, &code);
  }
}

// A class request of MTP on the async connection's control pipe, addressed
// to the interface.
SysError classRequest(TransUsb& t, std::uint8_t requestType, std::uint8_t request, const std::uint8_t* outData,
                      std::uint16_t outLen, std::uint8_t* inData, std::uint16_t inLen, std::uint32_t* got) {
  platform::UsbSetup setup;
  setup.requestType = requestType;
  setup.request = request;
  // The in buffer wins when both are given; the length field names whichever buffer is used.
  setup.length = inData ? inLen : outLen;
  void* data = inData ? static_cast<void*>(inData) : const_cast<std::uint8_t*>(outData);
  std::uint32_t returned = 0;
  // Sent on the async connection, so it works while the main connection is blocked in a bulk
  // transfer.
  SysError e = ConnUsb_ControlRequest(t.asyncConn, setup, data, &returned, kControlTimeoutMs);
  if (got) *got = returned;
  return e;
}

int readHeaderOnce(TransUsb& t, std::uint16_t wantedType, std::uint8_t header[kContainerHeaderSize]) {
  if (t.unprocessedValid) {
    // A held header of another type stays held for the reader that wants it.
    if (GetLe16(t.unprocessedHeader + 4) != wantedType) return kMtpTypeMismatch;
    std::memcpy(header, t.unprocessedHeader, kContainerHeaderSize);
    t.unprocessedValid = false;
    return kMtpOk;
  }
  std::uint32_t got = 0;
  int r = CIoHelper_Read(t.io, header, kContainerHeaderSize, &got);
  if (r != kMtpOk) return r;
  // A short header (a zero-length packet, say) is refused as a bad header.
  if (got != kContainerHeaderSize) return kMtpBadHeader;
  if (GetLe16(header + 4) != wantedType) {
    // The mismatched header is kept, not lost: a response that arrives where data was expected is
    // then read by ReadResponse.
    std::memcpy(t.unprocessedHeader, header, kContainerHeaderSize);
    t.unprocessedValid = true;
    return kMtpTypeMismatch;
  }
  return kMtpOk;
}

// A response to the transaction we cancelled, arriving after the Cancel:
// responders may or may not send one. It belongs to no later transaction.
bool isStaleResponse(const TransUsb& t, const std::uint8_t* header) {
  // The id must differ from the current transaction's, so a response to the command just sent is
  // never dropped even if its id matches the cancelled one.
  return t.cancelledValid && GetLe16(header + 4) == kContainerResponse &&
         GetLe32(header + 8) == t.cancelledTransactionId && t.cancelledTransactionId != t.lastTransactionId;
}

// Reads and drops the rest of a response container whose header was read.
int dropResponse(TransUsb& t, const std::uint8_t* header) {
  // Example: a claimed length of 8 wraps 8 - 12 to a huge value, which min caps at 1020 and the
  // next line sets to 0.
  std::uint32_t paramBytes = std::min<std::uint32_t>(GetLe32(header) - kContainerHeaderSize, 1020);
  if (GetLe32(header) < kContainerHeaderSize) paramBytes = 0;
  std::uint8_t params[1020];
  std::uint32_t got = 0;
  int r = paramBytes > 0 ? CIoHelper_Read(t.io, params, paramBytes, &got) : kMtpOk;
  if (r == kMtpOk) r = CIoHelper_FinalizeTransfer(t.io);
  // Cleared on every outcome, so only one late response is ever dropped per Cancel.
  t.cancelledValid = false;
  return r;
}

int readHeader(TransUsb& t, std::uint16_t wantedType, std::uint8_t header[kContainerHeaderSize]) {
  // Loops so that after a stale response is dropped the wanted container is read afresh.
  for (;;) {
    int r = readHeaderOnce(t, wantedType, header);
    const std::uint8_t* seen = nullptr;
    if (r == kMtpOk) seen = header;
    // A mismatched header is held in unprocessedHeader, so that copy is the one checked for
    // staleness.
    if (r == kMtpTypeMismatch && t.unprocessedValid) seen = t.unprocessedHeader;
    if (seen == nullptr || !isStaleResponse(t, seen)) return r;
    std::uint8_t stale[kContainerHeaderSize];
    std::memcpy(stale, seen, kContainerHeaderSize);
    t.unprocessedValid = false;
    r = dropResponse(t, stale);  // clears cancelledValid: at most one is dropped
    if (r != kMtpOk) return r;
  }
}

void eventThreadBody(TransUsb* t) {
  for (;;) {
    MtpEvent event;
    int r = TransUsb_ReadEvent(*t, &event);
    // Ends the thread on the first failure; TerminateReadEvent and closeEverything rely on this.
    if (r != kMtpOk) return;  // cancelled, unplugged, or any other failure
    // The callback runs on the event thread, with the context given to OpenDevice.
    if (t->callback) t->callback(t->callbackContext, event);
  }
}

void closeEverything(TransUsb& t) {
  // Shutdown is signalled before the join, or the join would wait on an interrupt read that never
  // completes.
  if (t.shutdownEvent) t.shutdownEvent->set();
  if (t.eventThread) {
    // The event thread cancels its own pending read when it sees shutdown.
    t.eventThread->join();
    t.eventThread.reset();
  }
  CIoHelper_Uninit(t.io);
  if (t.mainConn.open) ConnUsb_Close(t.mainConn);
  if (t.asyncConn.open) ConnUsb_Close(t.asyncConn);
  // Every field is reset so the same TransUsb can be opened again; the null checks let the open
  // failure path call this with only part set up.
  t.mainConn = ConnUsb{};
  t.asyncConn = ConnUsb{};
  t.shutdownEvent.reset();
  t.readEvent.reset();
  t.deviceResetEvent.reset();
  t.unprocessedValid = false;
  t.headerSplit = HeaderSplit::Unknown;
  t.cancelUnconfirmed = false;
  t.cancelledValid = false;
  t.unanswered = 0;
  t.isOpen = false;
}

}  // namespace

int TransUsb_OpenDevice(TransUsb& t, const std::u16string& path, MtpEventCallback callback, void* context) {
  // A second open of an open transport is refused.
  if (t.isOpen) return kMtpAccessDenied;
  if (path.empty()) return kMtpInvalidArgument;
  auto fail = [&t](int r) {
    closeEverything(t);
    return r;
  };
  // The async connection is opened first and the main one second, both on the same path.
  SysError e = ConnUsb_Initialize(t.asyncConn, t.ports.usb, path);
  if (e == platform::kOk) e = ConnUsb_Open(t.asyncConn);
  if (e == platform::kOk) e = ConnUsb_Initialize(t.mainConn, t.ports.usb, path);
  if (e == platform::kOk) e = ConnUsb_Open(t.mainConn);
  if (e != platform::kOk) return fail(MtpResultFromSysError(e));

  t.shutdownEvent = t.ports.sync.createEvent(true, false);
  t.readEvent = t.ports.sync.createEvent(true, false);
  t.deviceResetEvent = t.ports.sync.createEvent(false, false);
  if (!t.shutdownEvent || !t.readEvent || !t.deviceResetEvent) return fail(kMtpOutOfMemory);

  platform::UsbPipes pipes;
  // The pipe layout is read once, from the async connection.
  e = ConnUsb_GetPipes(t.asyncConn, &pipes);
  if (e != platform::kOk) return fail(MtpResultFromSysError(e));
  t.bulkIn = PipeInfo{pipes.bulkInPacketSize, pipes.bulkInAddress};
  t.bulkOut = PipeInfo{pipes.bulkOutPacketSize, pipes.bulkOutAddress};
  t.interrupt = PipeInfo{pipes.interruptPacketSize, pipes.interruptAddress};
  // All three pipes are required: a device reporting no interrupt pipe (packet size 0) is refused.
  if (t.bulkIn.maxPacketSize == 0 || t.bulkOut.maxPacketSize == 0 || t.interrupt.maxPacketSize == 0) {
    return fail(kMtpBadPipe);
  }

  // The lambdas keep this pointer, so t must stay at the same address while open.
  TransUsb* self = &t;
  int r = CIoHelper_Init(t.io, t.mainConn, t.ports.sync, t.bulkIn.maxPacketSize, t.bulkOut.maxPacketSize,
                         t.ports.waitSliceMs, [self](std::uint16_t* status) {
                           DeviceStatus s;
                           bool noData = false;
                           int result = readDeviceStatus(*self, &s, &noData);
                           // A device without status support answers "0": unknown.
                           *status = noData ? 0 : s.code;
                           // A device that accepts Get Device Status but sends nothing counts as
                           // status 0 and kMtpOk, which the wait treats as idle.
                           return noData ? kMtpOk : result;
                         });
  if (r != kMtpOk) return fail(r);
  // Hack info given earlier through TransUsb_ProvideHackInfo reaches the helper here.
  CIoHelper_SetHackInfo(t.io, t.hackInfo);

  t.callback = callback;
  t.callbackContext = context;
  // Set before the thread starts; if the thread cannot start, fail closes everything and clears it
  // again.
  t.isOpen = true;
  t.eventThread = platform::startThread([self] { eventThreadBody(self); });
  if (!t.eventThread) return fail(kMtpOutOfMemory);
  return kMtpOk;
}

int TransUsb_CloseDevice(TransUsb& t) {
  if (!t.isOpen) return kMtpNotReady;
  closeEverything(t);
  return kMtpOk;
}

int TransUsb_SendCommand(TransUsb& t, const MtpCommand& command) {
  if (!t.isOpen) return kMtpNotReady;
  // Refused without any I/O once too many commands went unanswered.
  if (t.unanswered >= kUnansweredLimit) return kMtpTimeout;
  std::uint8_t buf[kContainerHeaderSize + 4 * kMtpMaxParams];
  // Parameters beyond kMtpMaxParams are dropped and the length counts only those sent. Example:
  // two parameters give length 12 + 8 = 20.
  std::uint32_t count = std::min(command.paramCount, kMtpMaxParams);
  std::uint32_t length = kContainerHeaderSize + 4 * count;
  PutLe32(buf, length);
  PutLe16(buf + 4, kContainerCommand);
  PutLe16(buf + 6, command.code);
  PutLe32(buf + 8, command.transactionId);
  for (std::uint32_t i = 0; i < count; ++i) PutLe32(buf + 12 + 4 * i, command.params[i]);
  // Anything left of an earlier phase is discarded before the command goes out.
  CIoHelper_ResetTransferContext(t.io);
  int r = CIoHelper_Write(t.io, buf, length);
  if (r == kMtpOk) r = CIoHelper_FinalizeTransfer(t.io);
  // Recorded even if the write failed: the data header and the Cancel request use these.
  t.lastOpcode = command.code;
  t.lastTransactionId = command.transactionId;
  // A header held from an earlier transaction must not be taken as this one's answer.
  t.unprocessedValid = false;
  recoverAfter(t, r);
  return r;
}

int TransUsb_ReadDataHeader(TransUsb& t, std::uint32_t* dataSize) {
  if (!t.isOpen) return kMtpNotReady;
  if (dataSize == nullptr) return kMtpInvalidArgument;
  std::uint8_t header[kContainerHeaderSize];
  int r = readHeader(t, kContainerData, header);
  if (r != kMtpOk) {
    recoverAfter(t, r);
    return r;
  }
  std::uint32_t length = GetLe32(header);
  // 0xFFFFFFFF means the size is not reported and is passed on as kMtpSizeNotReportedMark.
  if (length != 0xFFFFFFFFu && length < kContainerHeaderSize) return kMtpBadHeader;
  // Decided on the first data container with a payload; a header-only container cannot show the
  // split. Without a split the first packet also holds payload, which stays in the cache.
  if (t.headerSplit == HeaderSplit::Unknown && length != kContainerHeaderSize) {
    // A device that sends the header as a packet of its own leaves nothing of
    // the first packet behind it; the rest of this open device follows suit.
    bool alone = CIoHelper_IsEndOfTransfer(t.io) && CIoHelper_GetCachedBytes(t.io) == 0;
    // The decision lasts until closeEverything sets it back to Unknown.
    t.headerSplit = alone ? HeaderSplit::Split : HeaderSplit::NotSplit;
  }
  if (t.headerSplit == HeaderSplit::Split && length != kContainerHeaderSize) {
    // The header packet is finished; the payload follows as a new transfer.
    CIoHelper_ResetTransferContext(t.io);
  }
  // A code or transaction id other than the command's is tolerated.
  *dataSize = length == 0xFFFFFFFFu ? kMtpSizeNotReportedMark : length - kContainerHeaderSize;
  return kMtpOk;
}

int TransUsb_ReadDataChunk(TransUsb& t, void* buffer, std::uint32_t size, std::uint32_t* got) {
  if (!t.isOpen) return kMtpNotReady;
  if (got == nullptr || (buffer == nullptr && size > 0)) return kMtpInvalidArgument;
  // A short *got means the device ended the data phase.
  int r = CIoHelper_Read(t.io, buffer, size, got);
  recoverAfter(t, r);
  return r;
}

int TransUsb_WriteDataHeader(TransUsb& t, std::uint32_t dataSize) {
  if (!t.isOpen) return kMtpNotReady;
  // Guards the addition below. Example: 0xFFFFFFF3 plus 12 still fits; 0xFFFFFFF4 would wrap.
  if (dataSize > 0xFFFFFFFFu - kContainerHeaderSize) return kMtpInvalidArgument;
  std::uint8_t header[kContainerHeaderSize];
  PutLe32(header, dataSize + kContainerHeaderSize);
  PutLe16(header + 4, kContainerData);
  PutLe16(header + 6, t.lastOpcode);
  PutLe32(header + 8, t.lastTransactionId);
  CIoHelper_ResetTransferContext(t.io);
  // The 12 bytes stay in the cache and go out in the same packet as the first chunk bytes;
  // CompleteTransfer ends the transfer.
  int r = CIoHelper_Write(t.io, header, sizeof header);
  recoverAfter(t, r);
  return r;
}

int TransUsb_WriteDataChunk(TransUsb& t, const void* buffer, std::uint32_t size) {
  if (!t.isOpen) return kMtpNotReady;
  if (buffer == nullptr && size > 0) return kMtpInvalidArgument;
  int r = CIoHelper_Write(t.io, buffer, size);
  recoverAfter(t, r);
  return r;
}

int TransUsb_CompleteTransfer(TransUsb& t) {
  if (!t.isOpen) return kMtpNotReady;
  // Ends either direction: after writing it sends the last short or zero-length packet, after
  // reading it drains what the device still sends.
  int r = CIoHelper_FinalizeTransfer(t.io);
  recoverAfter(t, r);
  return r;
}

int TransUsb_ReadResponse(TransUsb& t, MtpResponse* response) {
  if (!t.isOpen) return kMtpNotReady;
  if (response == nullptr) return kMtpInvalidArgument;
  std::uint8_t header[kContainerHeaderSize];
  int r = readHeader(t, kContainerResponse, header);
  if (r != kMtpOk) {
    recoverAfter(t, r);
    return r;
  }
  response->reset();
  // Neither code nor transaction id is checked against the command here; the caller gets them as
  // received.
  response->code = GetLe16(header + 6);
  response->transactionId = GetLe32(header + 8);
  // Any response header counts as an answer and lifts the unanswered limit.
  t.unanswered = 0;
  std::uint32_t paramBytes = GetLe32(header) - kContainerHeaderSize;  // a lying length wraps above 1020
  // Even with no parameters the rest of the transfer is drained.
  if (paramBytes == 0) return CIoHelper_FinalizeTransfer(t.io);
  // More than 255 parameters is refused. Example: a claimed length of 8 wraps to 0xFFFFFFFC and
  // lands here.
  if (paramBytes > 1020) {
    CIoHelper_FinalizeTransfer(t.io);
    return kMtpResponseTooLong;
  }
  std::uint8_t params[1020];
  std::uint32_t got = 0;
  r = CIoHelper_Read(t.io, params, paramBytes, &got);
  if (r != kMtpOk) {
    recoverAfter(t, r);
    return r;
  }
  // Parameters the container announced but did not carry are not made up.
  if (got < paramBytes) {
    CIoHelper_FinalizeTransfer(t.io);
    return kMtpResponseTooLong;
  }
  // Trailing bytes short of 4 are ignored and parameters beyond kMtpMaxParams are dropped.
  // Example: 10 parameter bytes give two parameters.
  for (std::uint32_t i = 0; i + 4 <= got && response->paramCount < kMtpMaxParams; i += 4) {
    response->addParam(GetLe32(params + i));
  }
  r = CIoHelper_FinalizeTransfer(t.io);
  recoverAfter(t, r);
  return r;
}

int TransUsb_ReadEvent(TransUsb& t, MtpEvent* event) {
  if (!t.readEvent || !t.asyncConn.open) return kMtpNotReady;
  for (;;) {
    t.readEvent->reset();
    // Each read gets a new transfer bound to readEvent.
    auto transfer = t.asyncConn.connection->createTransfer(*t.readEvent);
    if (!transfer) return kMtpOutOfMemory;
    std::uint8_t buf[64] = {};
    std::uint32_t got = 0;
    SysError e = ConnUsb_InterruptIn(t.asyncConn, buf, sizeof buf, *transfer);
    if (e != platform::kOk && e != platform::kErrIoPending) return MtpResultFromSysError(e);
    // Index 0 is the interrupt read, 1 shutdown, 2 a completed Device Reset.
    int which = t.ports.sync.waitAny({t.readEvent.get(), t.shutdownEvent.get(), t.deviceResetEvent.get()},
                                     platform::kInfinite);
    if (which != 0) {
      // The read is cancelled and its result waited for before buf, on the stack, goes out of
      // scope.
      ConnUsb_CancelIo(t.asyncConn);
      std::uint32_t ignored = 0;
      ConnUsb_GetTransferResult(t.asyncConn, *transfer, &ignored, true);
      if (which == 2) continue;  // the device was reset: read again
      return kMtpCancelled;
    }
    e = ConnUsb_GetTransferResult(t.asyncConn, *transfer, &got, false);
    if (e != platform::kOk) return MtpResultFromSysError(e);
    got = std::min<std::uint32_t>(got, sizeof buf);
    if (got < kContainerHeaderSize) return kMtpBadHeader;
    // The claimed length is clamped to what arrived, so parameters are never read past the
    // received bytes.
    std::uint32_t length = std::min(GetLe32(buf), got);
    event->code = GetLe16(buf + 6);
    event->transactionId = GetLe32(buf + 8);
    event->paramCount = 0;
    for (std::uint32_t off = kContainerHeaderSize; off + 4 <= length && event->paramCount < kMtpMaxEventParams;
         off += 4) {
      event->params[event->paramCount++] = GetLe32(buf + off);
    }
    return kMtpOk;
  }
}

int TransUsb_TerminateReadEvent(TransUsb& t) {
  if (!t.shutdownEvent) return kMtpNotReady;
  // Wakes ReadEvent's wait at index 1, which returns kMtpCancelled and ends the event thread.
  t.shutdownEvent->set();
  return kMtpOk;
}

namespace {

// Get Device Status; *noData tells a device that accepts the request but
// sends nothing back (it has no status to give) from one that fails.
int readDeviceStatus(TransUsb& t, DeviceStatus* status, bool* noData) {
  *noData = false;
  if (!t.asyncConn.open) return kMtpNotReady;
  std::uint8_t reply[36] = {};
  std::uint32_t got = 0;
  // Device-to-host class request on the interface; bRequest 0x67 is Get Device Status.
  SysError e = classRequest(t, 0xA1, 0x67, nullptr, 0, reply, sizeof reply, &got);
  if (e != platform::kOk) return MtpResultFromSysError(e);
  // An empty reply sets noData but still fails below, so callers tell it apart only by the flag.
  if (got == 0) *noData = true;
  if (got < 4 || got > sizeof reply) return kMtpBadDeviceStatus;
  std::uint32_t length = GetLe16(reply);
  // The reply's own 16-bit length must be 4 to 36 and no more than arrived.
  if (length < 4 || length > 36 || length > got) return kMtpBadDeviceStatus;
  std::uint16_t code = GetLe16(reply + 2);
  // Only codes in 0x2000-0x2FFF or 0xA000-0xAFFF are taken as a status.
  bool inRange = (code > 0x1FFF && code < 0x3000) || (code > 0x9FFF && code < 0xB000);
  if (!inRange) return kMtpBadDeviceStatus;
  status->code = code;
  status->endpoints.clear();
  // The rest is 32-bit endpoint addresses. Example: length 12 gives two endpoints.
  for (std::uint32_t off = 4; off + 4 <= length; off += 4) status->endpoints.push_back(GetLe32(reply + off));
  return kMtpOk;
}

SysError sendCancelRequest(TransUsb& t) {
  std::uint8_t data[6];
  // Six bytes: a 16-bit code then the transaction id being cancelled, always the last command's.
  PutLe16(data, 0x4001);
  PutLe32(data + 2, t.lastTransactionId);
  SysError e = classRequest(t, 0x21, 0x64, data, sizeof data, nullptr, 0, nullptr);
  // Recorded only when the request went through, so readHeader drops a late response only after a
  // Cancel the device received.
  if (e == platform::kOk) {
    t.cancelledTransactionId = t.lastTransactionId;
    t.cancelledValid = true;
  }
  return e;
}

// Clears the stalls the status names, on the interface's own pipes only.
void resetListedPipes(TransUsb& t, const DeviceStatus& s) {
  for (std::uint32_t ep : s.endpoints) {
    // Addresses outside this interface's three pipes are skipped.
    if (ep != t.bulkIn.address && ep != t.bulkOut.address && ep != t.interrupt.address) continue;
    ConnUsb_ResetPipe(t.asyncConn, static_cast<std::uint8_t>(ep));
  }
}

// Without a status the stalled pipe is unknown: clearing a pipe that is not
// stalled does no harm, so both bulk pipes are cleared.
void resetBulkPipes(TransUsb& t) {
  ConnUsb_ResetPipe(t.asyncConn, t.bulkIn.address);
  ConnUsb_ResetPipe(t.asyncConn, t.bulkOut.address);
}

// At most 30 polls 100 ms apart, about three seconds.
constexpr int kCancelPolls = 30;
constexpr std::uint32_t kCancelPollMs = 100;

// Polls the status after a Cancel request until the device is idle.
// 0: idle; 7: it did not become idle, or gives no status (*noData).
int waitIdleAfterCancel(TransUsb& t, std::uint16_t* lastStatus, bool* noData) {
  for (int i = 0; i < kCancelPolls; ++i) {
    DeviceStatus s;
    int r = readDeviceStatus(t, &s, noData);
    // Any failed status read ends the polling at once, a device without status included.
    if (r != kMtpOk) return kMtpInvalidDatatype;
    if (lastStatus) *lastStatus = s.code;
    // Stalls the device names are cleared on each poll, before its code is judged.
    resetListedPipes(t, s);
    if (s.code == kMtpResponseOk) return kMtpOk;
    if (s.code != kMtpResponseDeviceBusy) return kMtpInvalidDatatype;
    t.ports.clock.sleepMs(kCancelPollMs);
  }
  return kMtpInvalidDatatype;
}

}  // namespace

int TransUsb_GetDeviceStatus(TransUsb& t, DeviceStatus* status) {
  bool noData = false;
  // noData is dropped: a device without status support gets kMtpBadDeviceStatus here.
  return readDeviceStatus(t, status, &noData);
}

int TransUsb_CancelTransfer(TransUsb& t) {
  if (!t.isOpen) return kMtpNotReady;
  // Local I/O is stopped and the context emptied before the Cancel request is sent.
  CIoHelper_CancelIO(t.io);
  CIoHelper_ResetTransferContext(t.io);
  t.unprocessedValid = false;
  t.cancelUnconfirmed = false;
  SysError e = sendCancelRequest(t);
  // If the request itself fails, no polling is done.
  if (e != platform::kOk) return MtpResultFromSysError(e);
  bool noData = false;
  int r = waitIdleAfterCancel(t, nullptr, &noData);
  // With no status to confirm the Cancel, both bulk pipes are cleared and the flag records that
  // the Cancel went unconfirmed.
  if (r != kMtpOk && noData) {
    resetBulkPipes(t);
    t.cancelUnconfirmed = true;
  }
  return r;
}

int TransUsb_SendResetDevice(TransUsb& t, std::uint16_t* responseCode) {
  if (!t.isOpen) return kMtpNotReady;
  t.unprocessedValid = false;
  CIoHelper_ResetTransferContext(t.io);
  // bRequest 0x66 is Device Reset, with no data.
  SysError e = classRequest(t, 0x21, 0x66, nullptr, 0, nullptr, 0, nullptr);
  if (e != platform::kOk) return MtpResultFromSysError(e);
  // One second passes before the status is asked.
  t.ports.clock.sleepMs(1000);
  DeviceStatus s;
  int r = TransUsb_GetDeviceStatus(t, &s);
  if (r != kMtpOk) return r;
  if (responseCode) *responseCode = s.code;
  if (s.code != kMtpResponseOk) return kMtpBadDeviceStatus;
  // Only after an OK status: wakes ReadEvent, which drops its pending interrupt read and starts a
  // new one.
  t.deviceResetEvent->set();
  return kMtpOk;
}

int TransUsb_RecoverFromError(TransUsb& t, std::uint16_t* responseCode) {
  if (!t.isOpen) return kMtpNotReady;
  // AbortIO leaves the cancel event clear.
  CIoHelper_AbortIO(t.io);
  CIoHelper_ResetTransferContext(t.io);
  t.unprocessedValid = false;
  t.cancelUnconfirmed = false;
  // The responder may still hold the failed transaction open (a data phase
  // half received): without a Cancel it would take the next command for data.
  SysError cancelSent = sendCancelRequest(t);
  bool noData = false;
  std::uint16_t status = 0;
  int r = waitIdleAfterCancel(t, &status, &noData);
  if (r == kMtpOk) {
    if (responseCode) *responseCode = status;
    return kMtpOk;
  }
  // A device that gives no status but took the Cancel is left as it is.
  if (noData && cancelSent == platform::kOk) {
    // No status to confirm with, but the Cancel was taken. A Device Reset
    // would end the session for nothing: the next transaction decides.
    resetBulkPipes(t);
    t.cancelUnconfirmed = true;
    return kMtpBadDeviceStatus;
  }
  // Reached when the device stays busy through all polls, answers another code, or the Cancel
  // failed. Example: 30 busy answers lead here.
  return TransUsb_SendResetDevice(t, responseCode);
}

int TransUsb_ProvideHackInfo(TransUsb& t, const int hackInfo[3]) {
  // Stored on t so a later OpenDevice passes it on; an open transport's helper gets it at once.
  for (int i = 0; i < 3; ++i) t.hackInfo[i] = hackInfo[i];
  if (t.isOpen) CIoHelper_SetHackInfo(t.io, hackInfo);
  return kMtpOk;
}

// Accepts any timeouts and changes nothing.
int TransUsb_SetTimeoutMode(TransUsb&, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) { return kMtpOk; }

int TransUsb_AbortIO(TransUsb& t) {
  if (!t.isOpen) return kMtpNotReady;
  return CIoHelper_AbortIO(t.io);
}

int TransUsb_GetOptimalTransferSize(TransUsb&, std::uint32_t* readSize, std::uint32_t* writeSize) {
  if (readSize == nullptr || writeSize == nullptr) return kMtpInvalidArgument;
  *readSize = *writeSize = kOptimalTransferSize;
  return kMtpOk;
}

}  // namespace kelva::mtp
