// The host side of a USB device served over a unix socket (see sim_usb.h).
#include "platform/posix/sim_usb.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace kelva::platform::posix {

namespace simusb {

void putU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint16_t getU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t getU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

namespace {
bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;  // includes the send time-out (EAGAIN)
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
// `atStart`: a time-out before the first byte of a frame is not an error of
// the stream; the caller reads again.
int readAll(int fd, std::uint8_t* p, std::size_t n, bool atStart) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && atStart && got == 0) return -1;
    if (r <= 0) return 0;
    got += static_cast<std::size_t>(r);
  }
  return 1;
}
}  // namespace

bool writeFrame(int fd, const Frame& frame) {
  std::vector<std::uint8_t> out;
  out.reserve(9 + frame.body.size());
  putU32(out, static_cast<std::uint32_t>(5 + frame.body.size()));
  out.push_back(frame.op);
  putU32(out, frame.tag);
  out.insert(out.end(), frame.body.begin(), frame.body.end());
  return writeAll(fd, out.data(), out.size());
}

bool readFrame(int fd, Frame* frame) {
  std::uint8_t head[4];
  int r;
  while ((r = readAll(fd, head, 4, true)) < 0) {
  }
  if (r == 0) return false;
  const std::uint32_t length = getU32(head);
  if (length < 5 || length > kMaxFrame) return false;
  std::vector<std::uint8_t> rest(length);
  if (readAll(fd, rest.data(), length, false) != 1) return false;
  frame->op = rest[0];
  frame->tag = getU32(rest.data() + 1);
  frame->body.assign(rest.begin() + 5, rest.end());
  return true;
}

}  // namespace simusb

std::string simUsbSocketPath(const std::string& root, int index) {
  return root + "/usb/wpdusb" + std::to_string(index);
}

int wpdUsbIndex(const std::u16string& path) {
  static const std::u16string prefix = u"\\\\.\\wpdusb";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return -1;
  int n = 0;
  for (std::size_t i = prefix.size(); i < path.size(); ++i) {
    if (path[i] < u'0' || path[i] > u'9' || n > 1000) return -1;
    n = n * 10 + (path[i] - u'0');
  }
  return n;
}

bool simUsbPresent(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

namespace {

// Runs `use` with a socket address for `path`; a path too long for sun_path
// is named through its folder's descriptor ("/proc/self/fd/N/name").
template <typename F>
int withAddress(const std::string& path, F use) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return use(addr);
  }
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return -1;
  const int dir = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  const std::string shortPath = "/proc/self/fd/" + std::to_string(dir) + path.substr(slash);
  int r = -1;
  if (shortPath.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, shortPath.c_str(), shortPath.size() + 1);
    r = use(addr);
  }
  ::close(dir);
  return r;
}

