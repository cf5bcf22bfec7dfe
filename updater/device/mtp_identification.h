// The hand-over from device detection to the MTP identification of a player
// found in MTP mode.
//
// DeviceDetection calls FindKelvaVersionRegionMTP once per detection run on
// the start-up thread; an implementation fills the MTP fields of the identity
// (type and series through FindDeviceSeries, version, region, controller,
// serial, capacity, MTP free bytes, MTP access path) and reports whether one
// of its ways succeeded.
#pragma once

#include "common/util/trace.h"
#include "updater/device/device_identity.h"

namespace kelva {

class MtpIdentification {
 public:
  virtual ~MtpIdentification() = default;
  virtual bool FindKelvaVersionRegionMTP(DeviceState& state) = 0;
};

// Used until the MTP initiator is part of the program: every MTP player is
// "not identified", which detection reports as device mode 3.
class MtpIdentificationUnavailable : public MtpIdentification {
 public:
  explicit MtpIdentificationUnavailable(platform::DebugOutput& debug) : trace_(debug) {}
  bool FindKelvaVersionRegionMTP(DeviceState&) override {
    trace_.debugTrace("%s--%s: MTP identification is not available in this build\n", "DriverUtility",
                      "FindKelvaVersionRegionMTP");
    return false;
  }

 private:
  Trace trace_;
};

}  // namespace kelva
