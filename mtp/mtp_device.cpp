/*
 * Drives an MTP device through a USB transport. Each device object is a table of function
 * pointers, and its private state holds the transport, the session and transaction counters, and
 * one reusable command, response and data buffer. Simple operations build the shared command, run
 * one transaction through ExecuteSimpleCommand, and parse what landed in the shared buffer. An
 * object upload instead runs BeginSendObject, then WriteDataChunk calls, then EndTransfer or
 * CancelTransfer, with transferInProgress enforcing that order. Operations the family does not
 * offer point at one stub that returns not supported.
 */
#include "mtp/mtp_device.h"

#include <new>

namespace kelva::mtp {

// Per-device state behind MtpDevice::state. A sessionId of 0 means no session, and transport is
// null whenever the device is closed. command, response and buffer are reused by each transaction,
// so their contents belong only to the latest one; buffer only ever grows.
struct MtpDeviceState {
  explicit MtpDeviceState(const MtpPorts& p) : ports(p) {}
  MtpPorts ports;
  std::uint32_t sessionId = 0;
  std::uint32_t nextTransactionId = 1;
  std::uint32_t lastTransactionId = 0;
  // Filled by the transport when the device opens; GetHackModel and GetHackVersion read elements 1
  // and 2.
  int hackInfo[3] = {0, 0, 0};
  MtpCommand command;
  MtpResponse response;
  std::vector<std::uint8_t> buffer;
  std::unique_ptr<TransUsb> transport;
  bool transferInProgress = false;
  // True only while MtpDevice_Close runs.
  bool closing = false;
};

namespace {

MtpDeviceState& S(MtpDevice* d) { return *d->state; }

// Outside a session every command gets id 0 and the counter does not move. Inside one, the counter
// wraps from 0xFFFFFFFE back to 1: after 0xFFFFFFFE is handed out, the next id is 1.
std::uint32_t GetNextTransactionId(MtpDeviceState& s) {
  if (s.sessionId == 0) return 0;
  std::uint32_t id = s.nextTransactionId;
  s.nextTransactionId = id >= 0xFFFFFFFEu ? 1 : id + 1;
  return id;
}

// Grows only and never shrinks, so one large transfer leaves the buffer large. An allocation
// failure comes back as false instead of escaping as an exception.
bool growBuffer(MtpDeviceState& s, std::size_t size) {
  if (s.buffer.size() >= size) return true;
  try {
    s.buffer.resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void newCommand(MtpDeviceState& s, std::uint16_t opcode) {
  s.command.reset();
  s.command.code = opcode;
}

// One transaction with at most one data phase, in or out. The command is
// s.command; data in lands in s.buffer, data out is taken from it.
int ExecuteSimpleCommand(MtpDeviceState& s, std::uint32_t maxRead, std::uint32_t* bytesRead,
                         std::uint32_t writeSize, std::uint16_t* responseCode) {
  // Reading and writing in one call are refused, and a read needs somewhere to report its length.
  if (maxRead > 0 && writeSize > 0) return kMtpInvalidArgument;
  if (maxRead > 0 && bytesRead == nullptr) return kMtpInvalidArgument;
  s.response.reset();
  if (!s.transport) return kMtpNotReady;
  TransUsb& t = *s.transport;
  // The id is taken and recorded in lastTransactionId before sending, so it is recorded even if
  // the send fails.
  s.command.transactionId = GetNextTransactionId(s);
  s.lastTransactionId = s.command.transactionId;
  int r = TransUsb_SendCommand(t, s.command);
  if (r != kMtpOk) return r;

  bool dataMissing = false;
  if (maxRead > 0) {
    std::uint32_t size = 0;
    r = TransUsb_ReadDataHeader(t, &size);
    // A type mismatch on the header is taken as the device skipping the data phase. The response
    // is still read, and an OK response then yields kMtpNoData instead of kMtpOk.
    if (r == kMtpTypeMismatch) {
      dataMissing = true;
    } else if (r != kMtpOk) {
      return r;
    } else {
      // The announced size is checked against maxRead before the buffer grows, so the buffer never
      // grows past what the caller allows.
      if (size == kMtpSizeNotReportedMark) return kMtpSizeNotReported;
      if (size > maxRead) return kMtpDataTooLarge;
      if (!growBuffer(s, size)) return kMtpOutOfMemory;
      std::uint32_t got = 0;
      // got, which becomes bytesRead, may be smaller than the size the header announced.
      r = TransUsb_ReadDataChunk(t, s.buffer.data(), size, &got);
      if (r != kMtpOk) return r;
      r = TransUsb_CompleteTransfer(t);
      if (r != kMtpOk) return r;
      *bytesRead = got;
    }
  } else if (writeSize > 0) {
    r = TransUsb_WriteDataHeader(t, writeSize);
    if (r == kMtpOk) r = TransUsb_WriteDataChunk(t, s.buffer.data(), writeSize);
    if (r == kMtpOk) r = TransUsb_CompleteTransfer(t);
    if (r != kMtpOk) return r;
  }

  // Reached on every path without a transport error. The response code reaches responseCode even
  // when it is not OK, while the return value becomes kMtpResponseNotOk.
  r = TransUsb_ReadResponse(t, &s.response);
  if (r != kMtpOk) return r;
  if (responseCode) *responseCode = s.response.code;
  if (s.response.code != kMtpResponseOk) return kMtpResponseNotOk;
  if (dataMissing) return kMtpNoData;
  return kMtpOk;
}

// An array of 32-bit values from the data of the last transaction.
int parseUint32Array(const MtpDeviceState& s, std::uint32_t bytes, std::vector<std::uint32_t>* out) {
  // Expects a 32-bit count and then that many 32-bit values, all little-endian, at the start of
  // s.buffer. bytes is how much of the buffer the last read filled.
  if (bytes < 4) return kMtpInvalidData;
  std::uint32_t count = GetLe32(s.buffer.data());
  if (count > 0x3FFFFFFF) return kMtpInvalidData;
  if (bytes < 4 + 4 * count) return kMtpInvalidData;
  std::vector<std::uint32_t> v;
  v.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) v.push_back(GetLe32(s.buffer.data() + 4 + 4 * i));
  *out = std::move(v);  // bytes beyond the declared count are ignored
  return kMtpOk;
}

// Builds the transport, opens it, then sizes the buffer. The transport is stored only after all
// three steps succeed, so a failed open leaves the device closed and ready for another attempt. A
// device that is already open is refused with kMtpAccessDenied.
int MtpDevice_Open(MtpDevice* d, const std::u16string& path, MtpEventCallback callback, void* context) {
  MtpDeviceState& s = S(d);
  if (s.transport) return kMtpAccessDenied;
  if (path.empty()) return kMtpInvalidArgument;
  std::unique_ptr<TransUsb> t(new (std::nothrow) TransUsb(s.ports));
  if (!t) return kMtpOutOfMemory;
  int r = TransUsb_OpenDevice(*t, path, callback, context);
  if (r != kMtpOk) return r;
  TransUsb_ProvideHackInfo(*t, s.hackInfo);
  if (!growBuffer(s, kMtpInitialBufferSize)) {
    TransUsb_CloseDevice(*t);
    return kMtpOutOfMemory;
  }
  s.transport = std::move(t);
  s.sessionId = 0;
  s.nextTransactionId = 1;
  return kMtpOk;
}

// The session id is cleared only when the device answers OK; after any failure the state still
// records the session.
int MtpDevice_CloseSession(MtpDevice* d, std::uint16_t* responseCode) {
  MtpDeviceState& s = S(d);
  if (!s.transport) return kMtpNotReady;
  if (s.sessionId == 0) return kMtpInvalidArgument;
  newCommand(s, kOpCloseSession);
  int r = ExecuteSimpleCommand(s, 0, nullptr, 0, responseCode);
  if (r == kMtpOk) {
    s.sessionId = 0;
    s.nextTransactionId = 1;
  }
  return r;
}

// Tries to end the session first, then closes the transport whatever the answer. It clears all
// session and transfer state so the object can be opened again.
int MtpDevice_Close(MtpDevice* d) {
  MtpDeviceState& s = S(d);
  if (!s.transport) return kMtpNotReady;
  s.closing = true;
  if (s.sessionId != 0) {
    std::uint16_t ignored = 0;
    MtpDevice_CloseSession(d, &ignored);  // a failure changes nothing here
  }
  TransUsb_CloseDevice(*s.transport);
  s.transport.reset();
  s.sessionId = 0;
  s.nextTransactionId = 1;
  s.transferInProgress = false;
  s.closing = false;
  return kMtpOk;
}

// Unlike most operations, this one requires responseCode. The OpenSession command goes out with
// transaction id 0, because sessionId is still 0 when the id is taken; the first command in the
// new session then gets id 1.
int MtpDevice_OpenSession(MtpDevice* d, std::uint32_t sessionId, std::uint16_t* responseCode) {
  MtpDeviceState& s = S(d);
  if (responseCode == nullptr || sessionId == 0) return kMtpInvalidArgument;
  if (!s.transport) return kMtpNotReady;
  if (s.sessionId != 0) return kMtpInvalidArgument;
  newCommand(s, kOpOpenSession);
  s.command.addParam(sessionId);
  int r = ExecuteSimpleCommand(s, 0, nullptr, 0, responseCode);
  if (r == kMtpOk) {
    s.sessionId = sessionId;
    s.nextTransactionId = 1;
  }
  return r;
}

// There is no transport or session test here. Without a transport, ExecuteSimpleCommand returns
// kMtpNotReady, and outside a session the request goes out with id 0. The parser sees only the got
// bytes that arrived.
int MtpDevice_GetDeviceInfo(MtpDevice* d, MtpDeviceInfo* info, std::uint16_t* responseCode) {
  MtpDeviceState& s = S(d);
  if (info == nullptr) return kMtpInvalidArgument;
  newCommand(s, kOpGetDeviceInfo);
  std::uint32_t got = 0;
  int r = ExecuteSimpleCommand(s, kMtpMaxReadSize, &got, 0, responseCode);
  if (r != kMtpOk) return r;
  return MtpDeviceInfo_ParseRawData(*info, s.buffer.data(), got);
}

// The reply data is parsed as a count-prefixed array of 32-bit storage ids.
int MtpDevice_GetStorageIDs(MtpDevice* d, std::vector<std::uint32_t>* ids, std::uint16_t* responseCode) {
  MtpDeviceState& s = S(d);
  if (ids == nullptr) return kMtpInvalidArgument;
  newCommand(s, kOpGetStorageIds);
  std::uint32_t got = 0;
  int r = ExecuteSimpleCommand(s, kMtpMaxReadSize, &got, 0, responseCode);
  if (r != kMtpOk) return r;
  return parseUint32Array(s, got, ids);
}

int MtpDevice_GetStorageInfo(MtpDevice* d, std::uint32_t storageId, MtpStorageInfo* info,
                             std::uint16_t* responseCode) {
  MtpDeviceState& s = S(d);
  if (info == nullptr) return kMtpInvalidArgument;
  newCommand(s, kOpGetStorageInfo);
  s.command.addParam(storageId);
  std::uint32_t got = 0;
  int r = ExecuteSimpleCommand(s, kMtpMaxReadSize, &got, 0, responseCode);
  if (r != kMtpOk) return r;
  return MtpStorageInfo_ParseRawData(*info, s.buffer.data(), got);
}

// No data phase: the count comes back as the first response parameter, and a response without one
// is invalid data.
int MtpDevice_GetNumObjects(MtpDevice* d, std::uint32_t storageId, std::uint32_t format, std::uint32_t parent,
                            std::uint32_t* count, std::uint16_t* responseCode) {
  MtpDeviceState& s = S(d);
  if (count == nullptr) return kMtpInvalidArgument;
  newCommand(s, kOpGetNumObjects);
  s.command.addParam(storageId);
  s.command.addParam(format);
  s.command.addParam(parent);
  int r = ExecuteSimpleCommand(s, 0, nullptr, 0, responseCode);
  if (r != kMtpOk) return r;
  if (s.response.paramCount < 1) return kMtpInvalidData;
  *count = s.response.params[0];
  return kMtpOk;
}

// Takes the same three filters as GetNumObjects, but the handles arrive in the data phase as a
// count-prefixed array.
int MtpDevice_GetObjectHandles(MtpDevice* d, std::uint32_t storageId, std::uint32_t format, std::uint32_t parent,
                               std::vector<std::uint32_t>* handles, std::uint16_t* responseCode) {
  MtpDeviceState& s = S(d);
  if (handles == nullptr) return kMtpInvalidArgument;
  newCommand(s, kOpGetObjectHandles);
  s.command.addParam(storageId);
  s.command.addParam(format);
  s.command.addParam(parent);
  std::uint32_t got = 0;
  int r = ExecuteSimpleCommand(s, kMtpMaxReadSize, &got, 0, responseCode);
  if (r != kMtpOk) return r;
  return parseUint32Array(s, got, handles);
}

int MtpDevice_GetObjectInfo(MtpDevice* d, std::uint32_t handle, MtpObjectInfo* info, std::uint16_t* responseCode) {
  MtpDeviceState& s = S(d);
  if (info == nullptr) return kMtpInvalidArgument;
  newCommand(s, kOpGetObjectInfo);
  s.command.addParam(handle);
  std::uint32_t got = 0;
  int r = ExecuteSimpleCommand(s, kMtpMaxReadSize, &got, 0, responseCode);
  if (r != kMtpOk) return r;
  return MtpObjectInfo_ParseRawData(*info, s.buffer.data(), got);
}

int MtpDevice_DeleteObject(MtpDevice* d, std::uint32_t handle, std::uint32_t format, std::uint16_t* responseCode) {
  MtpDeviceState& s = S(d);
  newCommand(s, kOpDeleteObject);
  s.command.addParam(handle);
  s.command.addParam(format);
  return ExecuteSimpleCommand(s, 0, nullptr, 0, responseCode);
}

// The dataset is encoded before any transport work, so an overlong string fails without a
// transaction. It is copied to the front of the shared buffer, which may be bigger than the
// dataset, and only dataset.size() bytes are sent. The reply must carry three parameters: the
// storage, parent and handle the device assigned.
int MtpDevice_SendObjectInfo(MtpDevice* d, std::uint32_t storageId, std::uint32_t parent, const MtpObjectInfo& info,
                             std::uint32_t* newStorageId, std::uint32_t* newParent, std::uint32_t* newHandle,
                             std::uint16_t* responseCode) {
  MtpDeviceState& s = S(d);
  if (newStorageId == nullptr || newParent == nullptr || newHandle == nullptr) return kMtpInvalidArgument;
  if (!s.transport) return kMtpNotReady;
  std::vector<std::uint8_t> dataset;
  int r = MtpObjectInfo_WriteToBuffer(info, dataset);
  if (r != kMtpOk) return r;
  if (!growBuffer(s, dataset.size())) return kMtpOutOfMemory;
  std::copy(dataset.begin(), dataset.end(), s.buffer.begin());
  newCommand(s, kOpSendObjectInfo);
  s.command.addParam(storageId);
  s.command.addParam(parent);
  r = ExecuteSimpleCommand(s, 0, nullptr, static_cast<std::uint32_t>(dataset.size()), responseCode);
  if (r != kMtpOk) return r;
  if (s.response.paramCount < 3) return kMtpInvalidData;
  *newStorageId = s.response.params[0];
  *newParent = s.response.params[1];
  *newHandle = s.response.params[2];
  return kMtpOk;
}

// Starts an upload and leaves it open by sending the command and a data header for size bytes. The
// caller then streams the object with WriteDataChunk and finishes with EndTransfer, EndTransferEx
// or CancelTransfer. transferInProgress is set only when both sends succeed, and a second Begin
// while it is set is refused.
int MtpDevice_BeginSendObject(MtpDevice* d, std::uint32_t size) {
  MtpDeviceState& s = S(d);
  if (!s.transport) return kMtpNotReady;
  if (s.transferInProgress) return kMtpInvalidArgument;
  newCommand(s, kOpSendObject);
  s.command.transactionId = GetNextTransactionId(s);
  s.lastTransactionId = s.command.transactionId;
  int r = TransUsb_SendCommand(*s.transport, s.command);
  if (r == kMtpOk) r = TransUsb_WriteDataHeader(*s.transport, size);
  if (r == kMtpOk) s.transferInProgress = true;
  return r;
}

// Allowed only while a transfer started by BeginSendObject is still open.
int MtpDevice_WriteDataChunk(MtpDevice* d, const void* buffer, std::uint32_t size) {
  MtpDeviceState& s = S(d);
  if (!s.transport) return kMtpNotReady;
  if (!s.transferInProgress) return kMtpInvalidArgument;
  return TransUsb_WriteDataChunk(*s.transport, buffer, size);
}

// Gated by the same transferInProgress flag as the writes.
int MtpDevice_ReadDataChunk(MtpDevice* d, void* buffer, std::uint32_t size, std::uint32_t* got) {
  MtpDeviceState& s = S(d);
  if (!s.transport) return kMtpNotReady;
  if (!s.transferInProgress) return kMtpInvalidArgument;
  return TransUsb_ReadDataChunk(*s.transport, buffer, size, got);
}

// The flag is cleared before completing, so even a failed completion or response read ends the
// transfer and further chunks are refused.
int MtpDevice_EndTransferEx(MtpDevice* d, MtpResponse* response) {
  MtpDeviceState& s = S(d);
  if (!s.transport) return kMtpNotReady;
  if (!s.transferInProgress || response == nullptr) return kMtpInvalidArgument;
  s.transferInProgress = false;
  int r = TransUsb_CompleteTransfer(*s.transport);
  if (r != kMtpOk) return r;
  r = TransUsb_ReadResponse(*s.transport, response);
  if (r != kMtpOk) return r;
  return response->code == kMtpResponseOk ? kMtpOk : kMtpResponseNotOk;
}

// Reads into the shared response, and hands out its code only when a response was actually read,
// that is on kMtpOk or kMtpResponseNotOk.
int MtpDevice_EndTransfer(MtpDevice* d, std::uint16_t* responseCode) {
  MtpDeviceState& s = S(d);
  int r = MtpDevice_EndTransferEx(d, &s.response);
  if ((r == kMtpOk || r == kMtpResponseNotOk) && responseCode) *responseCode = s.response.code;
  return r;
}

int MtpDevice_CancelTransfer(MtpDevice* d) {
  MtpDeviceState& s = S(d);
  if (!s.transport) return kMtpNotReady;
  s.transferInProgress = false;
  int r = TransUsb_CancelTransfer(*s.transport);
  // Success, or a failure the transport has not marked as unconfirmed, is returned unchanged.
  if (r == kMtpOk || !s.transport->cancelUnconfirmed) return r;
  // The device gives no status to confirm the cancel with: a harmless
  // transaction shows whether it is back in step. Its own response (any
  // code) means the cancelled transaction is gone.
  newCommand(s, kOpGetDeviceInfo);
  std::uint32_t got = 0;
  std::uint16_t code = 0;
  // The probe reuses the shared command, response and buffer and uses up a transaction id. If it
  // fails, or answers for another id, the original cancel error is returned and cancelUnconfirmed
  // stays set.
  int probe = ExecuteSimpleCommand(s, kMtpMaxReadSize, &got, 0, &code);
  bool inStep = (probe == kMtpOk || probe == kMtpResponseNotOk) &&
                s.response.transactionId == s.command.transactionId;
  if (!inStep) return r;
  s.transport->cancelUnconfirmed = false;
  return kMtpOk;
}

int MtpDevice_AbortIO(MtpDevice* d) {
  MtpDeviceState& s = S(d);
  if (!s.transport) return kMtpNotReady;
  return TransUsb_AbortIO(*s.transport);
}

// Runs a caller-built command with no data phase. The assigned transaction id is written back into
// the caller's command, and the response is copied out even when the call fails.
int MtpDevice_ExecuteCommand(MtpDevice* d, MtpCommand* command, MtpResponse* response) {
  MtpDeviceState& s = S(d);
  if (command == nullptr || response == nullptr) return kMtpInvalidArgument;
  s.command = *command;
  std::uint16_t code = 0;
  int r = ExecuteSimpleCommand(s, 0, nullptr, 0, &code);
  command->transactionId = s.command.transactionId;
  *response = s.response;
  return r;
}

// Fills only the caller's command; the shared command and the device are untouched.
int MtpDevice_NewCommand(MtpDevice*, std::uint16_t opcode, MtpCommand* command) {
  if (command == nullptr) return kMtpInvalidArgument;
  command->reset();
  command->code = opcode;
  return kMtpOk;
}

// Replaces whatever the pointer held with a new MtpObjectInfo whose fields hold their default
// zeros.
int MtpDevice_NewObjectInfo(MtpDevice*, std::unique_ptr<MtpObjectInfo>* info) {
  if (info == nullptr) return kMtpInvalidArgument;
  info->reset(new (std::nothrow) MtpObjectInfo());
  return *info ? kMtpOk : kMtpOutOfMemory;
}

// The id of the last transaction started, including one whose send failed; it is 0 for a
// transaction outside a session.
int MtpDevice_GetLastTransactionId(MtpDevice* d, std::uint32_t* id) {
  if (id == nullptr) return kMtpInvalidArgument;
  *id = S(d).lastTransactionId;
  return kMtpOk;
}

int MtpDevice_IsDeviceOpen(MtpDevice* d, bool* open) {
  if (open == nullptr) return kMtpInvalidArgument;
  *open = S(d).transport != nullptr;
  return kMtpOk;
}

int MtpDevice_IsSessionOpen(MtpDevice* d, bool* open) {
  if (open == nullptr) return kMtpInvalidArgument;
  *open = S(d).sessionId != 0;
  return kMtpOk;
}

// The transfer flag is cleared before recovery starts, so a half-done upload cannot be continued
// afterwards, whatever the transport reports.
int MtpDevice_ClearErrorConditions(MtpDevice* d, std::uint16_t* responseCode) {
  MtpDeviceState& s = S(d);
  if (!s.transport) return kMtpNotReady;
  s.transferInProgress = false;
  return TransUsb_RecoverFromError(*s.transport, responseCode);
}

int MtpDevice_SetTimeoutMode(MtpDevice* d, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t e) {
  MtpDeviceState& s = S(d);
  if (!s.transport) return kMtpNotReady;
  return TransUsb_SetTimeoutMode(*s.transport, a, b, c, e);
}

int MtpDevice_OnDeviceReset(MtpDevice* d) {
  // A reset device has forgotten its session.
  MtpDeviceState& s = S(d);
  // The transport stays open; only session and transfer state are reset, so the next step is a new
  // OpenSession.
  s.sessionId = 0;
  s.nextTransactionId = 1;
  s.transferInProgress = false;
  return kMtpOk;
}

int MtpDevice_GetOptimalTransferSize(MtpDevice* d, std::uint32_t* readSize, std::uint32_t* writeSize) {
  MtpDeviceState& s = S(d);
  if (!s.transport) return kMtpNotReady;
  return TransUsb_GetOptimalTransferSize(*s.transport, readSize, writeSize);
}

int MtpDevice_SetupHackInfo(MtpDevice*, const std::u16string&, const std::u16string&, const std::u16string&) {
  // No device of this family needs a quirk: the setting stays "none".
  return kMtpNotSupported;
}

// Element 1 of the array the transport filled at Open; it stays 0 until a device has been opened.
int MtpDevice_GetHackModel(MtpDevice* d, int* model) {
  if (model == nullptr) return kMtpInvalidArgument;
  *model = S(d).hackInfo[1];
  return kMtpOk;
}

int MtpDevice_GetHackVersion(MtpDevice* d, int* version) {
  if (version == nullptr) return kMtpInvalidArgument;
  *version = S(d).hackInfo[2];
  return kMtpOk;
}

// Shared stub for every operation this family does not offer; it sends nothing to the device.
int MtpDevice_NotSupported(MtpDevice*, const MtpCommand*, std::uint16_t*) { return kMtpNotSupported; }

}  // namespace

// Allocates the device and its state separately, and frees the device if the state allocation
// fails, so a failure leaves *device unchanged. The function-pointer table is then filled, with
// supported operations pointing at the functions above and the rest at the shared stub.
int MtpDevice_Constructor(const MtpPorts& ports, MtpDevice** device) {
  if (device == nullptr) return kMtpInvalidArgument;
  auto* d = new (std::nothrow) MtpDevice();
  if (d == nullptr) return kMtpOutOfMemory;
  d->state = new (std::nothrow) MtpDeviceState(ports);
  if (d->state == nullptr) {
    delete d;
    return kMtpOutOfMemory;
  }
  MtpUnsupportedOp no = MtpDevice_NotSupported;
  d->Open = MtpDevice_Open;
  d->Close = MtpDevice_Close;
  d->GetDeviceInfo = MtpDevice_GetDeviceInfo;
  d->OpenSession = MtpDevice_OpenSession;
  d->CloseSession = MtpDevice_CloseSession;
  d->GetStorageIDs = MtpDevice_GetStorageIDs;
  d->GetStorageInfo = MtpDevice_GetStorageInfo;
  d->GetNumObjects = MtpDevice_GetNumObjects;
  d->GetObjectHandles = MtpDevice_GetObjectHandles;
  d->GetObjectInfo = MtpDevice_GetObjectInfo;
  d->GetThumb = no;
  d->DeleteObject = MtpDevice_DeleteObject;
  d->SendObjectInfo = MtpDevice_SendObjectInfo;
  d->InitiateCapture = d->FormatStore = d->ResetDevice = d->SelfTest = d->SetObjectProtection = no;
  d->PowerDown = d->GetDevicePropDesc = d->GetDevicePropValue = d->SetDevicePropValue = no;
  d->ResetDevicePropValue = d->TerminateCapture = d->MoveObject = d->CopyObject = no;
  d->GetPartialObject = d->InitiateOpenCapture = d->BeginGetObject = no;
  d->BeginSendObject = MtpDevice_BeginSendObject;
  d->ReadDataChunk = MtpDevice_ReadDataChunk;
  d->WriteDataChunk = MtpDevice_WriteDataChunk;
  d->CancelTransfer = MtpDevice_CancelTransfer;
  d->AbortIO = MtpDevice_AbortIO;
  d->EndTransferEx = MtpDevice_EndTransferEx;
  d->EndTransfer = MtpDevice_EndTransfer;
  d->ExecuteCommand = MtpDevice_ExecuteCommand;
  d->ExecuteCommandSendData = d->ExecuteCommandGetData = no;
  d->GetObjectReferences = d->SetObjectReferences = d->GetObjectPropDesc = no;
  d->GetObjectPropertiesSupported = d->GetObjectPropValue = d->SetObjectPropValue = no;
  d->ResetObjectPropValue = d->GetObjectPropList = d->BeginGetObjectPropListByFormat = no;
  d->SetObjectPropList = d->UpdateDeviceFirmware = d->GetInterdependentPropDesc = no;
  d->SendObjectPropList = no;
  d->NewCommand = MtpDevice_NewCommand;
  d->NewObjectInfo = MtpDevice_NewObjectInfo;
  d->GetLastTransactionId = MtpDevice_GetLastTransactionId;
  d->IsDeviceOpen = MtpDevice_IsDeviceOpen;
  d->IsSessionOpen = MtpDevice_IsSessionOpen;
  d->ClearErrorConditions = MtpDevice_ClearErrorConditions;
  d->SetTimeoutMode = MtpDevice_SetTimeoutMode;
  d->OnDeviceReset = MtpDevice_OnDeviceReset;
  d->GetOptimalTransferSize = MtpDevice_GetOptimalTransferSize;
  d->SetupHackInfo = MtpDevice_SetupHackInfo;
  d->GetHackModel = MtpDevice_GetHackModel;
  d->GetHackVersion = MtpDevice_GetHackVersion;
  *device = d;
  return kMtpOk;
}

// Closes an open device first, which also attempts to close its session, then frees the state and
// the device. A null device is ignored.
void MtpDevice_Destructor(MtpDevice* device) {
  if (device == nullptr) return;
  if (device->state && device->state->transport) MtpDevice_Close(device);
  delete device->state;
  delete device;
}

// A borrowed pointer owned by the state; it is null while the device is closed.
TransUsb* MtpDevice_Transport(MtpDevice* device) { return device->state->transport.get(); }

// Overrides the counter with no range check. GetNextTransactionId hands this value out as given on
// the next command in a session and counts on from it.
void MtpDevice_SetNextTransactionId(MtpDevice* device, std::uint32_t id) { device->state->nextTransactionId = id; }

// Ties the struct's size to 64 pointer-sized operation slots plus the state pointer, so adding or
// removing a field in MtpDevice breaks the build until this count changes.
static_assert(sizeof(MtpDevice) == 65 * sizeof(void*), "64 operations and the state pointer");

}  // namespace kelva::mtp
