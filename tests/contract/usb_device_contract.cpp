// The system backend's USB connection and thread seams (platform/usb_device.h,
// platform/thread.h). No player is plugged into the machines that run this,
// so the USB part checks how an absent device is reported; the simulated
// player (tests/unit/mtp) covers the protocol behind the same interface.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/error.h"
#include "platform/thread.h"
#include "platform/usb_device.h"

namespace kelva::platform {
namespace {

TEST(UsbDeviceContract, AnAbsentDeviceFailsToOpenAndRefusesRequests) {
  std::unique_ptr<UsbDevices> usb = createSystemUsbDevices();
  ASSERT_NE(usb, nullptr);
  EXPECT_EQ(usb->createConnection(u""), nullptr);
  std::unique_ptr<UsbConnection> conn = usb->createConnection(u"\\\\.\\wpdusb99");
  ASSERT_NE(conn, nullptr);
  EXPECT_NE(conn->open(), kOk);
  UsbPipes pipes;
  EXPECT_NE(conn->pipes(&pipes), kOk);
  std::uint8_t buf[36] = {};
  std::uint32_t n = 1234;
  UsbSetup status;
  status.requestType = 0xA1;
  status.request = 0x67;
  status.length = sizeof buf;
  EXPECT_NE(conn->control(status, buf, &n, 1000), kOk);
  EXPECT_EQ(n, 0u);
  EXPECT_NE(conn->resetPipe(0x81), kOk);
  EXPECT_NE(conn->close(), kOk);  // never opened
}

TEST(ThreadContract, StartRunsTheBodyAndJoinWaitsForIt) {
  std::atomic<int> ran{0};
  std::unique_ptr<Thread> t = startThread([&ran] { ran = 42; });
  ASSERT_NE(t, nullptr);
  t->join();
  EXPECT_EQ(ran, 42);
  t->join();  // a second join returns at once

  // Destroying an unjoined thread joins it.
  {
    std::unique_ptr<Thread> u = startThread([&ran] { ++ran; });
    ASSERT_NE(u, nullptr);
  }
  EXPECT_EQ(ran, 43);
}

}  // namespace
}  // namespace kelva::platform
