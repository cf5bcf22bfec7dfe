// How libusb's outcomes read as the system error numbers of the USB seam
// (platform/usb_device.h): a stalled endpoint is kErrPipeStalled, whether a
// transfer ended with a stall or a synchronous call reported a broken pipe.
// Include after <libusb.h>.
#pragma once

#include "platform/usb_device.h"

namespace kelva::platform::posix {

// The status of an ended asynchronous transfer.
inline SysError fromLibusbTransferStatus(int status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return kOk;
    case LIBUSB_TRANSFER_CANCELLED: return kErrOperationAborted;
    case LIBUSB_TRANSFER_NO_DEVICE: return kErrDeviceNotConnected;
    case LIBUSB_TRANSFER_TIMED_OUT: return kErrSemTimeout;
    case LIBUSB_TRANSFER_STALL: return kErrPipeStalled;
    default: return kErrGenFailure;
  }
}

// The result of a synchronous libusb call.
inline SysError fromLibusbError(int e) {
  switch (e) {
    case LIBUSB_SUCCESS: return kOk;
    case LIBUSB_ERROR_ACCESS: return kErrAccessDenied;
    case LIBUSB_ERROR_NO_DEVICE: return kErrDeviceNotConnected;
    case LIBUSB_ERROR_NOT_FOUND: return kErrFileNotFound;
    case LIBUSB_ERROR_BUSY: return kErrSharingViolation;
    case LIBUSB_ERROR_TIMEOUT: return kErrSemTimeout;
    case LIBUSB_ERROR_NO_MEM: return kErrNotEnoughMemory;
    case LIBUSB_ERROR_INVALID_PARAM: return kErrInvalidParameter;
    case LIBUSB_ERROR_NOT_SUPPORTED: return kErrNotSupported;
    case LIBUSB_ERROR_PIPE: return kErrPipeStalled;
    default: return kErrGenFailure;
  }
}

}  // namespace kelva::platform::posix
