// USB device I/O on Linux: the still-image driver's requests mapped onto a
// real MTP player through libusb-1.0.
//
// Device paths: "\\.\wpdusbN" names the N-th USB device (0 = the first) that
// has an MTP-style interface (a bulk-in, a bulk-out and an interrupt-in
// endpoint, and class 6 or an interface string containing "MTP"); the same
// path opened twice shares one claimed interface.
//
// Requests: the pipe configuration comes from the interface's endpoint
// descriptors; a pipe reset clears the endpoint's halt; class requests go to
// the control pipe addressed to the interface; the interrupt wait, bulk reads
// and bulk writes are asynchronous transfers completed by one libusb event
// thread per device, which sets the overlapped record's event. Time-outs are
// the caller's business (driver time-outs 0 = none), as with the driver.
#include "platform/usb_device.h"

#if defined(KELVA_HAVE_LIBUSB)

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kelva::platform {
namespace {

SysError fromLibusbStatus(int status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return kOk;
    case LIBUSB_TRANSFER_CANCELLED: return kErrOperationAborted;
    case LIBUSB_TRANSFER_NO_DEVICE: return kErrDeviceNotConnected;
    case LIBUSB_TRANSFER_TIMED_OUT: return kErrSemTimeout;
    case LIBUSB_TRANSFER_STALL: return kErrGenFailure;
    default: return kErrGenFailure;
  }
}

SysError fromLibusbError(int e) {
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
    default: return kErrGenFailure;
  }
}

struct Endpoints {
  int interface = -1;
  std::uint8_t bulkIn = 0, bulkOut = 0, interrupt = 0;
  std::uint16_t bulkInSize = 0, bulkOutSize = 0, interruptSize = 0;
};

// One opened and claimed device, shared by the connections on its path.
class LibusbDevice {
 public:
  ~LibusbDevice() {
    stop_ = true;
    if (handle_) {
      libusb_release_interface(handle_, ep_.interface);
      libusb_close(handle_);  // wakes the event thread
    }
    if (events_.joinable()) events_.join();
    if (ctx_) libusb_exit(ctx_);
  }

  SysError open(int index) {
    if (libusb_init(&ctx_) != 0) return kErrGenFailure;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx_, &list);
    if (n < 0) return fromLibusbError(static_cast<int>(n));
    SysError result = kErrFileNotFound;
    int seen = 0;
    for (ssize_t i = 0; i < n; ++i) {
      Endpoints ep;
      if (!findMtpInterface(list[i], &ep)) continue;
      if (seen++ != index) continue;
      int e = libusb_open(list[i], &handle_);
      if (e != 0) {
        result = fromLibusbError(e);
        break;
      }
      libusb_set_auto_detach_kernel_driver(handle_, 1);
      e = libusb_claim_interface(handle_, ep.interface);
      if (e != 0) {
        libusb_close(handle_);
        handle_ = nullptr;
        result = fromLibusbError(e);
        break;
      }
      ep_ = ep;
      result = kOk;
      break;
    }
    libusb_free_device_list(list, 1);
    if (result == kOk) events_ = std::thread([this] { eventLoop(); });
    return result;
  }

  libusb_device_handle* handle() const { return handle_; }
  const Endpoints& endpoints() const { return ep_; }

 private:
  bool findMtpInterface(libusb_device* dev, Endpoints* out) {
    libusb_config_descriptor* cfg = nullptr;
    if (libusb_get_active_config_descriptor(dev, &cfg) != 0) return false;
    bool found = false;
    for (int i = 0; i < cfg->bNumInterfaces && !found; ++i) {
      for (int a = 0; a < cfg->interface[i].num_altsetting && !found; ++a) {
        const libusb_interface_descriptor& d = cfg->interface[i].altsetting[a];
        Endpoints ep;
        ep.interface = d.bInterfaceNumber;
        for (int e = 0; e < d.bNumEndpoints; ++e) {
          const libusb_endpoint_descriptor& x = d.endpoint[e];
          int type = x.bmAttributes & 3;
          if (type == LIBUSB_TRANSFER_TYPE_BULK && (x.bEndpointAddress & 0x80)) {
            ep.bulkIn = x.bEndpointAddress;
            ep.bulkInSize = x.wMaxPacketSize;
          } else if (type == LIBUSB_TRANSFER_TYPE_BULK) {
            ep.bulkOut = x.bEndpointAddress;
            ep.bulkOutSize = x.wMaxPacketSize;
          } else if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && (x.bEndpointAddress & 0x80)) {
            ep.interrupt = x.bEndpointAddress;
            ep.interruptSize = x.wMaxPacketSize;
          }
        }
        bool pipes = ep.bulkIn && ep.bulkOut && ep.interrupt;
        bool mtpClass = d.bInterfaceClass == 6 && d.bInterfaceSubClass == 1;
        if (pipes && (mtpClass || interfaceNamedMtp(dev, d.iInterface))) {
          *out = ep;
          found = true;
        }
      }
    }
    libusb_free_config_descriptor(cfg);
    return found;
  }

  static bool interfaceNamedMtp(libusb_device* dev, std::uint8_t stringIndex) {
    if (stringIndex == 0) return false;
    libusb_device_handle* h = nullptr;
    if (libusb_open(dev, &h) != 0) return false;
    unsigned char text[256] = {};
    int n = libusb_get_string_descriptor_ascii(h, stringIndex, text, sizeof text - 1);
    libusb_close(h);
    return n > 0 && std::strstr(reinterpret_cast<char*>(text), "MTP") != nullptr;
  }

  void eventLoop() {
    while (!stop_) {
      timeval tv{0, 200000};
      libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
    }
  }

  libusb_context* ctx_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
  Endpoints ep_;
  std::atomic<bool> stop_{false};
  std::thread events_;
};

