// The simulated responder served on a unix socket and reached through the
// posix backend's own USB devices ("\\.\wpdusb0" under KELVA_ROOT), with the
// real clock and events: the initiator sends files through it with the
// responder's habits in force, and a device that stops serving ends what was
// pending instead of leaving it waiting.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "mtp/mtp_device.h"
#include "mtp/mtp_send.h"
#include "mtp/sim/sim_responder.h"
#include "platform/posix/posix_platform.h"
#include "platform/posix/sim_usb.h"
#include "platform/usb_device.h"
#include "tools/kelva-sim/responder_service.h"

namespace kelva {
namespace {

namespace fs = std::filesystem;

const std::u16string kPath = u"\\\\.\\wpdusb0";

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 7919u) >> 3);
  return v;
}

std::vector<std::uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ServedResponder {
 public:
  ServedResponder(const std::string& root, mtp::sim::SimConfig config)
      : root_(root), socket_(platform::posix::simUsbSocketPath(root, 0)), sim_(config) {
    mtp::MtpStorageInfo storage;
    storage.storageType = 3;
    storage.filesystemType = 2;
    storage.maxCapacity = 4000000000ull;
    storage.freeSpaceInBytes = 1500000000ull;
    storage.storageDescription = u"Internal Storage";
    sim_.addStorage(0x00010001, storage);
    thread_ = std::thread([this] { rc_ = sim::serveResponder(sim_, socket_, mirror(), &error_); });
    // Up to 20 s for the socket to answer.
    for (int i = 0; i < 400 && !listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~ServedResponder() { stop(); }

  bool listening() const {
    const int fd = platform::posix::connectUnixSocket(socket_);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
  bool stop() {
    if (!thread_.joinable()) return true;
    const bool answered = sim::stopResponder(socket_, 10000);
    thread_.join();
    return answered;
  }
  std::string mirror() const { return root_ + "/players/mtp"; }
  const std::string& socket() const { return socket_; }
  mtp::sim::SimResponder& sim() { return sim_; }
  int rc() const { return rc_; }

 private:
  std::string root_;
  std::string socket_;
  mtp::sim::SimResponder sim_;
  std::thread thread_;
  int rc_ = -1;
  std::string error_;
};

class MtpRoadTransportTest : public ::testing::Test {
 protected:
  MtpRoadTransportTest() {
    char tmpl[] = "/tmp/kelva-mtp-transport.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("KELVA_ROOT", root_.c_str(), 1);
    backend_ = platform::posix::createPosixPlatform({root_});
  }
  ~MtpRoadTransportTest() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  platform::Platform& p() { return backend_->platform(); }

  std::string root_;
  std::unique_ptr<platform::PlatformBackend> backend_;
};

struct HabitCase {
  const char* name;
  const char* habits;
};

TEST_F(MtpRoadTransportTest, FilesSentThroughTheSocketArriveWholeWithTheResponderHabitsInForce) {
  const HabitCase cases[] = {
      {"lenient", ""},
      {"transfers cut at their boundary", "transfer-boundaries"},
      {"storage 0 refused, late handles, unprompted events",
       "storage-zero-refused,late-handles,unprompted-events,transfer-boundaries"},
  };
  // Larger than a transfer the strict responder takes whole, and a whole
  // number of packets, so both the cap and the zero-length packet matter.
  const std::vector<std::uint8_t> content = pattern(3 * mtp::sim::kSimTransferLimit + 512 * 7);
  fs::create_directories(root_ + "/drive_c");
  {
    std::ofstream out(root_ + "/drive_c/fw.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  for (const HabitCase& c : cases) {
    SCOPED_TRACE(c.name);
    mtp::sim::SimConfig config;
    std::string error;
    ASSERT_TRUE(mtp::sim::parseSimHabits(c.habits, &config.habits, &error)) << error;
    ServedResponder served(root_, config);
    ASSERT_TRUE(served.listening());
    struct stat st {};
    ASSERT_EQ(::stat(served.socket().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::unique_ptr<platform::UsbDevices> usb = platform::createSystemUsbDevices();
    mtp::MtpPorts ports{*usb, p().sync, p().clock, 500};
    mtp::MtpDevice* raw = nullptr;
    ASSERT_EQ(mtp::MtpDevice_Constructor(ports, &raw), mtp::kMtpOk);
    mtp::MtpDevicePtr device(raw);
    ASSERT_EQ(device->Open(device.get(), kPath, nullptr, nullptr), mtp::kMtpOk);
    std::uint16_t code = 0;
    ASSERT_EQ(device->OpenSession(device.get(), 1, &code), mtp::kMtpOk);

    std::string trace;
    mtp::MtpSendContext ctx;
    ctx.device = device.get();
    ctx.fs = &p().fs;
    ctx.lastWriteTime = [](const std::string&, std::int64_t* t) {
      *t = 1700000000;
      return true;
    };
    ctx.trace = [&trace](const std::string& line) { trace += line; };
    EXPECT_EQ(mtp::SendFileMTP(ctx, "C:\\fw.bin"), 1) << trace;
    EXPECT_EQ(device->CloseSession(device.get(), &code), mtp::kMtpOk);
    device->Close(device.get());

    const std::vector<mtp::sim::SimObject> objects = served.sim().objects();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].info.fileName, u"fw.bin");
    EXPECT_TRUE(objects[0].data == content) << "received " << objects[0].data.size() << " of " << content.size();
    EXPECT_TRUE(readAll(served.mirror() + "/fw.bin") == content);

    EXPECT_TRUE(served.stop());
    EXPECT_EQ(served.rc(), 0);
    EXPECT_FALSE(fs::exists(served.socket())) << "the socket goes with the service";
  }
}

// A responder that deadlocks at the end of SendObject keeps answering its
// status queries OK over the socket while the initiator's read waits: the
// send fails (and is traced) instead of waiting for good.
TEST_F(MtpRoadTransportTest, ADeadlockedResponderBehindTheSocketFailsTheSendInsteadOfHanging) {
  fs::create_directories(root_ + "/drive_c");
  {
    std::ofstream out(root_ + "/drive_c/fw.bin", std::ios::binary);
    out << std::string(5000, 'd');
  }
  mtp::sim::SimConfig config;
  std::string error;
  ASSERT_TRUE(mtp::sim::parseSimHabits("deadlock", &config.habits, &error)) << error;
  ServedResponder served(root_, config);
  std::unique_ptr<platform::UsbDevices> usb = platform::createSystemUsbDevices();
  mtp::MtpPorts ports{*usb, p().sync, p().clock, 300};
  mtp::MtpDevice* raw = nullptr;
  ASSERT_EQ(mtp::MtpDevice_Constructor(ports, &raw), mtp::kMtpOk);
  mtp::MtpDevicePtr device(raw);
  ASSERT_EQ(device->Open(device.get(), kPath, nullptr, nullptr), mtp::kMtpOk);
  std::uint16_t code = 0;
  ASSERT_EQ(device->OpenSession(device.get(), 1, &code), mtp::kMtpOk);
  std::string trace;
  mtp::MtpSendContext ctx;
  ctx.device = device.get();
  ctx.fs = &p().fs;
  ctx.lastWriteTime = [](const std::string&, std::int64_t* t) {
    *t = 1700000000;
    return true;
  };
  ctx.trace = [&trace](const std::string& line) { trace += line; };
  EXPECT_EQ(mtp::SendFileMTP(ctx, "C:\\fw.bin"), 0);
  EXPECT_NE(trace.find("EndTransfer Failed"), std::string::npos) << trace;
  // The status was asked over the socket while the answer was awaited.
  EXPECT_GE(served.sim().statusQueries(), 1);
  device->Close(device.get());
}

TEST_F(MtpRoadTransportTest, APendingTransferEndsWhenTheDeviceStopsServing) {
  ServedResponder served(root_, {});
  ASSERT_TRUE(served.listening());
  std::unique_ptr<platform::UsbDevices> usb = platform::createSystemUsbDevices();
  std::unique_ptr<platform::UsbConnection> conn = usb->createConnection(kPath);
  ASSERT_EQ(conn->open(), platform::kOk);
  platform::UsbPipes pipes;
  ASSERT_EQ(conn->pipes(&pipes), platform::kOk);
  EXPECT_EQ(pipes.interruptAddress, mtp::sim::kInterruptAddress);
  EXPECT_EQ(pipes.bulkOutPacketSize, 512);

  std::unique_ptr<platform::Event> done = p().sync.createEvent(true, false);
  std::unique_ptr<platform::UsbTransfer> t = conn->createTransfer(*done);
  std::uint8_t buffer[64];
  ASSERT_EQ(conn->interruptIn(buffer, sizeof buffer, *t), platform::kErrIoPending);
  std::uint32_t bytes = 0;
  // Nothing has ended it yet: no event is queued on the player.
  EXPECT_EQ(done->wait(200), platform::WaitStatus::Timeout);
  EXPECT_EQ(conn->result(*t, &bytes, false), platform::kErrIoIncomplete);

  EXPECT_TRUE(served.stop());
  ASSERT_EQ(done->wait(30000), platform::WaitStatus::Signaled);
  EXPECT_EQ(conn->result(*t, &bytes, true), platform::kErrDeviceNotConnected);
  EXPECT_EQ(conn->pipes(&pipes), platform::kErrDeviceNotConnected);
  conn->close();
  // With the socket gone, a new open no longer reaches a simulated player.
  EXPECT_FALSE(platform::posix::simUsbPresent(served.socket()));
}

TEST_F(MtpRoadTransportTest, ControlRequestsAndCancelCrossTheSocket) {
  mtp::sim::SimConfig config;
  ServedResponder served(root_, config);
  std::unique_ptr<platform::UsbDevices> usb = platform::createSystemUsbDevices();
  std::unique_ptr<platform::UsbConnection> conn = usb->createConnection(kPath);
  ASSERT_EQ(conn->open(), platform::kOk);
  // Get Device Status: an in-request whose answer comes back as data.
  platform::UsbSetup status{0xA1, 0x67, 0, 0, 20};
  std::uint8_t data[20] = {};
  std::uint32_t n = 0;
  ASSERT_EQ(conn->control(status, data, &n, 5000), platform::kOk);
  ASSERT_GE(n, 4u);
  EXPECT_EQ(data[2] | data[3] << 8, 0x2001);
  // A request the device does not know stalls its control pipe.
  platform::UsbSetup unknown{0x21, 0x55, 0, 0, 0};
  EXPECT_EQ(conn->control(unknown, nullptr, &n, 5000), platform::kErrPipeStalled);
  // A pending read ended by cancel() reports "aborted" and its event is set.
  std::unique_ptr<platform::Event> done = p().sync.createEvent(true, false);
  std::unique_ptr<platform::UsbTransfer> t = conn->createTransfer(*done);
  std::uint8_t buffer[512];
  ASSERT_EQ(conn->bulkIn(buffer, sizeof buffer, *t), platform::kErrIoPending);
  EXPECT_EQ(done->wait(200), platform::WaitStatus::Timeout);
  EXPECT_EQ(conn->cancel(), platform::kOk);
  ASSERT_EQ(done->wait(30000), platform::WaitStatus::Signaled);
  std::uint32_t bytes = 0;
  EXPECT_EQ(conn->result(*t, &bytes, true), platform::kErrOperationAborted);
  EXPECT_EQ(served.sim().classRequests(), (std::vector<std::uint8_t>{0x67, 0x55}));
  EXPECT_EQ(conn->close(), platform::kOk);
}

}  // namespace
}  // namespace kelva
