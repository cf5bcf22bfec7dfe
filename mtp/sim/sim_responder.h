// A simulated MTP player at the USB level, behind the same connection seam as
// a real player (platform/usb_device.h).
//
// It reports its pipes, clears a stalled pipe when asked, answers the class
// requests on its control pipe (Get Device Status, Cancel, Device Reset),
// sends queued events on its interrupt pipe, takes commands and data from
// bulk-out transfers as a stream, and answers on bulk-in with packets of the
// configured size: a transfer that is a whole number of packets ends with a
// zero-length packet. It keeps a small
// object store (DeviceInfo, storages, objects that can be listed, sent and
// deleted) and records what the initiator sent, for the tests to check.
//
// Fault injection (SimFault) bends one answer per opcode: wrong container
// types, a response where data was expected, a replaced or truncated data
// phase, a lying length, odd response parameters, a stalled pipe, no answer
// (with the device busy or dead meanwhile), disconnection.
//
// Habits (SimHabits) are lasting behaviours that real responders have and
// that a lenient simulator would hide: see the struct. Each can be switched
// on from the tests and, by name, from the command-line tools.
//
// Thread-safe: the initiator's caller thread, its event thread and the test
// thread may all call in. Uses std::mutex: never linked into the programs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mtp/mtp_datasets.h"
#include "mtp/mtp_types.h"
#include "platform/usb_device.h"

namespace kelva::mtp::sim {

inline constexpr std::uint8_t kBulkInAddress = 0x81;
inline constexpr std::uint8_t kBulkOutAddress = 0x02;
inline constexpr std::uint8_t kInterruptAddress = 0x83;

// Largest bulk-out transfer a transfer-sensitive responder takes whole.
inline constexpr std::uint32_t kSimTransferLimit = 0x40000;

struct SimHabits {
  // Each bulk-out write is one USB transfer, and transfers matter: a
  // transfer longer than kSimTransferLimit is cut there (the rest is lost,
  // the write still reports every byte), a data phase that ends on a whole
  // packet waits for its zero-length packet, and bytes that follow the end of
  // a container within the same transfer are dropped.
  bool transferBoundaries = false;
  // Get Device Status answers without data.
  bool noDeviceStatus = false;
  // Device Reset is accepted and does nothing.
  bool resetIgnored = false;
  // SendObjectInfo refuses storage 0 (Invalid StorageID) and parent 0
  // (Invalid ParentObject); listing refuses storage 0xFFFFFFFF and 0.
  bool storageZeroRefused = false;
  // The handle answered to SendObjectInfo is provisional: when the object's
  // data starts to arrive, the object moves to its lasting handle and the
  // provisional one is refused from then on.
  bool lateHandles = false;
  // Two ObjectInfoChanged events on the interrupt pipe after each upload.
  bool unpromptedEvents = false;
  // A Cancel request is answered on bulk-in with a Transaction Cancelled
  // response carrying the cancelled transaction's id.
  bool cancelResponse = false;
  // The command with this opcode is never answered, nor is anything after it;
  // Get Device Status keeps answering OK and Cancel and Device Reset change
  // nothing. 0: no deadlock. For SendObject the data is taken first.
  std::uint16_t deadlockOn = 0;
};

// Parses a comma-separated list of habit names (see kSimHabitNames); an
// empty text gives no habits. False with *error set on an unknown name.
bool parseSimHabits(const std::string& text, SimHabits* habits, std::string* error);
// The habit names, for usage texts.
extern const char kSimHabitNames[];

struct SimConfig {
  std::uint32_t bulkInPacket = 512;
  std::uint32_t bulkOutPacket = 512;
  std::uint32_t interruptPacket = 64;  // 0: the device has no interrupt pipe
  // Send a data container's header as a packet of its own.
  bool splitDataHeader = false;
  // Keep the bytes of sent objects (off for the benchmark).
  bool keepObjectData = true;
  SimHabits habits;
};

struct SimFault {
  enum class Kind {
    ResponseCode,           // answer with `code` (data phase skipped)
    ResponseInsteadOfData,  // skip the data phase, answer OK
    ReplaceData,            // data payload is `bytes`
    DataLength,             // data header claims length `value`; the payload is sent as it is
    WrongDataType,          // the data container carries type `code` instead of 2
    ResponseParams,         // OK response carrying `params`
    ResponseParamBytes,     // OK response declaring `value` parameter bytes (zeros, sent)
    StallBulkIn,            // the answer's read fails with a stalled pipe until the pipe is reset
    StallBulkOut,           // after `value` bytes of this command's data phase, bulk-out stalls until reset
    NoAnswer,               // nothing on bulk-in; `value` status queries answer busy, then the answer comes;
                            // with `dead`, status queries fail instead
    Disconnect,             // the device goes away on this command
  };
  Kind kind = Kind::ResponseCode;
  std::uint16_t code = 0;
  std::uint32_t value = 0;
  bool dead = false;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> params;
  bool once = true;
};

struct SimObject {
  std::uint32_t handle = 0;
  MtpObjectInfo info;
  std::vector<std::uint8_t> data;
  std::uint64_t received = 0;
};

struct SimCommand {
  std::uint16_t code = 0;
  std::uint32_t transactionId = 0;
  std::vector<std::uint32_t> params;
};

class SimResponder : public platform::UsbDevices {
 public:
  explicit SimResponder(SimConfig config = {});
  ~SimResponder() override;

  std::unique_ptr<platform::UsbConnection> createConnection(const std::u16string& path) override;

  // ---- the device's contents ----
  void setDeviceInfo(const MtpDeviceInfo& info);
  void addStorage(std::uint32_t id, const MtpStorageInfo& info);
  std::uint32_t addObject(std::uint32_t storageId, const std::u16string& name, std::vector<std::uint8_t> data);
  std::vector<SimObject> objects() const;
  // Changes whenever an object appears, goes, or has received all its data
  // (cheap: no object data is copied).
  std::uint64_t contentsStamp() const;
  void queueEvent(const MtpEvent& event);
  void injectFault(std::uint16_t opcode, SimFault fault);
  // Status answered to Get Device Status when nothing else decides it.
  void setStatusOverride(std::uint16_t code, std::uint32_t replyLength = 4);
  void disconnect();
  // Switches habits from now on.
  void setHabits(const SimHabits& habits);

  // ---- what the initiator did ----
  std::vector<SimCommand> commands() const;
  std::vector<std::uint32_t> bulkOutWrites() const;  // size of each write call, 0 = zero-length packet
  std::vector<std::uint32_t> bulkInReads() const;    // size asked for by each bulk-in read
  std::vector<std::uint8_t> lastDataOut() const;     // payload of the last data phase (SendObject excluded)
  std::vector<std::uint8_t> classRequests() const;   // bRequest of each class request
  std::vector<std::uint8_t> pipeResets() const;       // endpoint address of each pipe reset
  std::vector<MtpEvent> eventsSent() const;          // events delivered on the interrupt pipe
  int statusQueries() const;
  bool sessionOpen() const;
  std::uint64_t bulkOutWriteCount() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelva::mtp::sim
