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

struct SimConfig {
  std::uint32_t bulkInPacket = 512;
  std::uint32_t bulkOutPacket = 512;
  std::uint32_t interruptPacket = 64;  // 0: the device has no interrupt pipe
  // Send a data container's header as a packet of its own.
  bool splitDataHeader = false;
  // Keep the bytes of sent objects (off for the benchmark).
  bool keepObjectData = true;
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
  void queueEvent(const MtpEvent& event);
  void injectFault(std::uint16_t opcode, SimFault fault);
  // Status answered to Get Device Status when nothing else decides it.
  void setStatusOverride(std::uint16_t code, std::uint32_t replyLength = 4);
  void disconnect();

  // ---- what the initiator did ----
  std::vector<SimCommand> commands() const;
  std::vector<std::uint32_t> bulkOutWrites() const;  // size of each write call, 0 = zero-length packet
  std::vector<std::uint8_t> lastDataOut() const;     // payload of the last data phase (SendObject excluded)
  std::vector<std::uint8_t> classRequests() const;   // bRequest of each class request
  std::vector<std::uint8_t> pipeResets() const;       // endpoint address of each pipe reset
  int statusQueries() const;
  bool sessionOpen() const;
  std::uint64_t bulkOutWriteCount() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelva::mtp::sim