class LibusbOverlapped : public UsbOverlapped {
 public:
  explicit LibusbOverlapped(Event& e) : done(e) {}
  ~LibusbOverlapped() override {
    std::unique_lock<std::mutex> lock(mu);
    if (transfer && pending) {
      libusb_cancel_transfer(transfer);
      cv.wait(lock, [this] { return !pending; });
    }
    if (transfer) libusb_free_transfer(transfer);
  }
  Event& done;
  std::mutex mu;
  std::condition_variable cv;
  libusb_transfer* transfer = nullptr;
  bool pending = false;
  SysError result = kOk;
  std::uint32_t bytes = 0;
};

void LIBUSB_CALL onTransferDone(libusb_transfer* t) {
  auto* ov = static_cast<LibusbOverlapped*>(t->user_data);
  {
    std::lock_guard<std::mutex> lock(ov->mu);
    ov->result = fromLibusbStatus(t->status);
    ov->bytes = static_cast<std::uint32_t>(t->actual_length);
    ov->pending = false;
    ov->cv.notify_all();
  }
  ov->done.set();
}

class LibusbConnection final : public UsbConnection {
 public:
  LibusbConnection(std::shared_ptr<std::map<std::u16string, std::weak_ptr<LibusbDevice>>> shared,
                   std::u16string path)
      : shared_(std::move(shared)), path_(std::move(path)) {}
  ~LibusbConnection() override { close(); }

  SysError open(std::uint32_t) override {
    if (dev_) return kErrAccessDenied;
    auto& slot = (*shared_)[path_];
    dev_ = slot.lock();
    if (dev_) return kOk;
    int index = deviceIndex(path_);
    if (index < 0) return kErrFileNotFound;
    auto d = std::make_shared<LibusbDevice>();
    SysError e = d->open(index);
    if (e != kOk) return e;
    dev_ = d;
    slot = d;
    return kOk;
  }

  SysError close() override {
    if (!dev_) return kErrInvalidHandle;
    cancelIo();
    dev_.reset();
    return kOk;
  }

  SysError cancelIo() override {
    std::lock_guard<std::mutex> lock(activeMu_);
    for (LibusbOverlapped* ov : active_) {
      std::lock_guard<std::mutex> l(ov->mu);
      if (ov->pending && ov->transfer) libusb_cancel_transfer(ov->transfer);
    }
    return kOk;
  }

  SysError flush() override { return kOk; }

