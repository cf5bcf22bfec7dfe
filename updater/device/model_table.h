// The model table: which product tokens belong to which series.
//
// Shared by the mass-storage detection (on the token cut from the device
// instance path) and the MTP identification (on the model string the player
// reports).
#pragma once

#include <string>

#include "updater/device/device_identity.h"

namespace kelva {

inline constexpr char kSeriesUnknown[] = "UNKNOWN";

// The first table token found in `identity.type` (substring search, case
// sensitive, in table order) replaces the type and sets the series; without
// one the type stays as it is and the series becomes "UNKNOWN".
void FindDeviceSeries(DeviceIdentity& identity);

}  // namespace kelva
