/*
 * Simulates an MTP responder behind the platform USB connection interface. Host bulk-out writes
 * are parsed into command and data containers, the commands run against in-memory storages and
 * objects, and each answer is cut into packets queued for bulk-in reads. A read that finds nothing
 * is parked and served once packets or events arrive, and events go to interrupt reads. Queued
 * faults and switchable habits bend this behaviour for tests, which read back records of commands,
 * writes, reads and class requests. All state lives in one Impl, guarded by one mutex and shared
 * by every connection.
 */
#include "mtp/sim/sim_responder.h"

#include <algorithm>
#include <cstring>
#include <list>

namespace kelva::mtp::sim {

using platform::SysError;

namespace {

constexpr std::uint16_t kRspOk = 0x2001;
constexpr std::uint16_t kRspGeneralError = 0x2002;
constexpr std::uint16_t kRspSessionNotOpen = 0x2003;
constexpr std::uint16_t kRspOperationNotSupported = 0x2005;
constexpr std::uint16_t kRspInvalidObjectHandle = 0x2009;
constexpr std::uint16_t kRspInvalidStorageId = 0x2008;
constexpr std::uint16_t kRspNoValidObjectInfo = 0x2015;
constexpr std::uint16_t kRspDeviceBusy = 0x2019;
constexpr std::uint16_t kRspInvalidParameter = 0x201D;
constexpr std::uint16_t kRspInvalidParentObject = 0x201A;
constexpr std::uint16_t kRspSessionAlreadyOpen = 0x201E;
constexpr std::uint16_t kRspTransactionCancelled = 0x201F;
constexpr std::uint16_t kEvtObjectInfoChanged = 0x4007;
// Under the late-handles habit, SendObjectInfo hands out base + 1, base + 2, and so on, which
// keeps provisional handles apart from the lasting ones counted from nextHandle.
constexpr std::uint32_t kProvisionalHandleBase = 0x40000000;

// Record of one transfer. pending is true while a read is parked. complete() stores the result and
// byte count, clears pending and sets the caller's event, which result() waits on.
class SimTransfer : public platform::UsbTransfer {
 public:
  explicit SimTransfer(platform::Event& e) : done(e) {}
  platform::Event& done;
  bool pending = false;
  SysError result = 0;
  std::uint32_t bytes = 0;
};

enum class PendingKind { BulkIn, Interrupt };

// A read parked because there was nothing to serve it. It stays in the list until servePendings
// fills it or cancelPendings fails it. owner is the starting connection, so closing or cancelling
// one connection fails only its own reads.
struct Pending {
  SimTransfer* ov;
  PendingKind kind;
  std::uint8_t* buffer;
  std::uint32_t size;
  const void* owner;
};

}  // namespace

// Simulated device state, held through shared_ptr by the SimResponder and every connection, so it
// lives as long as the last of them. Every member is guarded by mu, and the helpers below expect
// it to be held.
struct SimResponder::Impl {
  explicit Impl(SimConfig c) : config(c) {}

  SimConfig config;
  // Mutable so the const accessors can lock it.
  mutable std::mutex mu;
  // Notified by complete(); result() waits on it until a transfer's pending flag clears.
  std::condition_variable cv;

  // contents
  MtpDeviceInfo deviceInfo;
  // Ordered by id, so the lowest id is the first storage: it is listed first by 0x1004 and takes a
  // SendObjectInfo that names storage 0.
  std::map<std::uint32_t, MtpStorageInfo> storages;
  // Keyed by handle; this order also sets the order of handle lists and of contentsStamp.
  std::map<std::uint32_t, SimObject> objects;
  // Next lasting handle, used by both addObject and host-created objects.
  std::uint32_t nextHandle = 1;
  // Open session id; 0 means no session, which is why OpenSession refuses id 0.
  std::uint32_t session = 0;
  // Per opcode, the front fault applies to the next command with that opcode. It is removed only
  // when marked once; otherwise it applies every time.
  std::map<std::uint16_t, std::deque<SimFault>> faults;
  std::deque<MtpEvent> events;
  bool connected = true;
  // Set by the StallBulkIn fault. Every read then fails with a stalled pipe until the bulk-in pipe
  // is reset or the device is reset.
  bool stalledIn = false;
  // For a NoAnswer fault: how many more status polls answer busy before heldAnswer is released.
  // With deadWhileWaiting set, the answer is never released.
  int busyPollsLeft = 0;
  bool deadWhileWaiting = false;
  std::vector<std::vector<std::uint8_t>> heldAnswer;  // released after the busy polls
  // Code forced into status replies when no stall, deadlock or held answer takes precedence; 0
  // means none. The override length replaces the computed reply length only when it is not 4.
  std::uint16_t statusOverride = 0;
  std::uint32_t statusOverrideLength = 4;
  // Set by the deadlock habit. From then on, commands are still recorded but never answered, and
  // status polls report OK.
  bool deadlocked = false;
  bool stalledOut = false;
  // Armed by a StallBulkOut fault: the data phase takes stallOutAfter bytes, then stalledOut
  // refuses bulk-out writes until that pipe is reset.
  bool stallOutArmed = false;
  std::uint32_t stallOutAfter = 0;
  std::uint32_t dataReceived = 0;  // bytes of the current data phase
  // Transfer-boundaries habit: a data phase that ended on a whole number of packets counts as done
  // only once a zero-length write follows.
  bool awaitingZlp = false;
  std::uint32_t nextProvisional = 1;

  // bulk-out parsing
  std::vector<std::uint8_t> headerBuf;
  // True from a data header until its last byte; dataLeft counts the bytes still due.
  bool inData = false;
  std::uint32_t dataLeft = 0;
  // Data of phases other than SendObject's, such as an ObjectInfo dataset; SendObject's bytes go
  // to sendTarget instead.
  std::vector<std::uint8_t> dataBuf;
  // Points into objects at the object receiving SendObject data. std::map nodes stay where they
  // are when others are inserted. It is cleared whenever that phase ends, resets or is cancelled.
  SimObject* sendTarget = nullptr;
  // The last command container; the data phase that follows and onDataDone both belong to it.
  SimCommand current;
  // Handle made by the last successful SendObjectInfo, waiting for its SendObject; 0 when there is
  // none.
  std::uint32_t pendingSendHandle = 0;

