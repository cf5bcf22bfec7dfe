// USB device I/O on Linux: a real MTP player through libusb-1.0.
//
// Device paths: "\\.\wpdusbN" names the N-th USB device (0 = the first) that
// has an MTP-style interface (a bulk-in, a bulk-out and an interrupt-in
// endpoint, and class 6 or an interface string containing "MTP"), counted in
// the order of bus number and then port path, which stays the same while the
// devices stay where they are plugged; the same path opened twice shares one
// claimed interface.
//
// The pipe facts come from the interface's endpoint descriptors; a pipe reset
// clears the endpoint's halt; control requests to the interface are addressed
// to the claimed one; interrupt, bulk-in and bulk-out transfers are
// asynchronous libusb transfers completed by one libusb event thread per
// device, which sets the transfer record's event. A stalled endpoint answers
// kErrPipeStalled.
//
// A device served over a unix socket at <root>/usb/wpdusbN (the player
// simulator's responder, sim_usb.h) takes the place of the N-th libusb device
// while its socket exists; the choice is made at each open.
#include "platform/usb_device.h"

#include "platform/posix/posix_platform.h"
#include "platform/posix/sim_usb.h"

namespace kelva::platform {
// The devices on the bus: libusb, or none in a build without it.
std::unique_ptr<UsbDevices> createBusUsbDevices();
}  // namespace kelva::platform

#if defined(KELVA_HAVE_LIBUSB)

#include <libusb.h>

