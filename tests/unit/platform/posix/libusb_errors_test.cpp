// libusb's outcomes as the USB seam's system errors: a stall is the seam's
// kErrPipeStalled (23), which the MTP transport's recovery recognises.
#if __has_include(<libusb-1.0/libusb.h>)

#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include "platform/posix/libusb_errors.h"

namespace kelva::platform::posix {
namespace {

TEST(LibusbErrors, StallIsThePipeStalledCodeTheSeamDocuments) {
  EXPECT_EQ(kErrPipeStalled, 23u);
  struct Case {
    int value;
    bool transferStatus;
    SysError error;
  };
  const Case cases[] = {
      {LIBUSB_TRANSFER_STALL, true, kErrPipeStalled},
      {LIBUSB_ERROR_PIPE, false, kErrPipeStalled},
      {LIBUSB_TRANSFER_COMPLETED, true, kOk},
      {LIBUSB_TRANSFER_CANCELLED, true, kErrOperationAborted},
      {LIBUSB_TRANSFER_NO_DEVICE, true, kErrDeviceNotConnected},
      {LIBUSB_TRANSFER_TIMED_OUT, true, kErrSemTimeout},
      {LIBUSB_TRANSFER_ERROR, true, kErrGenFailure},
      {LIBUSB_TRANSFER_OVERFLOW, true, kErrGenFailure},
      {LIBUSB_ERROR_NO_DEVICE, false, kErrDeviceNotConnected},
      {LIBUSB_ERROR_TIMEOUT, false, kErrSemTimeout},
      {LIBUSB_ERROR_IO, false, kErrGenFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << (c.transferStatus ? " (transfer)" : " (call)"));
    EXPECT_EQ(c.transferStatus ? fromLibusbTransferStatus(c.value) : fromLibusbError(c.value), c.error);
  }
}

}  // namespace
}  // namespace kelva::platform::posix

#endif
