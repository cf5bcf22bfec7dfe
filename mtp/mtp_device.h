// The MTP operation layer: a device object whose operations each run one MTP
// transaction (or the start and end of a long data transfer) over the USB
// transport (mtp/trans_usb.h).
//
// The object is a table of 64 operations followed by its private state; the
// caller makes it with MtpDevice_Constructor, calls every operation through
// the table (`dev->OpenSession(dev, 1, &code)`), and frees it with
// MtpDevice_Destructor. Calling order: Open, OpenSession, operations,
// CloseSession, Close. A send is SendObjectInfo, BeginSendObject,
// WriteDataChunk as often as needed, EndTransfer.
//
// Results: those of the transport, plus 10 device not open, 15 data larger
// than allowed, 17 OK response where data was expected, 19 data size not
// reported, 23 response other than OK, 24 invalid argument, 26 out of memory.
// Operations that run a transaction hand back the MTP response code through
// `responseCode` (left untouched when no response was read). Operations the
// system never calls answer 11 (not supported).
//
// One caller thread at a time; events go to the callback given at Open, on the
// transport's event thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mtp/mtp_datasets.h"
#include "mtp/mtp_types.h"
#include "mtp/trans_usb.h"

namespace kelva::mtp {

struct MtpDevice;
struct MtpDeviceState;

// Signature of the table's operations that this system never calls.
using MtpUnsupportedOp = int (*)(MtpDevice* self, const MtpCommand* arguments, std::uint16_t* responseCode);

// Opcodes this layer sends.
inline constexpr std::uint16_t kOpGetDeviceInfo = 0x1001;
inline constexpr std::uint16_t kOpOpenSession = 0x1002;
inline constexpr std::uint16_t kOpCloseSession = 0x1003;
inline constexpr std::uint16_t kOpGetStorageIds = 0x1004;
inline constexpr std::uint16_t kOpGetStorageInfo = 0x1005;
inline constexpr std::uint16_t kOpGetNumObjects = 0x1006;
inline constexpr std::uint16_t kOpGetObjectHandles = 0x1007;
inline constexpr std::uint16_t kOpGetObjectInfo = 0x1008;
inline constexpr std::uint16_t kOpDeleteObject = 0x100B;
inline constexpr std::uint16_t kOpSendObjectInfo = 0x100C;
inline constexpr std::uint16_t kOpSendObject = 0x100D;

// Maximum data phase of the "Get" operations.
inline constexpr std::uint32_t kMtpMaxReadSize = 0x6400000;
inline constexpr std::uint32_t kMtpInitialBufferSize = 8192;

struct MtpDevice {
  int (*Open)(MtpDevice* self, const std::u16string& devicePath, MtpEventCallback callback, void* context);
  int (*Close)(MtpDevice* self);
  int (*GetDeviceInfo)(MtpDevice* self, MtpDeviceInfo* info, std::uint16_t* responseCode);
  int (*OpenSession)(MtpDevice* self, std::uint32_t sessionId, std::uint16_t* responseCode);
  int (*CloseSession)(MtpDevice* self, std::uint16_t* responseCode);
  int (*GetStorageIDs)(MtpDevice* self, std::vector<std::uint32_t>* ids, std::uint16_t* responseCode);
  int (*GetStorageInfo)(MtpDevice* self, std::uint32_t storageId, MtpStorageInfo* info, std::uint16_t* responseCode);
  int (*GetNumObjects)(MtpDevice* self, std::uint32_t storageId, std::uint32_t format, std::uint32_t parent,
                       std::uint32_t* count, std::uint16_t* responseCode);
  int (*GetObjectHandles)(MtpDevice* self, std::uint32_t storageId, std::uint32_t format, std::uint32_t parent,
                          std::vector<std::uint32_t>* handles, std::uint16_t* responseCode);
  int (*GetObjectInfo)(MtpDevice* self, std::uint32_t handle, MtpObjectInfo* info, std::uint16_t* responseCode);
  MtpUnsupportedOp GetThumb;
  int (*DeleteObject)(MtpDevice* self, std::uint32_t handle, std::uint32_t format, std::uint16_t* responseCode);
  int (*SendObjectInfo)(MtpDevice* self, std::uint32_t storageId, std::uint32_t parent, const MtpObjectInfo& info,
                        std::uint32_t* newStorageId, std::uint32_t* newParent, std::uint32_t* newHandle,
                        std::uint16_t* responseCode);
  MtpUnsupportedOp InitiateCapture;
  MtpUnsupportedOp FormatStore;
  MtpUnsupportedOp ResetDevice;
  MtpUnsupportedOp SelfTest;
  MtpUnsupportedOp SetObjectProtection;
  MtpUnsupportedOp PowerDown;
  MtpUnsupportedOp GetDevicePropDesc;
  MtpUnsupportedOp GetDevicePropValue;
  MtpUnsupportedOp SetDevicePropValue;
  MtpUnsupportedOp ResetDevicePropValue;
  MtpUnsupportedOp TerminateCapture;
  MtpUnsupportedOp MoveObject;
  MtpUnsupportedOp CopyObject;
  MtpUnsupportedOp GetPartialObject;
  MtpUnsupportedOp InitiateOpenCapture;
  MtpUnsupportedOp BeginGetObject;
  int (*BeginSendObject)(MtpDevice* self, std::uint32_t size);
  int (*ReadDataChunk)(MtpDevice* self, void* buffer, std::uint32_t size, std::uint32_t* got);
  int (*WriteDataChunk)(MtpDevice* self, const void* buffer, std::uint32_t size);
  int (*CancelTransfer)(MtpDevice* self);
  int (*AbortIO)(MtpDevice* self);
  int (*EndTransferEx)(MtpDevice* self, MtpResponse* response);
  int (*EndTransfer)(MtpDevice* self, std::uint16_t* responseCode);
  // Runs a transaction without data phase; the response goes to `response`.
  int (*ExecuteCommand)(MtpDevice* self, MtpCommand* command, MtpResponse* response);
  MtpUnsupportedOp ExecuteCommandSendData;
  MtpUnsupportedOp ExecuteCommandGetData;
  MtpUnsupportedOp GetObjectReferences;
  MtpUnsupportedOp SetObjectReferences;
  MtpUnsupportedOp GetObjectPropDesc;
  MtpUnsupportedOp GetObjectPropertiesSupported;
  MtpUnsupportedOp GetObjectPropValue;
  MtpUnsupportedOp SetObjectPropValue;
  MtpUnsupportedOp ResetObjectPropValue;
  MtpUnsupportedOp GetObjectPropList;
  MtpUnsupportedOp BeginGetObjectPropListByFormat;
  MtpUnsupportedOp SetObjectPropList;
  MtpUnsupportedOp UpdateDeviceFirmware;
  MtpUnsupportedOp GetInterdependentPropDesc;
  MtpUnsupportedOp SendObjectPropList;
  int (*NewCommand)(MtpDevice* self, std::uint16_t opcode, MtpCommand* command);
  int (*NewObjectInfo)(MtpDevice* self, std::unique_ptr<MtpObjectInfo>* info);
  int (*GetLastTransactionId)(MtpDevice* self, std::uint32_t* id);
  int (*IsDeviceOpen)(MtpDevice* self, bool* open);
  int (*IsSessionOpen)(MtpDevice* self, bool* open);
  int (*ClearErrorConditions)(MtpDevice* self, std::uint16_t* responseCode);
  int (*SetTimeoutMode)(MtpDevice* self, std::uint32_t readBase, std::uint32_t readSpeed, std::uint32_t writeBase,
                        std::uint32_t writeSpeed);
  int (*OnDeviceReset)(MtpDevice* self);
  int (*GetOptimalTransferSize)(MtpDevice* self, std::uint32_t* readSize, std::uint32_t* writeSize);
  int (*SetupHackInfo)(MtpDevice* self, const std::u16string& manufacturer, const std::u16string& model,
                       const std::u16string& version);
  int (*GetHackModel)(MtpDevice* self, int* model);
  int (*GetHackVersion)(MtpDevice* self, int* version);

  MtpDeviceState* state;
};

// 0, or 26 when memory runs out (nothing made then).
int MtpDevice_Constructor(const MtpPorts& ports, MtpDevice** device);
// Closes the device when still open and frees it.
void MtpDevice_Destructor(MtpDevice* device);

struct MtpDeviceDeleter {
  void operator()(MtpDevice* d) const { MtpDevice_Destructor(d); }
};
using MtpDevicePtr = std::unique_ptr<MtpDevice, MtpDeviceDeleter>;

// The transport of an open device, for the benchmark and the tests that count
// connection writes; nullptr while closed.
TransUsb* MtpDevice_Transport(MtpDevice* device);
// Sets the next transaction id of the open session (tests of the wrap).
void MtpDevice_SetNextTransactionId(MtpDevice* device, std::uint32_t id);

}  // namespace kelva::mtp
