// Benchmark: sending a 64 MB object to the simulated player.
//
// Path 1: the MTP stack, MtpDevice_BeginSendObject / MtpDevice_WriteDataChunk
// (262 144-byte chunks) / MtpDevice_EndTransfer. Path 2: the same bytes
// written as whole packets straight to a connection of the simulated player.
// Prints both throughputs, their ratio and the number of connection writes of
// each. Run: build/native/tools/kelva-mtp/kelva-mtp-bench [megabytes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mtp/mtp_device.h"
#include "mtp/sim/sim_responder.h"
#include "platform/platform.h"

using namespace kelva;
using namespace kelva::mtp;

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t megabytes = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 64;
  const std::uint32_t total = megabytes * 1024u * 1024u;
  const std::uint32_t chunk = kOptimalTransferSize;
  auto backend = platform::createSystemPlatform();
  platform::Platform& plat = backend->platform();

  sim::SimConfig config;
  config.keepObjectData = true;  // the device stores every byte, as a player does
  sim::SimResponder sim(config);
  MtpStorageInfo storage;
  storage.maxCapacity = 1ull << 32;
  sim.addStorage(0x00010001, storage);
  std::vector<std::uint8_t> data(12 + static_cast<std::size_t>(total));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const std::uint8_t* payload = data.data() + 12;

  MtpPorts ports{sim, plat.sync, plat.clock};
  MtpDevice* raw = nullptr;
  if (MtpDevice_Constructor(ports, &raw) != kMtpOk) return 1;
  MtpDevicePtr device(raw);
  MtpDevice* d = device.get();
  std::uint16_t code = 0;
  if (d->Open(d, u"\\\\.\\wpdusb0", nullptr, nullptr) != kMtpOk || d->OpenSession(d, 1, &code) != kMtpOk) return 1;

  // ---- path 1: through the stack ----
  MtpObjectInfo info;
  info.fileName = u"bench.bin";
  info.compressedSize = total;
  std::uint32_t s = 0, p = 0, h = 0;
  if (d->SendObjectInfo(d, 0, 0, info, &s, &p, &h, &code) != kMtpOk) return 1;
  std::uint64_t writesBefore = sim.bulkOutWriteCount();
  auto t0 = std::chrono::steady_clock::now();
  int r = d->BeginSendObject(d, total);
  for (std::uint32_t pos = 0; r == kMtpOk && pos < total; pos += chunk) {
    r = d->WriteDataChunk(d, payload + pos, std::min(chunk, total - pos));
  }
  if (r == kMtpOk) r = d->EndTransfer(d, &code);
  auto t1 = std::chrono::steady_clock::now();
  if (r != kMtpOk) {
    std::fprintf(stderr, "send failed: %d\n", r);
    return 1;
  }
  std::uint64_t stackWrites = sim.bulkOutWriteCount() - writesBefore;
  // The command container is one of them.
  double stackSeconds = seconds(t1 - t0);
  d->Close(d);

  // ---- path 2: whole packets straight to the connection ----
  std::unique_ptr<platform::UsbConnection> conn = sim.createConnection(u"\\\\.\\wpdusb0");
  if (!conn || conn->open() != platform::kOk) return 1;
  std::unique_ptr<platform::Event> done = plat.sync.createEvent(true, false);
  std::unique_ptr<platform::UsbTransfer> transfer = done ? conn->createTransfer(*done) : nullptr;
  if (!transfer) return 1;
  // One transfer, waited for (10 s at most); `n` gets its byte count.
  auto transferred = [&](platform::SysError e, std::uint32_t* n) {
    *n = 0;
    if (e != platform::kOk && e != platform::kErrIoPending) return e;
    if (plat.sync.waitAny({done.get()}, 10000) != 0) conn->cancel();
    return conn->result(*transfer, n, true);
  };
  auto sendBulk = [&](const void* bytes, std::uint32_t size, std::uint32_t* n) {
    return transferred(conn->bulkOut(bytes, size, *transfer), n);
  };
  auto receiveBulk = [&](void* buffer, std::uint32_t size, std::uint32_t* n) {
    return transferred(conn->bulkIn(buffer, size, *transfer), n);
  };
  // The session of the stack's device was closed with it: open one by hand.
  std::uint8_t cmd[16];
  std::uint32_t n = 0;
  PutLe32(cmd, 16);
  PutLe16(cmd + 4, kContainerCommand);
  PutLe16(cmd + 6, kOpOpenSession);
  PutLe32(cmd + 8, 0);
  PutLe32(cmd + 12, 1);
  sendBulk(cmd, 16, &n);
  std::uint8_t reply[512];
  receiveBulk(reply, sizeof reply, &n);
  // A fresh ObjectInfo so that the data has a target.
  std::vector<std::uint8_t> dataset;
  MtpObjectInfo_WriteToBuffer(info, dataset);
  std::vector<std::uint8_t> infoPhase(12 + dataset.size());
  PutLe32(infoPhase.data(), static_cast<std::uint32_t>(infoPhase.size()));
  PutLe16(infoPhase.data() + 4, kContainerData);
  PutLe16(infoPhase.data() + 6, kOpSendObjectInfo);
  std::copy(dataset.begin(), dataset.end(), infoPhase.begin() + 12);
  PutLe32(cmd, 12);
  PutLe16(cmd + 6, kOpSendObjectInfo);
  PutLe32(cmd + 8, 1);
  sendBulk(cmd, 12, &n);
  sendBulk(infoPhase.data(), static_cast<std::uint32_t>(infoPhase.size()), &n);
  receiveBulk(reply, sizeof reply, &n);
  PutLe16(cmd + 6, kOpSendObject);
  PutLe32(cmd + 8, 2);
  sendBulk(cmd, 12, &n);

  PutLe32(data.data(), 12 + total);
  PutLe16(data.data() + 4, kContainerData);
  PutLe16(data.data() + 6, kOpSendObject);
  PutLe32(data.data() + 8, 2);
  writesBefore = sim.bulkOutWriteCount();
  auto t2 = std::chrono::steady_clock::now();
  const std::uint32_t all = 12 + total;
  for (std::uint32_t pos = 0; pos < all; pos += chunk) {
    std::uint32_t size = std::min(chunk, all - pos);
    if (sendBulk(data.data() + pos, size, &n) != platform::kOk) return 1;
  }
  if (all % 512 == 0) sendBulk(data.data(), 0, &n);
  auto t3 = std::chrono::steady_clock::now();
  std::uint64_t rawWrites = sim.bulkOutWriteCount() - writesBefore;
  double rawSeconds = seconds(t3 - t2);
  receiveBulk(reply, sizeof reply, &n);
  bool rawOk = n >= 8 && GetLe16(reply + 6) == kMtpResponseOk;

  auto mbps = [&](double secs) { return secs > 0 ? megabytes / secs : 0.0; };
  std::printf("object: %u MB in %u-byte chunks, 512-byte packets\n", megabytes, chunk);
  std::printf("stack (BeginSendObject/WriteDataChunk/EndTransfer): %8.1f MB/s, %llu connection writes\n",
              mbps(stackSeconds), static_cast<unsigned long long>(stackWrites));
  std::printf("whole packets straight to the connection:            %8.1f MB/s, %llu connection writes%s\n",
              mbps(rawSeconds), static_cast<unsigned long long>(rawWrites), rawOk ? "" : " (device refused)");
  std::printf("ratio stack/direct throughput: %.2f\n", rawSeconds > 0 ? rawSeconds / stackSeconds : 0.0);
  return rawOk ? 0 : 1;
}