void setTimeouts(int fd, int sendSeconds) {
  timeval tv{sendSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

int connectUnixSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int r = withAddress(path, [&](const sockaddr_un& a) {
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  });
  if (r != 0) {
    ::close(fd);
    return -1;
  }
  setTimeouts(fd, 10);
  return fd;
}

int listenUnixSocket(const std::string& path, std::string* error) {
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    const std::string dir = path.substr(0, slash);
    ::mkdir(dir.c_str(), 0700);
    ::chmod(dir.c_str(), 0700);
  }
  if (simUsbPresent(path)) ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // The socket file is made with mode 0600 from the start.
  const mode_t old = ::umask(0177);
  const int r = withAddress(path, [&](const sockaddr_un& a) {
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  });
  ::umask(old);
  if (r != 0 || ::listen(fd, 8) != 0) {
    *error = "cannot listen at " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  ::chmod(path.c_str(), 0600);
  return fd;
}

namespace {

using simusb::Frame;

constexpr std::uint32_t kRequestTimeoutMs = 10000;

struct Link;

class SocketTransfer final : public UsbTransfer {
 public:
  SocketTransfer(Event& e, std::shared_ptr<Link> link) : done(e), link_(std::move(link)) {}
  ~SocketTransfer() override;
  Event& done;
  bool pending = false;
  SysError result = kOk;
  std::uint32_t bytes = 0;
  std::uint8_t* buffer = nullptr;  // bulk in and interrupt: where the data goes
  std::uint32_t size = 0;
  std::uint32_t tag = 0;

 private:
  std::shared_ptr<Link> link_;
};

struct Reply {
  bool done = false;
  SysError error = kOk;
  std::vector<std::uint8_t> data;
};

// The state the reader thread and the callers share.
struct Link {
  std::mutex mu;
  std::condition_variable cv;
  bool dead = true;
  std::uint32_t nextTag = 1;
  std::map<std::uint32_t, Reply*> calls;
  std::map<std::uint32_t, SocketTransfer*> transfers;

  // With mu held.
  void finish(SocketTransfer* t, SysError e, std::uint32_t n) {
    t->result = e;
    t->bytes = n;
    t->pending = false;
    transfers.erase(t->tag);
    t->done.set();
    cv.notify_all();
  }
  void failAll(SysError e) {
    while (!transfers.empty()) finish(transfers.begin()->second, e, 0);
    for (auto& [tag, r] : calls) {
      r->done = true;
      r->error = kErrDeviceNotConnected;
    }
    calls.clear();
    cv.notify_all();
  }
};

SocketTransfer::~SocketTransfer() {
  std::lock_guard<std::mutex> lock(link_->mu);
  if (pending) link_->transfers.erase(tag);
}

class SocketConnection final : public UsbConnection {
 public:
  explicit SocketConnection(std::string socketPath) : socketPath_(std::move(socketPath)) {}
  ~SocketConnection() override { close(); }

  SysError open() override {
    if (fd_ >= 0) return kErrAccessDenied;
    const int fd = connectUnixSocket(socketPath_);
    if (fd < 0) return kErrFileNotFound;
    fd_ = fd;
    {
      std::lock_guard<std::mutex> lock(link_->mu);
      link_->dead = false;
    }
    reader_ = std::thread([this] { readLoop(); });
    Reply r;
    call(simusb::kOpen, {}, kRequestTimeoutMs, &r);
    if (r.error != kOk) teardown();
    return r.error;
  }

  SysError close() override {
    if (fd_ < 0) return kErrInvalidHandle;
    cancel();
    Reply r;
    call(simusb::kClose, {}, kRequestTimeoutMs, &r);
    teardown();
    return kOk;
  }

  SysError pipes(UsbPipes* pipes) override {
    if (fd_ < 0) return kErrInvalidHandle;
    Reply r;
    if (SysError e = call(simusb::kPipes, {}, kRequestTimeoutMs, &r)) return e;
    if (r.data.size() < 9) return kErrGenFailure;
    pipes->bulkInAddress = r.data[0];
    pipes->bulkOutAddress = r.data[1];
    pipes->interruptAddress = r.data[2];
    pipes->bulkInPacketSize = simusb::getU16(&r.data[3]);
    pipes->bulkOutPacketSize = simusb::getU16(&r.data[5]);
    pipes->interruptPacketSize = simusb::getU16(&r.data[7]);
    return kOk;
  }

  SysError resetPipe(std::uint8_t endpointAddress) override {
    if (fd_ < 0) return kErrInvalidHandle;
    Reply r;
    return call(simusb::kResetPipe, {endpointAddress}, kRequestTimeoutMs, &r);
  }

  SysError control(const UsbSetup& setup, void* data, std::uint32_t* transferred, std::uint32_t timeoutMs) override {
    *transferred = 0;
    if (fd_ < 0) return kErrInvalidHandle;
    std::vector<std::uint8_t> body{setup.requestType, setup.request};
    simusb::putU16(body, setup.value);
    simusb::putU16(body, setup.index);
    simusb::putU16(body, setup.length);
    simusb::putU32(body, timeoutMs);
    const bool in = (setup.requestType & 0x80) != 0;
    if (!in && data != nullptr) {
      const auto* p = static_cast<const std::uint8_t*>(data);
      body.insert(body.end(), p, p + setup.length);
    }
    // The device's own time-out decides first; ours only covers a device that
    // does not answer at all.
    const std::uint32_t bound = (timeoutMs == 0 || timeoutMs > 60000 ? 60000 : timeoutMs) + 5000;
    Reply r;
    if (SysError e = call(simusb::kControl, body, bound, &r)) return e;
    if (r.data.size() < 4) return kErrGenFailure;
    const std::uint32_t count = simusb::getU32(r.data.data());
    if (in) {
      const std::size_t n = std::min<std::size_t>({r.data.size() - 4, setup.length, count});
      if (n > 0 && data != nullptr) std::memcpy(data, r.data.data() + 4, n);
      *transferred = static_cast<std::uint32_t>(n);
    } else {
      *transferred = std::min<std::uint32_t>(count, setup.length);
    }
    return kOk;
  }

  std::unique_ptr<UsbTransfer> createTransfer(Event& done) override {
    return std::make_unique<SocketTransfer>(done, link_);
  }

  SysError bulkOut(const void* data, std::uint32_t size, UsbTransfer& transfer) override {
    const auto* p = static_cast<const std::uint8_t*>(data);
    return submit(static_cast<SocketTransfer&>(transfer), simusb::kBulkOut,
                  std::vector<std::uint8_t>(p, p + size), nullptr, 0);
  }

  SysError bulkIn(void* buffer, std::uint32_t size, UsbTransfer& transfer) override {
    std::vector<std::uint8_t> body;
    simusb::putU32(body, size);
    return submit(static_cast<SocketTransfer&>(transfer), simusb::kBulkIn, std::move(body),
                  static_cast<std::uint8_t*>(buffer), size);
  }

  SysError interruptIn(void* buffer, std::uint32_t size, UsbTransfer& transfer) override {
    std::vector<std::uint8_t> body;
    simusb::putU32(body, size);
    return submit(static_cast<SocketTransfer&>(transfer), simusb::kInterruptIn, std::move(body),
                  static_cast<std::uint8_t*>(buffer), size);
  }

  SysError result(UsbTransfer& transfer, std::uint32_t* bytes, bool wait) override {
    auto& t = static_cast<SocketTransfer&>(transfer);
    std::unique_lock<std::mutex> lock(link_->mu);
    if (t.pending && !wait) return kErrIoIncomplete;
    // A pending transfer ends by its answer, by cancel() (which ends what the
    // device left pending) or by the loss of the connection.
    link_->cv.wait(lock, [&] { return !t.pending; });
    *bytes = t.bytes;
    return t.result;
  }

  SysError cancel() override {
    if (fd_ < 0) return kOk;
    Reply r;
    call(simusb::kCancel, {}, kRequestTimeoutMs, &r);
    // The device answered the transfers it ended before its reply; what is
    // still open here (no answer, or no device) ends now.
    std::lock_guard<std::mutex> lock(link_->mu);
    while (!link_->transfers.empty()) link_->finish(link_->transfers.begin()->second, kErrOperationAborted, 0);
    return kOk;
  }

 private:
  SysError call(std::uint8_t op, std::vector<std::uint8_t> body, std::uint32_t timeoutMs, Reply* reply) {
    Frame f;
    f.op = op;
    f.body = std::move(body);
    {
      std::lock_guard<std::mutex> lock(link_->mu);
      if (link_->dead) return reply->error = kErrDeviceNotConnected;
      f.tag = link_->nextTag++;
      link_->calls[f.tag] = reply;
    }
    bool sent;
    {
      std::lock_guard<std::mutex> lock(sendMu_);
      sent = simusb::writeFrame(fd_, f);
    }
    std::unique_lock<std::mutex> lock(link_->mu);
    if (!sent && !reply->done) {
      link_->calls.erase(f.tag);
      return reply->error = kErrDeviceNotConnected;
    }
    if (!link_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return reply->done; })) {
      link_->calls.erase(f.tag);
      return reply->error = kErrSemTimeout;
    }
    return reply->error;
  }

  SysError submit(SocketTransfer& t, std::uint8_t op, std::vector<std::uint8_t> body, std::uint8_t* buffer,
                  std::uint32_t size) {
    if (fd_ < 0) return kErrInvalidHandle;
    Frame f;
    f.op = op;
    f.body = std::move(body);
    {
      std::lock_guard<std::mutex> lock(link_->mu);
      t.tag = f.tag = link_->nextTag++;
      t.buffer = buffer;
      t.size = size;
      if (link_->dead) {
        t.result = kErrDeviceNotConnected;
        t.bytes = 0;
        t.pending = false;
        t.done.set();
        return kErrDeviceNotConnected;
      }
      t.pending = true;
      t.done.reset();
      link_->transfers[t.tag] = &t;
    }
    bool sent;
    {
      std::lock_guard<std::mutex> lock(sendMu_);
      sent = simusb::writeFrame(fd_, f);
    }
    if (!sent) {
      std::lock_guard<std::mutex> lock(link_->mu);
      if (t.pending) {
        link_->finish(&t, kErrDeviceNotConnected, 0);
        return kErrDeviceNotConnected;
      }
    }
    return kErrIoPending;
  }

  void readLoop() {
    Frame f;
    while (simusb::readFrame(fd_, &f)) {
      if (f.body.size() < 4) break;
      const SysError e = simusb::getU32(f.body.data());
      std::lock_guard<std::mutex> lock(link_->mu);
      if (f.op == simusb::kReply) {
        auto it = link_->calls.find(f.tag);
        if (it == link_->calls.end()) continue;  // its caller gave up
        it->second->error = e;
        it->second->data.assign(f.body.begin() + 4, f.body.end());
        it->second->done = true;
        link_->calls.erase(it);
        link_->cv.notify_all();
      } else if (f.op == simusb::kDone) {
        auto it = link_->transfers.find(f.tag);
        if (it == link_->transfers.end()) continue;  // cancelled here already
        SocketTransfer* t = it->second;
        std::uint32_t n = 0;
        if (t->buffer != nullptr) {
          n = static_cast<std::uint32_t>(std::min<std::size_t>(f.body.size() - 4, t->size));
          if (n > 0) std::memcpy(t->buffer, f.body.data() + 4, n);
        } else if (f.body.size() >= 8) {
          n = simusb::getU32(f.body.data() + 4);
        }
        link_->finish(t, e, n);
      }
    }
    std::lock_guard<std::mutex> lock(link_->mu);
    link_->dead = true;
    link_->failAll(kErrDeviceNotConnected);
  }

  void teardown() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
    fd_ = -1;
  }

  std::string socketPath_;
  int fd_ = -1;
  std::mutex sendMu_;
  std::thread reader_;
  std::shared_ptr<Link> link_ = std::make_shared<Link>();
};

}  // namespace

std::unique_ptr<UsbConnection> createSimUsbConnection(const std::string& socketPath) {
  return std::make_unique<SocketConnection>(socketPath);
}

}  // namespace kelva::platform::posix
