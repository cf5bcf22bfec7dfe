// A USB device served over a unix socket: how the posix backend reaches a
// player that is not on the bus (the player simulator's MTP responder,
// tools/kelva-sim) through the same connection seam as a real player, so that
// everything above platform/usb_device.h runs exactly as it does on a real one.
//
// The device node: <root>/usb/wpdusbN, a unix socket (folder mode 0700,
// socket 0600). When it exists, "\\.\wpdusbN" opens it instead of the N-th
// libusb device; when it is gone (unplugged), libusb decides again.
//
// The framing, both ways: a little-endian u32 length of the rest, then
//   u8 op, u32 tag, op-specific fields.
// Requests (host -> device): Open, Close, Pipes, ResetPipe (u8 endpoint),
// Control (u8 type, u8 request, u16 value, u16 index, u16 length, u32
// time-out in ms, then the out-data), Cancel, BulkOut (the data), BulkIn and
// InterruptIn (u32 size wanted), Quit (the device stops serving).
// The device answers every request except the three transfers with a Reply
// carrying the request's tag (u32 error, then data: the pipe facts or a
// control request's in-data); a transfer ends with a Done carrying its tag
// (u32 error, then the bytes received, or for bulk out the count as a u32).
// The answers to transfers that a Cancel ended come before its Reply.
//
// Every wait of the host side is bounded: a request gives up after its
// time-out, a send after 10 s; a lost connection ends every pending transfer
// with kErrDeviceNotConnected.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/usb_device.h"

namespace kelva::platform::posix {

namespace simusb {
enum Op : std::uint8_t {
  kOpen = 1,
  kClose = 2,
  kPipes = 3,
  kResetPipe = 4,
  kControl = 5,
  kCancel = 6,
  kBulkOut = 7,
  kBulkIn = 8,
  kInterruptIn = 9,
  kQuit = 10,
  kReply = 0x81,
  kDone = 0x82,
};
// Largest frame either side accepts (a bulk transfer plus its fields).
inline constexpr std::uint32_t kMaxFrame = 16u << 20;

struct Frame {
  std::uint8_t op = 0;
  std::uint32_t tag = 0;
  std::vector<std::uint8_t> body;  // the op-specific fields
};

void putU16(std::vector<std::uint8_t>& out, std::uint16_t v);
void putU32(std::vector<std::uint8_t>& out, std::uint32_t v);
std::uint16_t getU16(const std::uint8_t* p);
std::uint32_t getU32(const std::uint8_t* p);

// Writes one frame; false when the peer is gone or the send timed out.
bool writeFrame(int fd, const Frame& frame);
// Reads one frame; false at the end of the stream, on an error, on a read
// that stalls longer than the socket's receive time-out mid-frame, or on a
// frame longer than kMaxFrame.
bool readFrame(int fd, Frame* frame);
}  // namespace simusb

// <root>/usb/wpdusbN.
std::string simUsbSocketPath(const std::string& root, int index);
// The index N of a "\\.\wpdusbN" path, -1 for any other path.
int wpdUsbIndex(const std::u16string& path);
// True when `path` is a unix socket.
bool simUsbPresent(const std::string& path);

// A connected stream socket to `path`, -1 on failure. Paths longer than a
// socket address holds are reached through their folder's descriptor. Sends
// give up after 10 s.
int connectUnixSocket(const std::string& path);
// A listening socket at `path` with mode 0600 (its folder is made with mode
// 0700); -1 with *error set on failure. A stale socket file is replaced.
int listenUnixSocket(const std::string& path, std::string* error);

// A closed connection to the device served at `socketPath`.
std::unique_ptr<UsbConnection> createSimUsbConnection(const std::string& socketPath);

}  // namespace kelva::platform::posix
