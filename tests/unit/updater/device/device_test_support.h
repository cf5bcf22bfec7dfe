// Shared set-up of the device detection tests: a fake machine with the
// enumeration keys, drives and device interfaces of a plugged-in player.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/settings/settings_store.h"
#include "platform/fake/fake_platform.h"
#include "updater/device/device_detection.h"
#include "updater/device/device_identity.h"
#include "updater/device/msc_identification.h"

namespace kelva::testing_device {

inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KELVA_TEST_DATA_DIR) + "/device/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  EXPECT_TRUE(in.good() || in.eof()) << name;
  return s.str();
}

class DeviceFixture : public ::testing::Test {
 protected:
  DeviceFixture()
      : settings(fake.registry, fake.debug),
        msc(fake.platform(), settings, state),
        mtpSeam(fake.debug),
        detection(fake.platform(), settings, state, msc, mtpSeam, "4B45") {}

  void putEnum(const char* keyPath, const std::vector<std::string>& values) {
    std::unique_ptr<platform::RegistryKey> key;
    bool created = false;
    ASSERT_EQ(fake.registry.createKey(platform::RegRoot::LocalMachine, keyPath, &key, &created), platform::kOk);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::string& v = values[i];
      ASSERT_EQ(key->setValue(std::to_string(i), platform::kRegSz, v.c_str(), v.size() + 1), platform::kOk);
    }
    const std::uint32_t count = static_cast<std::uint32_t>(values.size());
    ASSERT_EQ(key->setValue("Count", platform::kRegDword, &count, 4), platform::kOk);
  }

  void putRaw(const char* keyPath, const std::string& name, std::uint32_t type, const std::string& bytes) {
    std::unique_ptr<platform::RegistryKey> key;
    bool created = false;
    ASSERT_EQ(fake.registry.createKey(platform::RegRoot::LocalMachine, keyPath, &key, &created), platform::kOk);
    ASSERT_EQ(key->setValue(name, type, bytes.data(), bytes.size()), platform::kOk);
  }

  // A mass-storage player's disk and volume interfaces, its removable drive
  // `letter` and volume name, as Windows shows them.
  void plugDevice(const std::string& instanceId, char letter, std::uint32_t node = 10) {
    const std::string volumeName = "\\\\?\\Volume{" + std::to_string(node) + "}\\";
    fake.devices.disks.push_back({"\\\\?\\usbstor#disk&ven_dorvane&prod_kelva_p520&rev_1.00#" + instanceId +
                                      "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
                                  node, ""});
    fake.devices.children[node] = node + 1;
    const std::string volumePath = "\\\\?\\storage#volume#" + std::to_string(node + 1);
    fake.devices.volumes.push_back({volumePath, node + 1, ""});
    fake.devices.volumeNames[volumePath + "\\"] = volumeName;
    fake.devices.volumeNames[std::string(1, letter) + ":\\"] = volumeName;
    fake.devices.addDrive(letter, platform::kDriveRemovable);
  }

  platform::fake::FakePlatform fake;
  SettingsStore settings;
  DeviceState state;
  MscIdentification msc;
  MtpIdentificationUnavailable mtpSeam;
  DeviceDetection detection;
};

}  // namespace kelva::testing_device