  SysError deviceControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                         std::uint32_t* returned, UsbOverlapped* ov) override {
    *returned = 0;
    if (!dev_) return kErrInvalidHandle;
    const Endpoints& ep = dev_->endpoints();
    const auto* inb = static_cast<const std::uint8_t*>(in);
    auto* outb = static_cast<std::uint8_t*>(out);
    switch (code) {
      case kUsbIoctlSetTimeouts: return now(ov, kOk, 0);
      case kUsbIoctlGetPipeConfiguration: {
        const std::uint32_t total = 4 + 3 * kUsbPipeEntrySize;
        if (outSize < total) return now(ov, kErrInsufficientBuffer, 0);
        std::memset(outb, 0, total);
        outb[0] = 3;
        auto put = [&](int i, std::uint16_t size, std::uint8_t addr, std::uint8_t type) {
          std::uint8_t* p = outb + 4 + kUsbPipeEntrySize * i;
          p[0] = static_cast<std::uint8_t>(size);
          p[1] = static_cast<std::uint8_t>(size >> 8);
          p[2] = addr;
          p[4] = type;
        };
        put(0, ep.bulkInSize, ep.bulkIn, kUsbPipeTypeBulk);
        put(1, ep.bulkOutSize, ep.bulkOut, kUsbPipeTypeBulk);
        put(2, ep.interruptSize, ep.interrupt, kUsbPipeTypeInterrupt);
        *returned = total;
        return now(ov, kOk, total);
      }
      case kUsbIoctlResetPipe: {
        if (inSize < 4) return now(ov, kErrInvalidParameter, 0);
        std::uint8_t which = inb[0] == kUsbPipeBulkIn ? ep.bulkIn : inb[0] == kUsbPipeBulkOut ? ep.bulkOut : ep.interrupt;
        return now(ov, fromLibusbError(libusb_clear_halt(dev_->handle(), which)), 0);
      }
      case kUsbIoctlSendUsbRequest: {
        if (inSize < kUsbRequestHeaderSize) return now(ov, kErrInvalidParameter, 0);
        std::uint8_t type = inb[0];
        std::uint16_t length = static_cast<std::uint16_t>(inb[6] | (inb[7] << 8));
        std::vector<std::uint8_t> data;
        if (type & 0x80) {
          data.resize(std::min<std::uint32_t>(length, outSize));
        } else {
          data.assign(inb + kUsbRequestHeaderSize, inb + inSize);
        }
        int n = libusb_control_transfer(dev_->handle(), type, inb[1], static_cast<std::uint16_t>(inb[2] | (inb[3] << 8)),
                                        static_cast<std::uint16_t>(ep.interface), data.data(),
                                        static_cast<std::uint16_t>(data.size()), 5000);
        if (n < 0) return now(ov, fromLibusbError(n), 0);
        if (type & 0x80) {
          std::memcpy(outb, data.data(), static_cast<std::size_t>(n));
          *returned = static_cast<std::uint32_t>(n);
        }
        return now(ov, kOk, *returned);
      }
      case kUsbIoctlWaitInterrupt:
        return submit(ov, ep.interrupt, LIBUSB_TRANSFER_TYPE_INTERRUPT, outb, outSize, returned);
      default: return now(ov, kErrInvalidParameter, 0);
    }
  }

  SysError getOverlappedResult(UsbOverlapped& ov, std::uint32_t* bytes, bool wait) override {
    LibusbOverlapped& o = static_cast<Tracked&>(ov).get();
    std::unique_lock<std::mutex> lock(o.mu);
    if (o.pending && !wait) return 996;  // ERROR_IO_INCOMPLETE
    o.cv.wait(lock, [&] { return !o.pending; });
    *bytes = o.bytes;
    return o.result;
  }

  SysError read(void* buffer, std::uint32_t size, std::uint32_t* got, UsbOverlapped* ov) override {
    if (!dev_) return kErrInvalidHandle;
    return submit(ov, dev_->endpoints().bulkIn, LIBUSB_TRANSFER_TYPE_BULK, static_cast<std::uint8_t*>(buffer), size,
                  got);
  }

  SysError write(const void* buffer, std::uint32_t size, std::uint32_t* written, UsbOverlapped* ov) override {
    if (!dev_) return kErrInvalidHandle;
    return submit(ov, dev_->endpoints().bulkOut, LIBUSB_TRANSFER_TYPE_BULK,
                  static_cast<std::uint8_t*>(const_cast<void*>(buffer)), size, written);
  }

  std::unique_ptr<UsbOverlapped> createOverlapped(Event& done) override {
    auto ov = std::make_unique<LibusbOverlapped>(done);
    ov->transfer = libusb_alloc_transfer(0);
    if (!ov->transfer) return nullptr;
    std::lock_guard<std::mutex> lock(activeMu_);
    active_.push_back(ov.get());
    return std::unique_ptr<UsbOverlapped>(new Tracked(std::move(ov), this));
  }

 private:
  // Keeps the connection's list of records current for cancelIo.
  class Tracked : public UsbOverlapped {
   public:
    Tracked(std::unique_ptr<LibusbOverlapped> ov, LibusbConnection* owner) : ov_(std::move(ov)), owner_(owner) {}
    ~Tracked() override {
      std::lock_guard<std::mutex> lock(owner_->activeMu_);
      auto& a = owner_->active_;
      for (auto it = a.begin(); it != a.end(); ++it) {
        if (*it == ov_.get()) {
          a.erase(it);
          break;
        }
      }
    }
    LibusbOverlapped& get() { return *ov_; }

   private:
    std::unique_ptr<LibusbOverlapped> ov_;
    LibusbConnection* owner_;
  };

  static int deviceIndex(const std::u16string& path) {
    static const std::u16string prefix = u"\\\\.\\wpdusb";
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return -1;
    int n = 0;
    for (std::size_t i = prefix.size(); i < path.size(); ++i) {
      if (path[i] < u'0' || path[i] > u'9' || n > 1000) return -1;
      n = n * 10 + (path[i] - u'0');
    }
    return n;
  }

  SysError now(UsbOverlapped* ov, SysError e, std::uint32_t bytes) {
    if (ov) {
      LibusbOverlapped& o = static_cast<Tracked*>(ov)->get();
      {
        std::lock_guard<std::mutex> lock(o.mu);
        o.result = e;
        o.bytes = bytes;
        o.pending = false;
      }
      o.done.set();
    }
    return e;
  }

  SysError submit(UsbOverlapped* ov, std::uint8_t endpoint, unsigned char type, std::uint8_t* buf,
                  std::uint32_t size, std::uint32_t* done) {
    *done = 0;
    if (ov == nullptr) {
      int got = 0;
      int e = type == LIBUSB_TRANSFER_TYPE_BULK
                  ? libusb_bulk_transfer(dev_->handle(), endpoint, buf, static_cast<int>(size), &got, 0)
                  : libusb_interrupt_transfer(dev_->handle(), endpoint, buf, static_cast<int>(size), &got, 0);
      *done = static_cast<std::uint32_t>(got);
      return fromLibusbError(e);
    }
    LibusbOverlapped& o = static_cast<Tracked*>(ov)->get();
    std::lock_guard<std::mutex> lock(o.mu);
    if (type == LIBUSB_TRANSFER_TYPE_BULK) {
      libusb_fill_bulk_transfer(o.transfer, dev_->handle(), endpoint, buf, static_cast<int>(size), onTransferDone, &o, 0);
    } else {
      libusb_fill_interrupt_transfer(o.transfer, dev_->handle(), endpoint, buf, static_cast<int>(size), onTransferDone,
                                     &o, 0);
    }
    o.pending = true;
    o.done.reset();
    int e = libusb_submit_transfer(o.transfer);
    if (e != 0) {
      o.pending = false;
      return fromLibusbError(e);
    }
    return kErrIoPending;
  }

  std::shared_ptr<std::map<std::u16string, std::weak_ptr<LibusbDevice>>> shared_;
  std::u16string path_;
  std::shared_ptr<LibusbDevice> dev_;
  std::mutex activeMu_;
  std::vector<LibusbOverlapped*> active_;
};

