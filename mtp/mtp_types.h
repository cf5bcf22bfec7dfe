// Result codes, containers and byte helpers shared by the MTP transport and
// the MTP operation layer.
//
// Every operation of the initiator returns one of the small non-negative
// results below (0 = success); system error numbers are translated once, by
// MtpResultFromSysError.
#pragma once

#include <cstdint>

#include "platform/error.h"

namespace kelva::mtp {

enum MtpResult : int {
  kMtpOk = 0,
  kMtpAccessDenied = 1,      // also: the device is already open
  kMtpBadPipe = 2,           // also: a pipe is missing from the configuration
  kMtpCancelled = 3,
  kMtpTypeMismatch = 4,      // a container of another type than requested
  kMtpNotConnected = 5,
  kMtpInvalidData = 6,
  kMtpInvalidDatatype = 7,   // also: the device did not accept a cancel
  kMtpIoDevice = 8,
  kMtpIoPending = 9,
  kMtpNotReady = 10,         // also: the device is not open
  kMtpNotSupported = 11,
  kMtpBadHeader = 12,        // a header read returned other than 12 bytes
  kMtpResponseTooLong = 13,  // a response carried more than 1020 bytes of parameters
  kMtpDataTooLarge = 15,
  kMtpBadCommand = 16,
  kMtpNoData = 17,           // OK response where data was expected
  kMtpNoMemoryOrBuffer = 18,
  kMtpSizeNotReported = 19,
  kMtpCrc = 21,
  kMtpResponseNotOk = 23,
  kMtpInvalidArgument = 24,
  kMtpUnknownError = 25,
  kMtpOutOfMemory = 26,
  kMtpBadDeviceStatus = 27,
  kMtpShortWrite = 28,
  kMtpTimeout = 29,
  kMtpNotifyCleanup = 30,
  kMtpNotFound = 31,
  kMtpInvalidHandle = 32,
  kMtpNoMoreEvents = 33,
};

int MtpResultFromSysError(platform::SysError error);

// MTP response and status codes this layer looks at.
inline constexpr std::uint16_t kMtpResponseOk = 0x2001;
inline constexpr std::uint16_t kMtpResponseDeviceBusy = 0x2019;

inline constexpr std::uint16_t kContainerCommand = 1;
inline constexpr std::uint16_t kContainerData = 2;
inline constexpr std::uint16_t kContainerResponse = 3;
inline constexpr std::uint16_t kContainerEvent = 4;
inline constexpr std::uint32_t kContainerHeaderSize = 12;
inline constexpr std::uint32_t kMtpMaxParams = 5;
inline constexpr std::uint32_t kMtpMaxEventParams = 3;
// The data size of a data header whose length is 0xFFFFFFFF.
inline constexpr std::uint32_t kMtpSizeNotReportedMark = 0xFFFFFFFFu;

// A command or a response: code, transaction id and up to 5 parameters.
struct MtpContainer {
  std::uint16_t code = 0;
  std::uint32_t transactionId = 0;
  std::uint32_t params[kMtpMaxParams] = {};
  std::uint32_t paramCount = 0;

  // False (and nothing added) when 5 parameters are already there.
  bool addParam(std::uint32_t value) {
    if (paramCount >= kMtpMaxParams) return false;
    params[paramCount++] = value;
    return true;
  }
  void reset() { *this = MtpContainer{}; }
};
using MtpCommand = MtpContainer;
using MtpResponse = MtpContainer;

struct MtpEvent {
  std::uint16_t code = 0;
  std::uint32_t transactionId = 0;
  std::uint32_t params[kMtpMaxEventParams] = {};
  std::uint32_t paramCount = 0;
};

// Called on the transport's event thread for each event read.
using MtpEventCallback = void (*)(void* context, const MtpEvent& event);

inline std::uint16_t GetLe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t GetLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void PutLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace kelva::mtp