  // bulk-in
  std::deque<std::vector<std::uint8_t>> inPackets;
  // Parked reads, served in the order they were started.
  std::list<Pending> pendings;

  // records
  std::vector<SimCommand> commands;
  // Each list stops growing at 100000 entries, but writeCount keeps counting past that.
  std::vector<std::uint32_t> writes;
  std::vector<std::uint32_t> reads;
  std::uint64_t writeCount = 0;
  std::vector<std::uint8_t> lastDataOut;
  std::vector<std::uint8_t> classRequests;
  std::vector<std::uint8_t> pipeResets;  // endpoint addresses
  std::vector<MtpEvent> eventsSent;
  // Counts every status request, including those that return nothing under the no-device-status
  // habit.
  int statusQueries = 0;

  // ---- helpers, called with mu held ----

  void complete(SimTransfer* ov, SysError e, std::uint32_t bytes) {
    // Every field is set before the event and the condition variable wake a waiter. Since mu is
    // held, result() reads them in one consistent state.
    ov->result = e;
    ov->bytes = bytes;
    ov->pending = false;
    ov->done.set();
    cv.notify_all();
  }

  // Fills a bulk-in read from the queued packets: whole packets while they
  // fit, ending after a short (or zero-length) one.
  bool serveRead(std::uint8_t* buf, std::uint32_t size, SysError* e, std::uint32_t* got) {
    // A stalled pipe fails every read at once with no bytes, even when packets are queued.
    if (stalledIn) {
      *e = platform::kErrPipeStalled;
      *got = 0;
      return true;
    }
    // false tells the caller to park the read as pending.
    if (inPackets.empty()) return false;
    std::uint32_t n = 0;
    // A read ends with a short packet or when its buffer is full; a
    // zero-length packet after a full buffer waits for the next read.
    while (!inPackets.empty() && (n < size || size == 0)) {
      // Example with 512-byte packets: a 1024-byte read takes two full packets and stops with its
      // buffer full. A zero-length packet queued after them stays for the next read. A 12-byte
      // header packet alone ends a read, because it is short.
      auto& p = inPackets.front();
      if (n + p.size() > size) {
        // The first packet alone is larger than the buffer: the read fails, and the rest of that
        // packet is lost.
        if (n == 0) {
          // The host asked for less than a packet: the rest would overflow.
          std::memcpy(buf, p.data(), size);
          inPackets.pop_front();
          *e = platform::kErrGenFailure;
          *got = size;
          return true;
        }
        break;
      }
      // A zero-length packet copies nothing but still ends the read, because it is shorter than
      // bulkInPacket.
      if (!p.empty()) std::memcpy(buf + n, p.data(), p.size());
      n += static_cast<std::uint32_t>(p.size());
      bool shortPacket = p.size() < config.bulkInPacket;
      inPackets.pop_front();
      if (shortPacket) break;
    }
    *e = 0;
    *got = n;
    return true;
  }

