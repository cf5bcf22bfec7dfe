// Containers and responses as the device sends them: the input is the bulk-in
// stream of a scripted connection, cut into packets, read by the transport
// and the operation layer through a whole session (open, device info,
// storages, objects, a send, close).
//
// Input: byte 0 picks the bulk-in packet size (8 << (b % 7): 8..512); then
// packets, each a length byte (cut to the packet size) and that many bytes.
// When the stream runs out the device counts as unplugged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "mtp/mtp_device.h"
#include "platform/fake/fake_platform.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace kelva;
using platform::SysError;

class ScriptTransfer : public platform::UsbTransfer {
 public:
  explicit ScriptTransfer(platform::Event& e) : done(e) {}
  platform::Event& done;
  SysError result = 0;
  std::uint32_t bytes = 0;
  bool pending = false;
};

struct Script {
  std::uint32_t packetSize = 64;
  std::deque<std::vector<std::uint8_t>> packets;
};

class ScriptConnection final : public platform::UsbConnection {
 public:
  explicit ScriptConnection(Script& s) : s_(s) {}
  SysError open() override { return 0; }
  SysError close() override { return cancel(); }
  SysError pipes(platform::UsbPipes* p) override {
    *p = platform::UsbPipes{0x81, 0x02, 0x83, static_cast<std::uint16_t>(s_.packetSize), 64, 8};
    return 0;
  }
  SysError resetPipe(std::uint8_t) override { return 0; }
  SysError control(const platform::UsbSetup& setup, void* data, std::uint32_t* transferred,
                   std::uint32_t) override {
    *transferred = 0;
    if ((setup.requestType & 0x80) && setup.length >= 4) {
      auto* b = static_cast<std::uint8_t*>(data);
      b[0] = 4;  // status: OK
      b[1] = 0;
      b[2] = 0x01;
      b[3] = 0x20;
      *transferred = 4;
    }
    return 0;
  }
  std::unique_ptr<platform::UsbTransfer> createTransfer(platform::Event& done) override {
    return std::make_unique<ScriptTransfer>(done);
  }
  SysError bulkOut(const void*, std::uint32_t size, platform::UsbTransfer& t) override {
    return finish(static_cast<ScriptTransfer&>(t), 0, size);
  }
  SysError bulkIn(void* buffer, std::uint32_t size, platform::UsbTransfer& t) override {
    auto* b = static_cast<std::uint8_t*>(buffer);
    std::uint32_t n = 0;
    if (s_.packets.empty()) return finish(static_cast<ScriptTransfer&>(t), platform::kErrDeviceNotConnected, 0);
    while (!s_.packets.empty() && n < size && n + s_.packets.front().size() <= size) {
      auto p = std::move(s_.packets.front());
      s_.packets.pop_front();
      if (!p.empty()) std::memcpy(b + n, p.data(), p.size());
      n += static_cast<std::uint32_t>(p.size());
      if (p.size() < s_.packetSize) break;
    }
    return finish(static_cast<ScriptTransfer&>(t), 0, n);
  }
  SysError interruptIn(void*, std::uint32_t, platform::UsbTransfer& t) override {
    // The script sends no events: the wait stays until cancelled.
    auto& o = static_cast<ScriptTransfer&>(t);
    o.pending = true;
    o.done.reset();
    pending_.push_back(&o);
    return platform::kErrIoPending;
  }
  SysError result(platform::UsbTransfer& t, std::uint32_t* bytes, bool) override {
    auto& o = static_cast<ScriptTransfer&>(t);
    *bytes = o.bytes;
    return o.result;
  }
  SysError cancel() override {
    for (ScriptTransfer* o : pending_) finish(*o, platform::kErrOperationAborted, 0);
    pending_.clear();
    return 0;
  }

 private:
  static SysError finish(ScriptTransfer& o, SysError e, std::uint32_t bytes) {
    o.result = e;
    o.bytes = bytes;
    o.pending = false;
    o.done.set();
    return e;
  }
  Script& s_;
  std::vector<ScriptTransfer*> pending_;
};

class ScriptDevices final : public platform::UsbDevices {
 public:
  explicit ScriptDevices(Script& s) : s_(s) {}
  std::unique_ptr<platform::UsbConnection> createConnection(const std::u16string&) override {
    return std::make_unique<ScriptConnection>(s_);
  }

 private:
  Script& s_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelva::mtp;
  if (size < 1) return 0;
  Script script;
  script.packetSize = 8u << (data[0] % 7);
  for (std::size_t pos = 1; pos < size;) {
    std::size_t n = std::min<std::size_t>({data[pos], script.packetSize, size - pos - 1});
    script.packets.emplace_back(data + pos + 1, data + pos + 1 + n);
    pos += 1 + n;
  }
  ScriptDevices usb(script);
  platform::fake::FakeClock clock;
  platform::fake::FakeSync sync;
  MtpPorts ports{usb, sync, clock, 1};
  MtpDevice* raw = nullptr;
  if (MtpDevice_Constructor(ports, &raw) != kMtpOk) return 0;
  MtpDevicePtr device(raw);
  MtpDevice* d = device.get();
  if (d->Open(d, u"\\\\.\\wpdusb0", nullptr, nullptr) != kMtpOk) return 0;
  std::uint16_t code = 0;
  d->OpenSession(d, 1, &code);
  MtpDeviceInfo di;
  d->GetDeviceInfo(d, &di, &code);
  std::vector<std::uint32_t> ids;
  if (d->GetStorageIDs(d, &ids, &code) == kMtpOk) KELVA_FUZZ_CHECK(ids.size() * 4 <= size);
  MtpStorageInfo si;
  d->GetStorageInfo(d, ids.empty() ? 1 : ids[0], &si, &code);
  std::vector<std::uint32_t> handles;
  d->GetObjectHandles(d, 0xFFFFFFFF, 0, 0, &handles, &code);
  MtpObjectInfo oi;
  d->GetObjectInfo(d, handles.empty() ? 1 : handles[0], &oi, &code);
  MtpObjectInfo send;
  send.fileName = u"fw.bin";
  std::uint32_t a = 0, b = 0, c = 0;
  d->SendObjectInfo(d, 0, 0, send, &a, &b, &c, &code);
  if (d->BeginSendObject(d, 700) == kMtpOk) {
    std::uint8_t chunk[700] = {};
    d->WriteDataChunk(d, chunk, sizeof chunk);
    d->EndTransfer(d, &code);
  }
  MtpCommand cmd;
  MtpResponse rsp;
  d->NewCommand(d, 0x1006, &cmd);
  if (d->ExecuteCommand(d, &cmd, &rsp) != kMtpResponseTooLong) KELVA_FUZZ_CHECK(rsp.paramCount <= 5);
  d->Close(d);
  return 0;
}