#include "platform/posix/libusb_errors.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kelva::platform {
namespace {

using posix::fromLibusbError;

SysError fromLibusbStatus(int status) { return posix::fromLibusbTransferStatus(status); }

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
    // The MTP devices in a stable order: by bus, then by the port path from
    // the root hub, so that a number names the same socket whatever order
    // the library lists the devices in (it follows the kernel's enumeration,
    // which changes with plugging).
    struct Candidate {
      std::vector<std::uint8_t> place;  // bus number, then the port numbers
      libusb_device* device;
      Endpoints ep;
    };
    std::vector<Candidate> candidates;
    for (ssize_t i = 0; i < n; ++i) {
      Candidate c{{}, list[i], {}};
      if (!findMtpInterface(list[i], &c.ep)) continue;
      std::uint8_t ports[8];
      const int depth = libusb_get_port_numbers(list[i], ports, static_cast<int>(sizeof ports));
      c.place.push_back(libusb_get_bus_number(list[i]));
      if (depth > 0) c.place.insert(c.place.end(), ports, ports + depth);
      candidates.push_back(std::move(c));
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.place < b.place; });
    SysError result = kErrFileNotFound;
    if (index >= 0 && static_cast<std::size_t>(index) < candidates.size()) {
      const Candidate& chosen = candidates[static_cast<std::size_t>(index)];
      int e = libusb_open(chosen.device, &handle_);
      if (e != 0) {
        result = fromLibusbError(e);
      } else {
        libusb_set_auto_detach_kernel_driver(handle_, 1);
        e = libusb_claim_interface(handle_, chosen.ep.interface);
        if (e != 0) {
          libusb_close(handle_);
          handle_ = nullptr;
          result = fromLibusbError(e);
        } else {
          ep_ = chosen.ep;
          result = kOk;
        }
      }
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

class LibusbTransfer : public UsbTransfer {
 public:
  explicit LibusbTransfer(Event& e) : done(e) {}
  ~LibusbTransfer() override {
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
  auto* ov = static_cast<LibusbTransfer*>(t->user_data);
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

  SysError open() override {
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
    cancel();
    dev_.reset();
    return kOk;
  }

  SysError pipes(UsbPipes* pipes) override {
    if (!dev_) return kErrInvalidHandle;
    const Endpoints& ep = dev_->endpoints();
    pipes->bulkInAddress = ep.bulkIn;
    pipes->bulkOutAddress = ep.bulkOut;
    pipes->interruptAddress = ep.interrupt;
    pipes->bulkInPacketSize = ep.bulkInSize;
    pipes->bulkOutPacketSize = ep.bulkOutSize;
    pipes->interruptPacketSize = ep.interruptSize;
    return kOk;
  }

  SysError resetPipe(std::uint8_t endpointAddress) override {
    if (!dev_) return kErrInvalidHandle;
    return fromLibusbError(libusb_clear_halt(dev_->handle(), endpointAddress));
  }

  SysError control(const UsbSetup& setup, void* data, std::uint32_t* transferred, std::uint32_t timeoutMs) override {
    *transferred = 0;
    if (!dev_) return kErrInvalidHandle;
    // A request to the interface goes to the one claimed here.
    const bool toInterface = (setup.requestType & 0x1F) == LIBUSB_RECIPIENT_INTERFACE;
    const auto index = toInterface ? static_cast<std::uint16_t>(dev_->endpoints().interface) : setup.index;
    int n = libusb_control_transfer(dev_->handle(), setup.requestType, setup.request, setup.value, index,
                                    static_cast<unsigned char*>(data), setup.length, timeoutMs);
    if (n < 0) return fromLibusbError(n);
    *transferred = static_cast<std::uint32_t>(n);
    return kOk;
  }

  std::unique_ptr<UsbTransfer> createTransfer(Event& done) override {
    auto t = std::make_unique<LibusbTransfer>(done);
    t->transfer = libusb_alloc_transfer(0);
    if (!t->transfer) return nullptr;
    std::lock_guard<std::mutex> lock(activeMu_);
    active_.push_back(t.get());
    return std::unique_ptr<UsbTransfer>(new Tracked(std::move(t), this));
  }

  SysError bulkOut(const void* data, std::uint32_t size, UsbTransfer& transfer) override {
    if (!dev_) return kErrInvalidHandle;
    return submit(transfer, dev_->endpoints().bulkOut, LIBUSB_TRANSFER_TYPE_BULK,
                  static_cast<std::uint8_t*>(const_cast<void*>(data)), size);
  }

  SysError bulkIn(void* buffer, std::uint32_t size, UsbTransfer& transfer) override {
    if (!dev_) return kErrInvalidHandle;
    return submit(transfer, dev_->endpoints().bulkIn, LIBUSB_TRANSFER_TYPE_BULK, static_cast<std::uint8_t*>(buffer),
                  size);
  }

  SysError interruptIn(void* buffer, std::uint32_t size, UsbTransfer& transfer) override {
    if (!dev_) return kErrInvalidHandle;
    return submit(transfer, dev_->endpoints().interrupt, LIBUSB_TRANSFER_TYPE_INTERRUPT,
                  static_cast<std::uint8_t*>(buffer), size);
  }

  SysError result(UsbTransfer& transfer, std::uint32_t* bytes, bool wait) override {
    LibusbTransfer& o = static_cast<Tracked&>(transfer).get();
    std::unique_lock<std::mutex> lock(o.mu);
    if (o.pending && !wait) return kErrIoIncomplete;
    o.cv.wait(lock, [&] { return !o.pending; });
    *bytes = o.bytes;
    return o.result;
  }

  SysError cancel() override {
    std::lock_guard<std::mutex> lock(activeMu_);
    for (LibusbTransfer* t : active_) {
      std::lock_guard<std::mutex> l(t->mu);
      if (t->pending && t->transfer) libusb_cancel_transfer(t->transfer);
    }
    return kOk;
  }

 private:
  // Keeps the connection's list of records current for cancel().
  class Tracked : public UsbTransfer {
   public:
    Tracked(std::unique_ptr<LibusbTransfer> ov, LibusbConnection* owner) : ov_(std::move(ov)), owner_(owner) {}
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
    LibusbTransfer& get() { return *ov_; }

   private:
    std::unique_ptr<LibusbTransfer> ov_;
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

  SysError submit(UsbTransfer& transfer, std::uint8_t endpoint, unsigned char type, std::uint8_t* buf,
                  std::uint32_t size) {
    LibusbTransfer& o = static_cast<Tracked&>(transfer).get();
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
  std::vector<LibusbTransfer*> active_;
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

std::unique_ptr<UsbDevices> createBusUsbDevices() { return std::make_unique<LibusbDevices>(); }

}  // namespace kelva::platform

#else  // built without libusb: no device can be reached

namespace kelva::platform {
namespace {
class NoUsbConnection final : public UsbConnection {
 public:
  SysError open() override { return kErrFileNotFound; }
  SysError close() override { return kErrInvalidHandle; }
  SysError pipes(UsbPipes*) override { return kErrInvalidHandle; }
  SysError resetPipe(std::uint8_t) override { return kErrInvalidHandle; }
  SysError control(const UsbSetup&, void*, std::uint32_t* transferred, std::uint32_t) override {
    *transferred = 0;
    return kErrInvalidHandle;
  }
  std::unique_ptr<UsbTransfer> createTransfer(Event&) override { return nullptr; }
  SysError bulkOut(const void*, std::uint32_t, UsbTransfer&) override { return kErrInvalidHandle; }
  SysError bulkIn(void*, std::uint32_t, UsbTransfer&) override { return kErrInvalidHandle; }
  SysError interruptIn(void*, std::uint32_t, UsbTransfer&) override { return kErrInvalidHandle; }
  SysError result(UsbTransfer&, std::uint32_t*, bool) override { return kErrInvalidHandle; }
  SysError cancel() override { return kErrInvalidHandle; }
};
class NoUsbDevices final : public UsbDevices {
 public:
  std::unique_ptr<UsbConnection> createConnection(const std::u16string& path) override {
    if (path.empty()) return nullptr;
    return std::make_unique<NoUsbConnection>();
  }
};
}  // namespace
std::unique_ptr<UsbDevices> createBusUsbDevices() { return std::make_unique<NoUsbDevices>(); }
}  // namespace kelva::platform

#endif

namespace kelva::platform {
namespace {

// Opens the served device when its socket exists at open(), else the bus's.
class SelectingConnection final : public UsbConnection {
 public:
  SelectingConnection(UsbDevices& bus, std::string root, std::u16string path)
      : bus_(bus), root_(std::move(root)), path_(std::move(path)) {}

  SysError open() override {
    if (inner_) return kErrAccessDenied;
    const int index = posix::wpdUsbIndex(path_);
    const std::string socketPath = index >= 0 ? posix::simUsbSocketPath(root_, index) : std::string();
    std::unique_ptr<UsbConnection> c = !socketPath.empty() && posix::simUsbPresent(socketPath)
                                           ? posix::createSimUsbConnection(socketPath)
                                           : bus_.createConnection(path_);
    if (!c) return kErrFileNotFound;
    if (SysError e = c->open()) return e;
    inner_ = std::move(c);
    return kOk;
  }
  SysError close() override {
    if (!inner_) return kErrInvalidHandle;
    const SysError e = inner_->close();
    // Transfer records made on this connection may outlive the close; the
    // inner connection stays until this one goes.
    closed_ = std::move(inner_);
    return e;
  }
  SysError pipes(UsbPipes* pipes) override { return inner_ ? inner_->pipes(pipes) : kErrInvalidHandle; }
  SysError resetPipe(std::uint8_t endpointAddress) override {
    return inner_ ? inner_->resetPipe(endpointAddress) : kErrInvalidHandle;
  }
  SysError control(const UsbSetup& setup, void* data, std::uint32_t* transferred, std::uint32_t timeoutMs) override {
    if (!inner_) {
      *transferred = 0;
      return kErrInvalidHandle;
    }
    return inner_->control(setup, data, transferred, timeoutMs);
  }
  std::unique_ptr<UsbTransfer> createTransfer(Event& done) override {
    return inner_ ? inner_->createTransfer(done) : nullptr;
  }
  SysError bulkOut(const void* data, std::uint32_t size, UsbTransfer& transfer) override {
    return inner_ ? inner_->bulkOut(data, size, transfer) : kErrInvalidHandle;
  }
  SysError bulkIn(void* buffer, std::uint32_t size, UsbTransfer& transfer) override {
    return inner_ ? inner_->bulkIn(buffer, size, transfer) : kErrInvalidHandle;
  }
  SysError interruptIn(void* buffer, std::uint32_t size, UsbTransfer& transfer) override {
    return inner_ ? inner_->interruptIn(buffer, size, transfer) : kErrInvalidHandle;
  }
  SysError result(UsbTransfer& transfer, std::uint32_t* bytes, bool wait) override {
    if (inner_) return inner_->result(transfer, bytes, wait);
    if (closed_) return closed_->result(transfer, bytes, wait);
    return kErrInvalidHandle;
  }
  SysError cancel() override { return inner_ ? inner_->cancel() : kErrInvalidHandle; }

 private:
  UsbDevices& bus_;
  std::string root_;
  std::u16string path_;
  std::unique_ptr<UsbConnection> inner_;
  std::unique_ptr<UsbConnection> closed_;
};

class SelectingDevices final : public UsbDevices {
 public:
  explicit SelectingDevices(std::string root) : root_(std::move(root)), bus_(createBusUsbDevices()) {}
  std::unique_ptr<UsbConnection> createConnection(const std::u16string& path) override {
    if (path.empty()) return nullptr;
    return std::make_unique<SelectingConnection>(*bus_, root_, path);
  }

 private:
  std::string root_;
  std::unique_ptr<UsbDevices> bus_;
};

}  // namespace

std::unique_ptr<UsbDevices> createSystemUsbDevices() {
  return std::make_unique<SelectingDevices>(posix::defaultRoot());
}

}  // namespace kelva::platform