  // Tries every parked read in order: bulk-in reads against inPackets, interrupt reads against the
  // event queue. A read that still finds nothing stays parked. Called after anything that queues
  // packets or events.
  void servePendings() {
    for (auto it = pendings.begin(); it != pendings.end();) {
      SysError e = 0;
      std::uint32_t got = 0;
      bool served = false;
      if (it->kind == PendingKind::BulkIn) {
        served = serveRead(it->buffer, it->size, &e, &got);
      } else if (!events.empty()) {
        got = encodeEvent(events.front(), it->buffer, it->size);
        eventsSent.push_back(events.front());
        events.pop_front();
        served = true;
      }
      if (served) {
        complete(it->ov, e, got);
        it = pendings.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The event container carries at most 3 parameters and is 12 bytes plus 4 per parameter, e.g. 16
  // bytes for one. A smaller buffer gets only the first bytes, yet the event still counts as sent.
  std::uint32_t encodeEvent(const MtpEvent& ev, std::uint8_t* buf, std::uint32_t size) {
    std::uint8_t c[24] = {};
    std::uint32_t len = 12 + 4 * std::min(ev.paramCount, 3u);
    PutLe32(c, len);
    PutLe16(c + 4, kContainerEvent);
    PutLe16(c + 6, ev.code);
    PutLe32(c + 8, ev.transactionId);
    for (std::uint32_t i = 0; i < std::min(ev.paramCount, 3u); ++i) PutLe32(c + 12 + 4 * i, ev.params[i]);
    std::uint32_t n = std::min(len, size);
    std::memcpy(buf, c, n);
    return n;
  }

  // owner nullptr fails every parked read (disconnect, destruction); otherwise only that
  // connection's reads fail.
  void cancelPendings(const void* owner, SysError e) {
    for (auto it = pendings.begin(); it != pendings.end();) {
      if (owner == nullptr || it->owner == owner) {
        complete(it->ov, e, 0);
        it = pendings.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Splits one container (one USB transfer) into packets.
  void packetize(const std::vector<std::uint8_t>& bytes, std::vector<std::vector<std::uint8_t>>& out,
                 bool splitHeader) {
    // Example with 512-byte packets: a 524-byte container gives 512 + 12. With splitHeader it
    // gives 12, then 512, then a zero-length packet, since the body is a whole number of packets.
    std::size_t pos = 0;
    const std::size_t mps = config.bulkInPacket;
    // A container of exactly 12 bytes stays whole even with splitHeader.
    if (splitHeader && bytes.size() > 12) {
      out.emplace_back(bytes.begin(), bytes.begin() + 12);
      pos = 12;
    }
    std::size_t bodyStart = pos;
    while (pos < bytes.size()) {
      std::size_t n = std::min(mps, bytes.size() - pos);
      out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                       bytes.begin() + static_cast<std::ptrdiff_t>(pos + n));
      pos += n;
    }
    // Only the body after a split header counts toward the zero-length rule; a 12-byte response
    // has 12 % 512 != 0, so it gets none.
    if ((bytes.size() - bodyStart) % mps == 0) out.emplace_back();  // zero-length packet ends it
  }

  // lengthField is written as given rather than computed, so a fault can announce a length other
  // than the bytes that follow.
  static std::vector<std::uint8_t> container(std::uint16_t type, std::uint16_t code, std::uint32_t tid,
                                             const std::uint8_t* payload, std::size_t payloadSize,
                                             std::uint32_t lengthField) {
    std::vector<std::uint8_t> c(12 + payloadSize);
    PutLe32(c.data(), lengthField);
    PutLe16(c.data() + 4, type);
    PutLe16(c.data() + 6, code);
    PutLe32(c.data() + 8, tid);
    if (payloadSize) std::memcpy(c.data() + 12, payload, payloadSize);
    return c;
  }

  // Response container: the header plus 4 bytes per parameter, with a true length.
  static std::vector<std::uint8_t> response(std::uint16_t code, std::uint32_t tid,
                                            const std::vector<std::uint32_t>& params) {
    std::vector<std::uint8_t> p(4 * params.size());
    for (std::size_t i = 0; i < params.size(); ++i) PutLe32(p.data() + 4 * i, params[i]);
    return container(kContainerResponse, code, tid, p.data(), p.size(), static_cast<std::uint32_t>(12 + p.size()));
  }

  // Copies the front fault for `opcode` into storage and returns it, or returns nullptr when none
  // is queued. A once fault is consumed here, so it shapes only this answer.
  SimFault* faultFor(std::uint16_t opcode, SimFault* storage) {
    auto it = faults.find(opcode);
    if (it == faults.end() || it->second.empty()) return nullptr;
    *storage = it->second.front();
    if (storage->once) it->second.pop_front();
    return storage;
  }

  // Queues the answer to a command: an optional data phase and the response.
  void answer(const SimCommand& cmd, const std::vector<std::uint8_t>* data, std::uint16_t code,
              std::vector<std::uint32_t> params) {
    // Builds the optional data container and the response as packets, lets at most one fault
    // reshape them, then releases them to the read queue or holds them.
    SimFault f;
    SimFault* fault = faultFor(cmd.code, &f);
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::uint8_t> payload = data ? *data : std::vector<std::uint8_t>{};
    bool sendData = data != nullptr;
    std::uint16_t dataType = kContainerData;
    std::uint32_t lengthField = static_cast<std::uint32_t>(12 + payload.size());
    if (fault) {
      switch (fault->kind) {
        // Replaces the response code, drops its parameters and suppresses the data phase.
        case SimFault::Kind::ResponseCode:
          sendData = false;
          code = fault->code;
          params.clear();
          break;
        case SimFault::Kind::ResponseInsteadOfData: sendData = false; break;
        case SimFault::Kind::ReplaceData:
          payload = fault->bytes;
          lengthField = static_cast<std::uint32_t>(12 + payload.size());
          sendData = true;
          break;
        // Only the header's length field changes; the payload stays as it was.
        case SimFault::Kind::DataLength: lengthField = fault->value; break;
        // The data container goes out with the fault's code as its container type.
        case SimFault::Kind::WrongDataType: dataType = fault->code; break;
        case SimFault::Kind::ResponseParams: params = fault->params; break;
        // The response carries `value` zero bytes of parameters, e.g. value 1024 gives a 1036-byte
        // response. It is built and released here, bypassing the normal path.
        case SimFault::Kind::ResponseParamBytes: {
          std::vector<std::uint8_t> zeros(fault->value);
          auto r = container(kContainerResponse, code, cmd.transactionId, zeros.data(), zeros.size(),
                             12 + fault->value);
          if (sendData) {
            packetize(container(dataType, cmd.code, cmd.transactionId, payload.data(), payload.size(), lengthField),
                      packets, config.splitDataHeader);
          }
          packetize(r, packets, false);
          release(packets);
          return;
        }
        // No packets are queued, and parked reads fail at once with the stall.
        case SimFault::Kind::StallBulkIn:
          // The device gives up on the transaction; its answer never comes.
          stalledIn = true;
          servePendings();
          return;
        // The answer is built normally, then held for the status polls below.
        case SimFault::Kind::NoAnswer:
          busyPollsLeft = static_cast<int>(fault->value);
          deadWhileWaiting = fault->dead;
          break;
        case SimFault::Kind::StallBulkOut: break;  // armed when the command arrived
        // Every parked read of every connection fails, and later transfers fail as not connected.
        case SimFault::Kind::Disconnect:
          connected = false;
          cancelPendings(nullptr, platform::kErrDeviceNotConnected);
          return;
      }
    }
    if (sendData) {
      packetize(container(dataType, cmd.code, cmd.transactionId, payload.data(), payload.size(), lengthField),
                packets, config.splitDataHeader);
    }
    packetize(response(code, cmd.transactionId, params), packets, false);
    // Held packets wait until fillStatus has counted down the busy polls.
    if (fault && fault->kind == SimFault::Kind::NoAnswer) {
      heldAnswer = std::move(packets);
      return;
    }
    release(packets);
  }

  // Appends the packets to the read queue and serves parked reads at once.
  void release(std::vector<std::vector<std::uint8_t>>& packets) {
    for (auto& p : packets) inPackets.push_back(std::move(p));
    servePendings();
  }

  std::vector<std::uint8_t> objectInfoBytes(const SimObject& o) {
    std::vector<std::uint8_t> out;
    MtpObjectInfo_WriteToBuffer(o.info, out);
    return out;
  }

  // MTP array layout: a 32-bit count, then the items, e.g. {7, 9} gives 12 bytes holding 2, 7, 9.
  static std::vector<std::uint8_t> u32Array(const std::vector<std::uint32_t>& v) {
    std::vector<std::uint8_t> out(4 + 4 * v.size());
    PutLe32(out.data(), static_cast<std::uint32_t>(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) PutLe32(out.data() + 4 + 4 * i, v[i]);
    return out;
  }

  // Missing parameters read as 0.
  std::uint32_t param(const SimCommand& c, std::size_t i) { return i < c.params.size() ? c.params[i] : 0; }

  // A command container arrived.
  void onCommand(const SimCommand& cmd) {
    // Recorded before the deadlock check, so tests also see commands that a deadlocked device
    // ignores.
    commands.push_back(cmd);
    current = cmd;
    const std::uint16_t op = cmd.code;
    if (deadlocked) return;
    // For 0x100C and 0x100D the deadlock waits until the data phase ends; onDataDone checks it
    // there.
    if (config.habits.deadlockOn == op && op != 0x100C && op != 0x100D) {
      deadlocked = true;
      return;
    }
    // A bulk-out stall is armed when the command arrives, because the data it limits comes after
    // the command.
    auto armed = faults.find(op);
    if (armed != faults.end() && !armed->second.empty() &&
        armed->second.front().kind == SimFault::Kind::StallBulkOut) {
      stallOutArmed = true;
      stallOutAfter = armed->second.front().value;
      if (armed->second.front().once) armed->second.pop_front();
    }
    // Only 0x1001 and 0x1002 work without a session.
    bool needsSession = op != 0x1001 && op != 0x1002;
    if (needsSession && session == 0) return answer(cmd, nullptr, kRspSessionNotOpen, {});
    switch (op) {
      case 0x1001: {
        auto d = MtpDeviceInfo_Encode(deviceInfo);
        return answer(cmd, &d, kRspOk, {});
      }
      case 0x1002:
        // The response names the session already open.
        if (session != 0) return answer(cmd, nullptr, kRspSessionAlreadyOpen, {session});
        if (param(cmd, 0) == 0) return answer(cmd, nullptr, kRspInvalidParameter, {});
        session = param(cmd, 0);
        return answer(cmd, nullptr, kRspOk, {});
      case 0x1003:
        session = 0;
        return answer(cmd, nullptr, kRspOk, {});
      case 0x1004: {
        std::vector<std::uint32_t> ids;
        for (auto& s : storages) ids.push_back(s.first);
        auto d = u32Array(ids);
        return answer(cmd, &d, kRspOk, {});
      }
      case 0x1005: {
        auto it = storages.find(param(cmd, 0));
        if (it == storages.end()) return answer(cmd, nullptr, kRspInvalidStorageId, {});
        auto d = MtpStorageInfo_Encode(it->second);
        return answer(cmd, &d, kRspOk, {});
      }
      case 0x1006:
      case 0x1007: {
        // With this habit, both "all storages" and 0 are refused for counts and handle lists,
        // which sends MtpListAllObjectHandles storage by storage.
        if (config.habits.storageZeroRefused && (param(cmd, 0) == 0xFFFFFFFF || param(cmd, 0) == 0)) {
          return answer(cmd, nullptr, kRspInvalidStorageId, {});
        }
        std::vector<std::uint32_t> handles;
        for (auto& o : objects) {
          std::uint32_t storage = param(cmd, 0);
          // Storage 0 and 0xFFFFFFFF both mean all storages; the format and parent parameters are
          // not looked at.
          if (storage != 0xFFFFFFFF && storage != 0 && o.second.info.storageId != storage) continue;
          handles.push_back(o.first);
        }
        // 0x1006 answers the count as a response parameter, with no data phase.
        if (op == 0x1006) return answer(cmd, nullptr, kRspOk, {static_cast<std::uint32_t>(handles.size())});
        auto d = u32Array(handles);
        return answer(cmd, &d, kRspOk, {});
      }
      case 0x1008: {
        auto it = objects.find(param(cmd, 0));
        if (it == objects.end()) return answer(cmd, nullptr, kRspInvalidObjectHandle, {});
        auto d = objectInfoBytes(it->second);
        return answer(cmd, &d, kRspOk, {});
      }
      case 0x100B: {
        auto it = objects.find(param(cmd, 0));
        if (it == objects.end()) return answer(cmd, nullptr, kRspInvalidObjectHandle, {});
        // Deletes by handle alone; the format parameter is not checked.
        objects.erase(it);
        return answer(cmd, nullptr, kRspOk, {});
      }
      // The answer is deferred until the data phase ends, in onDataDone.
      case 0x100C:
      case 0x100D:
        // The answer follows the data phase.
        return;
      default: return answer(cmd, nullptr, kRspOperationNotSupported, {});
    }
  }

  // The data phase of the current command ended.
  void onDataDone() {
    // Runs when a data phase has fully arrived (under transfer boundaries, after its closing
    // zero-length write) and answers the command that data belongs to.
    const SimCommand& cmd = current;
    if (deadlocked) return;
    // Catches deadlocks on opcodes that onCommand deferred to here.
    if (config.habits.deadlockOn != 0 && config.habits.deadlockOn == cmd.code) {
      deadlocked = true;
      return;
    }
    if (cmd.code == 0x100C) {
      // Recorded before any refusal, so tests see the dataset even when no object is made.
      lastDataOut = dataBuf;
      auto refused = faults.find(cmd.code);
      if (refused != faults.end() && !refused->second.empty() &&
          refused->second.front().kind == SimFault::Kind::ResponseCode) {
        // answer() applies the queued fault, replacing kRspOk with the fault's code.
        return answer(cmd, nullptr, kRspOk, {});  // the fault's code, and no object made
      }
      MtpObjectInfo info;
      if (MtpObjectInfo_ParseRawData(info, dataBuf.data(), dataBuf.size()) != kMtpOk) {
        return answer(cmd, nullptr, kRspGeneralError, {});
      }
      std::uint32_t storage = param(cmd, 0);
      std::uint32_t parent = param(cmd, 1);
      // These refusals are what make SendFileMTP retry with the first storage and root, which pass
      // because 0xFFFFFFFF is neither 0.
      if (config.habits.storageZeroRefused) {
        if (storage == 0) return answer(cmd, nullptr, kRspInvalidStorageId, {});
        if (parent == 0) return answer(cmd, nullptr, kRspInvalidParentObject, {});
      }
      // Storage 0 means the lowest storage id; with no storages it stays 0 and is refused just
      // below.
      if (storage == 0 && !storages.empty()) storage = storages.begin()->first;
      if (storages.count(storage) == 0) return answer(cmd, nullptr, kRspInvalidStorageId, {});
      // A root parent is stored as 0 on the object.
      if (parent == 0xFFFFFFFF) parent = 0;  // the root of the storage
      SimObject o;
      o.handle = config.habits.lateHandles ? kProvisionalHandleBase + nextProvisional++ : nextHandle++;
      o.info = info;
      o.info.storageId = storage;
      o.info.parentObject = parent;
      objects[o.handle] = o;
      pendingSendHandle = o.handle;
      // Answers storage, parent and handle. Example: storage 0 sent with storages {1, 2} gives {1,
      // parent as sent, new handle}.
      return answer(cmd, nullptr, kRspOk, {storage, param(cmd, 1), o.handle});
    }
    if (cmd.code == 0x100D) {
      // A SendObject without a valid SendObjectInfo before it, or whose object was deleted since,
      // is refused.
      if (pendingSendHandle == 0 || objects.count(pendingSendHandle) == 0) {
        return answer(cmd, nullptr, kRspNoValidObjectInfo, {});
      }
      std::uint32_t handle = pendingSendHandle;
      // Cleared, so a second SendObject for the same info is refused.
      pendingSendHandle = 0;
      answer(cmd, nullptr, kRspOk, {});
      // Queues two identical ObjectInfoChanged events for the new handle, which go to interrupt
      // reads without the host asking.
      if (config.habits.unpromptedEvents) {
        for (int i = 0; i < 2; ++i) {
          MtpEvent e;
          e.code = kEvtObjectInfoChanged;
          e.paramCount = 1;
          e.params[0] = handle;
          events.push_back(e);
        }
        servePendings();
      }
      return;
    }
    // Data phases of any other opcode are recorded and answered with OK.
    lastDataOut = dataBuf;
    answer(cmd, nullptr, kRspOk, {});
  }

  // One bulk-out transfer of `size` bytes (0: a zero-length packet).
  void onBulkOut(const std::uint8_t* p, std::uint32_t size) {
    // A container header may arrive over several writes and is gathered in headerBuf, unless the
    // transfer-boundaries habit discards partial headers at the start of every write.
    const bool boundaries = config.habits.transferBoundaries;
    // While waiting for the zero-length write, a non-empty write is dropped whole.
    if (awaitingZlp) {
      // Only a zero-length packet ends a data phase that filled whole packets;
      // anything else is taken for more data, and there is no room for it.
      if (size == 0) {
        awaitingZlp = false;
        onDataDone();
      }
      return;
    }
    if (boundaries && !inData) headerBuf.clear();  // a container starts a transfer
    std::uint32_t pos = 0;
    while (pos < size) {
      if (inData) {
        std::uint32_t n = std::min(dataLeft, size - pos);
        // Example: stallOutAfter 1000 and a 4000-byte phase in one write: n becomes 1000, leaving
        // 3000 due, so the stall fires below.
        if (stallOutArmed) n = std::min(n, stallOutAfter - std::min(stallOutAfter, dataReceived));
        if (sendTarget) {
          // Bytes are kept only when keepObjectData is set; received always counts them.
          if (config.keepObjectData) sendTarget->data.insert(sendTarget->data.end(), p + pos, p + pos + n);
          sendTarget->received += n;
        } else {
          dataBuf.insert(dataBuf.end(), p + pos, p + pos + n);
        }
        pos += n;
        dataLeft -= n;
        dataReceived += n;
        if (stallOutArmed && dataReceived >= stallOutAfter && dataLeft > 0) {
          // The device gives up in the middle of the data; the rest of this
          // transfer is refused with a stall.
          stallOutArmed = false;
          stalledOut = true;
          return;
        }
        if (dataLeft == 0) {
          inData = false;
          sendTarget = nullptr;
          stallOutArmed = false;
          // Example with 512-byte packets: a phase ending in a 1024-byte write waits for a
          // zero-length write; one ending in a 1000-byte write finishes at once.
          if (boundaries && size > 0 && size % config.bulkOutPacket == 0) {
            awaitingZlp = true;
            return;
          }
          onDataDone();
          // Under transfer boundaries, bytes after the data phase in the same write are dropped.
          if (boundaries) return;  // the rest of the transfer belongs to no container
        }
        continue;
      }
      // Takes only enough bytes to finish the 12-byte header.
      std::uint32_t need = 12 - static_cast<std::uint32_t>(std::min<std::size_t>(headerBuf.size(), 12));
      std::uint32_t n = std::min(need, size - pos);
      headerBuf.insert(headerBuf.end(), p + pos, p + pos + n);
      pos += n;
      if (headerBuf.size() < 12) continue;
      std::uint32_t length = GetLe32(headerBuf.data());
      std::uint16_t type = GetLe16(headerBuf.data() + 4);
      if (type == kContainerCommand) {
        // Parameters follow the header within the same transfer.
        std::uint32_t paramBytes = length >= 12 ? std::min<std::uint32_t>(length - 12, 20) : 0;
        if (size - pos < paramBytes) paramBytes = size - pos;
        SimCommand cmd;
        cmd.code = GetLe16(headerBuf.data() + 6);
        cmd.transactionId = GetLe32(headerBuf.data() + 8);
        for (std::uint32_t i = 0; i + 4 <= paramBytes; i += 4) cmd.params.push_back(GetLe32(p + pos + i));
        pos += paramBytes;
        headerBuf.clear();
        onCommand(cmd);
      } else if (type == kContainerData) {
        headerBuf.clear();
        inData = true;
        // A length below 12 counts as an empty phase.
        dataLeft = length >= 12 ? length - 12 : 0;
        dataReceived = 0;
        dataBuf.clear();
        sendTarget = nullptr;
        // The provisional handle is dropped here and the object moves to a new lasting handle, so
        // a handle from SendObjectInfo no longer names it.
        if (current.code == 0x100D && config.habits.lateHandles && objects.count(pendingSendHandle)) {
          // The object takes its lasting handle now; the provisional one is gone.
          SimObject moved = objects[pendingSendHandle];
          objects.erase(pendingSendHandle);
          moved.handle = nextHandle++;
          objects[moved.handle] = moved;
          pendingSendHandle = moved.handle;
        }
        if (current.code == 0x100D && objects.count(pendingSendHandle)) {
          sendTarget = &objects[pendingSendHandle];
          if (config.keepObjectData) sendTarget->data.reserve(dataLeft);
        }
        // An empty phase completes at once, with no further writes.
        if (dataLeft == 0) {
          inData = false;
          onDataDone();
        }
      } else {
        // Responses and events are not expected from the host and are skipped header by header.
        headerBuf.clear();  // nothing else travels host to device
      }
    }
  }

  // Builds the status reply. Stalls come first, then a deadlock, then a held answer, then the
  // override. Each stalled endpoint adds 4 bytes to the reply.
  void fillStatus(std::uint8_t* out, std::uint32_t outSize, std::uint32_t* returned) {
    ++statusQueries;
    std::uint16_t code = kRspOk;
    std::vector<std::uint32_t> eps;
    std::uint32_t length = 4;
    if (stalledIn || stalledOut) {
      code = kRspDeviceBusy;
      if (stalledIn) eps.push_back(kBulkInAddress);
      if (stalledOut) eps.push_back(kBulkOutAddress);
    } else if (deadlocked) {
      code = kRspOk;
    } else if (!heldAnswer.empty()) {
      if (deadWhileWaiting) {
        // deadWhileWaiting: the held answer is never released.
        code = 0xB000;  // outside both ranges: counts as failed
      } else if (busyPollsLeft > 0) {
        --busyPollsLeft;
        code = kRspDeviceBusy;
      } else {
        // The first poll after the busy count reaches 0 answers OK and releases the held answer to
        // the read queue.
        release(heldAnswer);
        heldAnswer.clear();
      }
    } else if (statusOverride != 0) {
      code = statusOverride;
      length = statusOverrideLength;
    }
    // Example: with only bulk-in stalled, the length is 8, the code is busy, and one endpoint
    // follows.
    if (length == 4) length = static_cast<std::uint32_t>(4 + 4 * eps.size());
    std::uint8_t reply[64] = {};
    PutLe16(reply, static_cast<std::uint16_t>(length));
    PutLe16(reply + 2, code);
    for (std::size_t i = 0; i < eps.size(); ++i) PutLe32(reply + 4 + 4 * i, eps[i]);
    // The reply is cut to 64 bytes and to the host's buffer; the length field still tells the full
    // length.
    std::uint32_t n = std::min<std::uint32_t>(std::min<std::uint32_t>(length, 64), outSize);
    std::memcpy(out, reply, n);
    *returned = n;
  }

  // Clears the session and all transaction state but keeps storages, objects, queued faults and
  // queued events. The reset-ignored habit makes this do nothing.
  void resetDevice() {
    if (config.habits.resetIgnored) return;
    session = 0;
    stalledOut = false;
    stallOutArmed = false;
    awaitingZlp = false;
    inPackets.clear();
    heldAnswer.clear();
    busyPollsLeft = 0;
    deadWhileWaiting = false;
    stalledIn = false;
    inData = false;
    headerBuf.clear();
    sendTarget = nullptr;
  }

  // Like a reset, but the session stays open and stall flags stay set until their pipes are reset.
  void cancelTransaction() {
    stallOutArmed = false;
    awaitingZlp = false;
    inPackets.clear();
    heldAnswer.clear();
    inData = false;
    headerBuf.clear();
    sendTarget = nullptr;
  }
};

namespace {

class SimConnection final : public platform::UsbConnection {
 public:
  // Shares Impl with the responder, so a connection keeps the state alive on its own.
  explicit SimConnection(std::shared_ptr<SimResponder::Impl> impl) : d_(std::move(impl)) {}
  // Closing fails this connection's parked reads as aborted.
  ~SimConnection() override { close(); }

  SysError open() override {
    std::lock_guard<std::mutex> lock(d_->mu);
    // A disconnected device cannot be opened.
    if (!d_->connected) return platform::kErrFileNotFound;
    open_ = true;
    return 0;
  }

  SysError close() override {
    std::lock_guard<std::mutex> lock(d_->mu);
    // Closing twice reports an invalid handle.
    if (!open_) return platform::kErrInvalidHandle;
    d_->cancelPendings(this, platform::kErrOperationAborted);
    open_ = false;
    return 0;
  }

  SysError pipes(platform::UsbPipes* pipes) override {
    std::lock_guard<std::mutex> lock(d_->mu);
    if (SysError e = usable()) return e;
    *pipes = platform::UsbPipes{};
    pipes->bulkInAddress = kBulkInAddress;
    pipes->bulkInPacketSize = static_cast<std::uint16_t>(d_->config.bulkInPacket);
    pipes->bulkOutAddress = kBulkOutAddress;
    pipes->bulkOutPacketSize = static_cast<std::uint16_t>(d_->config.bulkOutPacket);
    // The interrupt endpoint is reported only when the configuration gives it a packet size.
    if (d_->config.interruptPacket) {
      pipes->interruptAddress = kInterruptAddress;
      pipes->interruptPacketSize = static_cast<std::uint16_t>(d_->config.interruptPacket);
    }
    return 0;
  }

  SysError resetPipe(std::uint8_t endpointAddress) override {
    std::lock_guard<std::mutex> lock(d_->mu);
    if (SysError e = usable()) return e;
    d_->pipeResets.push_back(endpointAddress);
    // Resetting a pipe clears its stall; the transaction state stays as it was.
    if (endpointAddress == kBulkInAddress) d_->stalledIn = false;
    if (endpointAddress == kBulkOutAddress) d_->stalledOut = false;
    return 0;
  }

  // The class requests of MTP: Get Device Status, Cancel, Device Reset.
  SysError control(const platform::UsbSetup& setup, void* data, std::uint32_t* transferred,
                   std::uint32_t) override {
    std::lock_guard<std::mutex> lock(d_->mu);
    *transferred = 0;
    if (SysError e = usable()) return e;
    d_->classRequests.push_back(setup.request);
    // Device-to-host 0x67: status is filled by fillStatus.
    if (setup.request == 0x67 && (setup.requestType & 0x80)) {
      // The request succeeds but transfers nothing, so the host sees an empty status.
      if (d_->config.habits.noDeviceStatus) {
        ++d_->statusQueries;
        return 0;  // accepted, but no status comes back
      }
      d_->fillStatus(static_cast<std::uint8_t*>(data), setup.length, transferred);
      return 0;
    }
    if (setup.request == 0x64) {
      d_->cancelTransaction();
      // The transaction id is read from bytes 2 to 5 of the request data and answered with a
      // TransactionCancelled response on the bulk-in queue.
      if (d_->config.habits.cancelResponse && setup.length >= 6 && data != nullptr) {
        std::uint32_t tid = GetLe32(static_cast<const std::uint8_t*>(data) + 2);
        std::vector<std::vector<std::uint8_t>> packets;
        d_->packetize(SimResponder::Impl::response(kRspTransactionCancelled, tid, {}), packets, false);
        d_->release(packets);
      }
      *transferred = setup.length;
      return 0;
    }
    if (setup.request == 0x66) {
      d_->resetDevice();
      return 0;
    }
    // Any other request fails with a stall.
    return platform::kErrPipeStalled;  // a request the device does not know stalls the control pipe
  }

  std::unique_ptr<platform::UsbTransfer> createTransfer(platform::Event& done) override {
    return std::make_unique<SimTransfer>(done);
  }

  SysError bulkOut(const void* data, std::uint32_t size, platform::UsbTransfer& transfer) override {
    std::lock_guard<std::mutex> lock(d_->mu);
    auto& t = static_cast<SimTransfer&>(transfer);
    if (!open_) return platform::kErrInvalidHandle;
    if (!d_->connected) return finish(t, platform::kErrDeviceNotConnected, 0);
    if (d_->stalledOut) return finish(t, platform::kErrPipeStalled, 0);
    ++d_->writeCount;
    if (d_->writes.size() < 100000) d_->writes.push_back(size);
    std::uint32_t taken = size;
    // With transfer boundaries the device takes at most kSimTransferLimit bytes of a write, yet
    // the write reports all `size` bytes as sent, so the host cannot see the cut.
    if (d_->config.habits.transferBoundaries) taken = std::min(size, kSimTransferLimit);
    d_->onBulkOut(static_cast<const std::uint8_t*>(data), taken);
    // Checked again because a Disconnect or StallBulkOut fault may have fired during parsing.
    if (!d_->connected) return finish(t, platform::kErrDeviceNotConnected, 0);
    if (d_->stalledOut) return finish(t, platform::kErrPipeStalled, 0);
    return finish(t, 0, size);
  }

  SysError bulkIn(void* buffer, std::uint32_t size, platform::UsbTransfer& transfer) override {
    std::lock_guard<std::mutex> lock(d_->mu);
    auto& t = static_cast<SimTransfer&>(transfer);
    if (!open_) return platform::kErrInvalidHandle;
    if (!d_->connected) return finish(t, platform::kErrDeviceNotConnected, 0);
    if (d_->reads.size() < 100000) d_->reads.push_back(size);
    SysError e = 0;
    std::uint32_t got = 0;
    // Queued packets answer the read at once; otherwise it is parked and reports pending.
    if (d_->serveRead(static_cast<std::uint8_t*>(buffer), size, &e, &got)) return finish(t, e, got);
    startPending(t, PendingKind::BulkIn, static_cast<std::uint8_t*>(buffer), size);
    return platform::kErrIoPending;
  }

  SysError interruptIn(void* buffer, std::uint32_t size, platform::UsbTransfer& transfer) override {
    std::lock_guard<std::mutex> lock(d_->mu);
    auto& t = static_cast<SimTransfer&>(transfer);
    if (!open_) return platform::kErrInvalidHandle;
    if (!d_->connected) return finish(t, platform::kErrDeviceNotConnected, 0);
    // A queued event is delivered at once; otherwise the read waits for queueEvent or an
    // unprompted event.
    if (!d_->events.empty()) {
      std::uint32_t n = d_->encodeEvent(d_->events.front(), static_cast<std::uint8_t*>(buffer), size);
      d_->eventsSent.push_back(d_->events.front());
      d_->events.pop_front();
      return finish(t, 0, n);
    }
    startPending(t, PendingKind::Interrupt, static_cast<std::uint8_t*>(buffer), size);
    return platform::kErrIoPending;
  }

  SysError result(platform::UsbTransfer& transfer, std::uint32_t* bytes, bool wait) override {
    auto& t = static_cast<SimTransfer&>(transfer);
    std::unique_lock<std::mutex> lock(d_->mu);
    // Polling a parked transfer without waiting reports it incomplete.
    if (t.pending && !wait) return platform::kErrIoIncomplete;
    // Returns at once for a transfer that has already completed.
    d_->cv.wait(lock, [&] { return !t.pending; });
    *bytes = t.bytes;
    return t.result;
  }

  SysError cancel() override {
    std::lock_guard<std::mutex> lock(d_->mu);
    d_->cancelPendings(this, platform::kErrOperationAborted);
    return 0;
  }

 private:
  // Called with the lock held.
  SysError usable() const {
    if (!open_) return platform::kErrInvalidHandle;
    return d_->connected ? 0 : platform::kErrDeviceNotConnected;
  }

  // A transfer that ends at once reports through its record too; like a real
  // connection, a failed one does not answer "pending".
  SysError finish(SimTransfer& t, SysError e, std::uint32_t bytes) {
    // The record is completed even on failure, so waiters on its event wake and result() returns
    // this same error.
    d_->complete(&t, e, bytes);
    return e;
  }

  // The event is reset before parking, so an earlier completion on the same record does not pass
  // for this one.
  void startPending(SimTransfer& t, PendingKind kind, std::uint8_t* buf, std::uint32_t size) {
    t.pending = true;
    t.done.reset();
    d_->pendings.push_back(Pending{&t, kind, buf, size, this});
  }

  std::shared_ptr<SimResponder::Impl> d_;
  bool open_ = false;
};

}  // namespace

// The default operation list is exactly the opcodes onCommand serves.
SimResponder::SimResponder(SimConfig config) : impl_(std::make_shared<Impl>(config)) {
  MtpDeviceInfo& d = impl_->deviceInfo;
  d.standardVersion = 100;
  d.vendorExtensionId = 6;
  d.vendorExtensionVersion = 100;
  d.vendorExtensionDesc = u"kelva.mtp: 1.0";
  d.operationsSupported = {0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007, 0x1008, 0x100B, 0x100C, 0x100D};
  d.eventsSupported = {0x4002, 0x4003};
  d.playbackFormats = {0x3000, 0x3009};
  d.manufacturer = u"Dorvane";
  d.model = u"Kelva K2";
  d.deviceVersion = u"1.0.3";
  d.serialNumber = u"0123456789ABCDEF";
}

// Parked reads of every connection fail as aborted; connections still holding Impl keep it alive.
SimResponder::~SimResponder() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->cancelPendings(nullptr, platform::kErrOperationAborted);
}

std::unique_ptr<platform::UsbConnection> SimResponder::createConnection(const std::u16string& path) {
  // An empty path opens nothing; any other path reaches the same simulated device.
  if (path.empty()) return nullptr;
  return std::make_unique<SimConnection>(impl_);
}

void SimResponder::setDeviceInfo(const MtpDeviceInfo& info) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->deviceInfo = info;
}

void SimResponder::addStorage(std::uint32_t id, const MtpStorageInfo& info) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->storages[id] = info;
}

// The object counts as complete at once, since received equals its size, and it takes a lasting
// handle.
std::uint32_t SimResponder::addObject(std::uint32_t storageId, const std::u16string& name,
                                      std::vector<std::uint8_t> data) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  SimObject o;
  o.handle = impl_->nextHandle++;
  o.info.storageId = storageId;
  o.info.objectFormat = 0x3000;
  o.info.compressedSize = static_cast<std::uint32_t>(data.size());
  o.info.fileName = name;
  o.received = data.size();
  o.data = std::move(data);
  impl_->objects[o.handle] = o;
  return o.handle;
}

std::vector<SimObject> SimResponder::objects() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<SimObject> out;
  for (auto& o : impl_->objects) out.push_back(o.second);
  return out;
}

// FNV-1a over 8 bytes of each value, low byte first: the handle, 1 or 0 for complete, then each
// name code unit. Handle order makes the stamp depend only on contents.
std::uint64_t SimResponder::contentsStamp() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::uint64_t stamp = 1469598103934665603ull;  // FNV-1a over handle, completeness and name
  auto mix = [&stamp](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      stamp ^= (v >> (8 * i)) & 0xFF;
      stamp *= 1099511628211ull;
    }
  };
  for (const auto& [handle, o] : impl_->objects) {
    mix(handle);
    // Complete means at least compressedSize bytes received.
    mix(o.received >= o.info.compressedSize ? 1 : 0);
    for (char16_t c : o.info.fileName) mix(c);
  }
  return stamp;
}