class LibusbDevices final : public UsbDevices {
 public:
  std::unique_ptr<UsbConnection> createConnection(const std::u16string& path) override {
    if (path.empty()) return nullptr;
    return std::make_unique<LibusbConnection>(shared_, path);
  }

 private:
  std::shared_ptr<std::map<std::u16string, std::weak_ptr<LibusbDevice>>> shared_ =
      std::make_shared<std::map<std::u16string, std::weak_ptr<LibusbDevice>>>();
};

}  // namespace

std::unique_ptr<UsbDevices> createSystemUsbDevices() { return std::make_unique<LibusbDevices>(); }

}  // namespace kelva::platform

#else  // built without libusb: no device can be reached

namespace kelva::platform {
namespace {
class NoUsbConnection final : public UsbConnection {
 public:
  SysError open(std::uint32_t) override { return kErrFileNotFound; }
  SysError close() override { return kErrInvalidHandle; }
  SysError cancelIo() override { return kErrInvalidHandle; }
  SysError flush() override { return kErrInvalidHandle; }
  SysError deviceControl(std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t, std::uint32_t*,
                         UsbOverlapped*) override {
    return kErrInvalidHandle;
  }
  SysError getOverlappedResult(UsbOverlapped&, std::uint32_t*, bool) override { return kErrInvalidHandle; }
  SysError read(void*, std::uint32_t, std::uint32_t*, UsbOverlapped*) override { return kErrInvalidHandle; }
  SysError write(const void*, std::uint32_t, std::uint32_t*, UsbOverlapped*) override { return kErrInvalidHandle; }
  std::unique_ptr<UsbOverlapped> createOverlapped(Event&) override { return nullptr; }
};
class NoUsbDevices final : public UsbDevices {
 public:
  std::unique_ptr<UsbConnection> createConnection(const std::u16string& path) override {
    if (path.empty()) return nullptr;
    return std::make_unique<NoUsbConnection>();
  }
};
}  // namespace
std::unique_ptr<UsbDevices> createSystemUsbDevices() { return std::make_unique<NoUsbDevices>(); }
}  // namespace kelva::platform

#endif
