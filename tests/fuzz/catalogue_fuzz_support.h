// Shared bits of the catalogue and device-configuration fuzz targets: a
// platform whose trace goes nowhere, and a network that answers from the
// input's own bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/fake/fake_platform.h"
#include "tests/fuzz/fuzz_support.h"
#include "updater/catalogue/net_access.h"

namespace kelva::fuzz {

// Sleeps return at once and leave no record (the fake clock keeps every
// sleep, which adds up over millions of inputs).
class InstantClock : public platform::Clock {
 public:
  std::uint32_t tickCount() override { return 0; }
  std::int64_t unixTime() override { return 1800000000; }
  platform::LocalTime localTime() override { return {}; }
  void sleepMs(std::uint32_t) override {}
};

// One fake system for the whole run (made once: the fakes are not cheap),
// with a trace that swallows its lines.
struct FuzzPlatform {
  platform::fake::FakePlatform fakes;
  NullOutput null;
  InstantClock clock;
  platform::Platform platform{clock, fakes.codePage, null,           fakes.env,     fakes.fs,
                              fakes.registry, fakes.resources, fakes.shell, fakes.sync,   fakes.devices,
                              fakes.os,     fakes.http,      fakes.processes, fakes.sharedMemory,
                              fakes.windows, fakes.tasks, fakes.signatures};
};

// URLs of even length answer, odd ones do not; every download gives `body`
// (as the file, or as text), within the ceiling it is asked with.
class EchoNet : public NetAccess {
 public:
  EchoNet(platform::fake::FakeFileSystem& fs, std::string body) : fs_(fs), body_(std::move(body)) {}
  std::string downloadUrlToString(std::string_view url, std::size_t maxBytes) override {
    if (url.size() % 2 != 0 || body_.size() > maxBytes) return std::string();
    return body_;
  }
  bool downloadUrlToFile(std::string_view url, std::string_view path, std::uint64_t maxBytes) override {
    if (url.size() % 2 != 0 || body_.empty() || body_.size() > maxBytes) {
      fs_.deleteFile(path);
      return false;
    }
    fs_.addFile(path, body_);
    return true;
  }
  bool checkUrlAvailable(std::string_view url) override { return url.size() % 2 == 0; }

 private:
  platform::fake::FakeFileSystem& fs_;
  std::string body_;
};

}  // namespace kelva::fuzz
