// The identity of the connected player and what detection found out about it.
//
// One DeviceState per updater process, owned by the program's context object
// and passed by reference to the detection units. The start-up thread fills
// it (clear(), then CheckDeviceInfo and its retries) before any other thread
// starts; afterwards every part only reads it.
#pragma once

#include <cstdint>
#include <string>

namespace kelva {

// Device mode: the result of CheckDeviceInfo, refined by the start-up
// sequence after the MTP permission check.
enum DeviceMode : int {
  kModeMsc = 0,             // mass-storage player, fully identified
  kModeMtpIdentified = 1,   // MTP player, before the permission check
  kModeMtpAllowed = 2,      // MTP player that may be updated in MTP mode
  kModeMtpNotAllowed = 3,   // MTP player whose identity is unreadable, or not allowed
  kModeUnknownModel = 4,    // a player of the family whose model is not in the table
  kModeNoPlayer = 5,        // no player, or it could not be identified
};

// MTP access path of an MTP player.
inline constexpr int kMtpPathRaw = 1;   // MTP over the still-image driver
inline constexpr int kMtpPathWmdm = 2;  // the media device manager

struct DeviceIdentity {
  std::string drive;     // "E:\" (or the simulator path); empty for MTP
  std::string type;      // model token after the model table, or the raw token
  std::string series;    // "P300" ... "MIRU", or "UNKNOWN"
  std::string version;   // firmware version as read, "1.00.03"
  std::string region;    // one character
  std::string serial;    // upper case, without "-"
  int controller = 0;    // first digit of the version
  std::string capacity;  // whole decimal gigabytes, as text
  std::uint64_t mtpFreeBytes = 0;
  int mtpAccessPath = 0;  // kMtpPath*, 0 until an MTP way succeeded
};

// Everything the detection parts keep for the life of the process.
struct DeviceState {
  DeviceIdentity identity;
  int deviceMode = kModeNoPlayer;
  // The product token ended in "R": the version file holds no region
  // character, and the region is "R".
  bool rVariant = false;
  // The "SIMULATORPATH" setting as last read by CheckSimulatorPath.
  std::string simulatorPath;

  // Empties every identity field (controller and MTP free bytes 0), as the
  // start-up sequence does before each detection.
  void clearIdentity() { identity = DeviceIdentity(); }
};

}  // namespace kelva
