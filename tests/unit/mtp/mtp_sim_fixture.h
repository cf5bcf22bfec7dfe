// A device object wired to a simulated player, on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include "mtp/mtp_device.h"
#include "mtp/sim/sim_responder.h"
#include "platform/fake/fake_platform.h"

namespace kelva::mtp::testing {

inline const std::u16string kDevicePath = u"\\\\.\\wpdusb0";

class MtpSimTest : public ::testing::Test {
 protected:
  explicit MtpSimTest(sim::SimConfig config = {}) : sim(config) {
    MtpStorageInfo storage;
    storage.storageType = 3;
    storage.filesystemType = 2;
    storage.accessCapability = 0;
    storage.maxCapacity = 4000000000ull;
    storage.freeSpaceInBytes = 1500000000ull;
    storage.freeSpaceInObjects = 0xFFFFFFFF;
    storage.storageDescription = u"Internal Storage";
    storage.volumeLabel = u"KELVA";
    sim.addStorage(0x00010001, storage);
  }

  void SetUp() override {
    MtpDevice* raw = nullptr;
    ASSERT_EQ(MtpDevice_Constructor(ports, &raw), kMtpOk);
    device.reset(raw);
  }

  // Open + session 1.
  void openWithSession() {
    ASSERT_EQ(device->Open(device.get(), kDevicePath, nullptr, nullptr), kMtpOk);
    std::uint16_t code = 0;
    ASSERT_EQ(device->OpenSession(device.get(), 1, &code), kMtpOk);
    ASSERT_EQ(code, kMtpResponseOk);
  }

  platform::fake::FakeClock clock;
  platform::fake::FakeSync sync;
  sim::SimResponder sim;
  MtpPorts ports{sim, sync, clock, 20};
  MtpDevicePtr device;
};

}  // namespace kelva::mtp::testing