// A parked interrupt read receives the event at once.
void SimResponder::queueEvent(const MtpEvent& event) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->events.push_back(event);
  impl_->servePendings();
}

// Faults queue per opcode in the order injected.
void SimResponder::injectFault(std::uint16_t opcode, SimFault fault) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults[opcode].push_back(std::move(fault));
}

void SimResponder::setStatusOverride(std::uint16_t code, std::uint32_t replyLength) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->statusOverride = code;
  impl_->statusOverrideLength = replyLength;
}

// Takes effect with the next command or write.
void SimResponder::setHabits(const SimHabits& habits) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->config.habits = habits;
}

std::vector<MtpEvent> SimResponder::eventsSent() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->eventsSent;
}

// Habit names accepted by parseSimHabits, as a help text.
const char kSimHabitNames[] =
    "transfer-boundaries, no-device-status, reset-ignored, storage-zero-refused, late-handles, "
    "unprompted-events, cancel-response, deadlock[=OPCODE] (hex; default 100D, the end of SendObject)";

// Comma-separated habit names, with no spaces. Example: "late-handles,deadlock=100C" sets
// lateHandles and a deadlock on 0x100C.
bool parseSimHabits(const std::string& text, SimHabits* habits, std::string* error) {
  SimHabits h;
  std::size_t pos = 0;
  // Empty text gives the default habits and succeeds.
  while (pos <= text.size() && !text.empty()) {
    std::size_t comma = text.find(',', pos);
    std::string name = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    // Past the last name, pos goes one beyond the end, which ends the loop.
    pos = comma == std::string::npos ? text.size() + 1 : comma + 1;
    if (name == "transfer-boundaries") {
      h.transferBoundaries = true;
    } else if (name == "no-device-status") {
      h.noDeviceStatus = true;
    } else if (name == "reset-ignored") {
      h.resetIgnored = true;
    } else if (name == "storage-zero-refused") {
      h.storageZeroRefused = true;
    } else if (name == "late-handles") {
      h.lateHandles = true;
    } else if (name == "unprompted-events") {
      h.unpromptedEvents = true;
    } else if (name == "cancel-response") {
      h.cancelResponse = true;
    } else if (name == "deadlock") {
      h.deadlockOn = 0x100D;
    } else if (name.rfind("deadlock=", 0) == 0 && name.size() > 9 && name.size() <= 13 &&
               name.find_first_not_of("0123456789abcdefABCDEF", 9) == std::string::npos) {
      // Accepts 1 to 4 hex digits after "deadlock=".
      h.deadlockOn = static_cast<std::uint16_t>(std::stoul(name.substr(9), nullptr, 16));
    } else {
      // An empty name, from a trailing or doubled comma, is unknown too, and the habits are left
      // unchanged.
      if (error) *error = "unknown habit \"" + name + "\"";
      return false;
    }
  }
  *habits = h;
  return true;
}

// Parked reads fail at once. Later opens fail, and transfers fail as not connected.
void SimResponder::disconnect() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->connected = false;
  impl_->cancelPendings(nullptr, platform::kErrDeviceNotConnected);
}

// Each accessor returns a copy taken under the lock.
std::vector<SimCommand> SimResponder::commands() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->commands;
}
std::vector<std::uint32_t> SimResponder::bulkOutWrites() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->writes;
}
std::vector<std::uint32_t> SimResponder::bulkInReads() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->reads;
}
std::vector<std::uint8_t> SimResponder::lastDataOut() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->lastDataOut;
}
std::vector<std::uint8_t> SimResponder::classRequests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->classRequests;
}
std::vector<std::uint8_t> SimResponder::pipeResets() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->pipeResets;
}
int SimResponder::statusQueries() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->statusQueries;
}
bool SimResponder::sessionOpen() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->session != 0;
}
std::uint64_t SimResponder::bulkOutWriteCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->writeCount;
}

}  // namespace kelva::mtp::sim
