#include "tools/kelva-sim/responder_service.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/posix/sim_usb.h"

namespace kelva::sim {

namespace {

namespace fs = std::filesystem;
namespace simusb = platform::posix::simusb;
using platform::SysError;

volatile sig_atomic_t g_signalled = 0;
void onSignal(int) { g_signalled = 1; }

class Service;

// One client connection: one USB connection to the responder.
class Client {
 public:
  Client(Service& service, mtp::sim::SimResponder& sim, int fd);
  ~Client();
  void run();
  void stop() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  // Set by the responder when a transfer ends (under the responder's lock,
  // possibly inside one of our own calls): queues the tag for drain().
  class CompletionEvent final : public platform::Event {
   public:
    CompletionEvent(Client& c, std::uint32_t tag) : client_(c), tag_(tag) {}
    bool set() override {
      signalled = true;
      client_.completed(tag_);
      return true;
    }
    bool reset() override { return true; }
    platform::WaitStatus wait(std::uint32_t) override { return platform::WaitStatus::Failed; }
    std::atomic<bool> signalled{false};

   private:
    Client& client_;
    std::uint32_t tag_;
  };
  struct Record {
    std::uint8_t op = 0;
    std::vector<std::uint8_t> buffer;
    std::unique_ptr<CompletionEvent> event;
    std::unique_ptr<platform::UsbTransfer> transfer;
  };

  void completed(std::uint32_t tag) {
    std::lock_guard<std::mutex> lock(queueMu_);
    queue_.push_back(tag);
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }
  bool handle(const simusb::Frame& f);
  void drain();
  void reply(std::uint32_t tag, SysError e, const std::vector<std::uint8_t>& data = {});
  void done(std::uint32_t tag, SysError e, const std::uint8_t* data, std::size_t n);

  Service& service_;
  mtp::sim::SimResponder& sim_;
  int fd_;
  int wake_;
  std::unique_ptr<platform::UsbConnection> conn_;
  std::mutex queueMu_;
  std::vector<std::uint32_t> queue_;
  std::map<std::uint32_t, std::unique_ptr<Record>> records_;
  bool broken_ = false;
};

class Service {
 public:
  Service(mtp::sim::SimResponder& sim, std::string socketPath, std::string mirror)
      : sim_(sim), socketPath_(std::move(socketPath)), mirror_(std::move(mirror)) {}

  int run(std::string* error) {
    const int listenFd = platform::posix::listenUnixSocket(socketPath_, error);
    if (listenFd < 0) return 1;
    struct stat own {};
    ::stat(socketPath_.c_str(), &own);
    writeMirror();
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::thread> threads;
    while (!stopping_ && !g_signalled) {
      pollfd p{listenFd, POLLIN, 0};
      const int r = ::poll(&p, 1, 500);
      struct stat now {};
      if (::stat(socketPath_.c_str(), &now) != 0 || now.st_ino != own.st_ino) break;  // unplugged under us
      if (r <= 0 || !(p.revents & POLLIN)) continue;
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      clients.push_back(std::make_unique<Client>(*this, sim_, fd));
      Client* c = clients.back().get();
      threads.emplace_back([c] { c->run(); });
    }
    stopping_ = true;
    // The device goes: what is pending ends, then the connections close.
    sim_.disconnect();
    for (auto& c : clients) c->stop();
    for (auto& t : threads) t.join();
    clients.clear();
    ::close(listenFd);
    struct stat now {};
    if (::stat(socketPath_.c_str(), &now) == 0 && now.st_ino == own.st_ino) ::unlink(socketPath_.c_str());
    return 0;
  }

  void requestStop() { stopping_ = true; }
  bool stopping() const { return stopping_ || g_signalled; }

  // Writes the objects into the mirror folder when they changed.
  void writeMirror() {
    std::lock_guard<std::mutex> lock(mirrorMu_);
    const std::uint64_t stamp = sim_.contentsStamp();
    if (mirrorWritten_ && stamp == mirrorStamp_) return;
    mirrorStamp_ = stamp;
    mirrorWritten_ = true;
    std::error_code ec;
    fs::create_directories(mirror_, ec);
    std::set<std::string> names;
    for (const mtp::sim::SimObject& o : sim_.objects()) {
      std::string name = safeName(o.info.fileName);
      if (o.received < o.info.compressedSize) name += ".partial";
      if (!names.insert(name).second) continue;  // the first object of a name is shown
      const std::string tmp = mirror_ + "/.writing";
      {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(o.data.data()), static_cast<std::streamsize>(o.data.size()));
      }
      fs::rename(tmp, mirror_ + "/" + name, ec);
    }
    for (const auto& entry : fs::directory_iterator(mirror_, ec)) {
      if (!names.count(entry.path().filename().string())) fs::remove(entry.path(), ec);
    }
  }

 private:
  static std::string safeName(const std::u16string& name) {
    std::string out;
    for (char16_t c : name) {
      const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.' ||
                      c == u'-' || c == u'_';
      out.push_back(ok ? static_cast<char>(c) : '_');
    }
    if (out.empty() || out[0] == '.') out.insert(out.begin(), '_');
    return out;
  }

  mtp::sim::SimResponder& sim_;
  std::string socketPath_;
  std::string mirror_;
  std::atomic<bool> stopping_{false};
  std::mutex mirrorMu_;
  std::uint64_t mirrorStamp_ = 0;
  bool mirrorWritten_ = false;
};

Client::Client(Service& service, mtp::sim::SimResponder& sim, int fd)
    : service_(service), sim_(sim), fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Client::~Client() {
  if (conn_) conn_->close();
  conn_.reset();
  records_.clear();
  ::close(wake_);
  ::close(fd_);
}

void Client::run() {
  while (!broken_ && !service_.stopping()) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int r = ::poll(p, 2, 500);
    if (r < 0) continue;
    if (p[1].revents & POLLIN) {
      std::uint64_t n = 0;
      [[maybe_unused]] ssize_t got = ::read(wake_, &n, sizeof n);
      drain();
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      simusb::Frame f;
      if (!simusb::readFrame(fd_, &f) || !handle(f)) break;
      drain();
      service_.writeMirror();
    }
  }
  // The host went (or the service stops): its connection closes.
  if (conn_) conn_->close();
  service_.writeMirror();
}

void Client::reply(std::uint32_t tag, SysError e, const std::vector<std::uint8_t>& data) {
  simusb::Frame f;
  f.op = simusb::kReply;
  f.tag = tag;
  simusb::putU32(f.body, e);
  f.body.insert(f.body.end(), data.begin(), data.end());
  if (!simusb::writeFrame(fd_, f)) broken_ = true;
}

void Client::done(std::uint32_t tag, SysError e, const std::uint8_t* data, std::size_t n) {
  simusb::Frame f;
  f.op = simusb::kDone;
  f.tag = tag;
  simusb::putU32(f.body, e);
  if (n > 0) f.body.insert(f.body.end(), data, data + n);
  if (!simusb::writeFrame(fd_, f)) broken_ = true;
}

// Answers the transfers that ended.
void Client::drain() {
  std::vector<std::uint32_t> tags;
  {
    std::lock_guard<std::mutex> lock(queueMu_);
    tags.swap(queue_);
  }
  for (std::uint32_t tag : tags) {
    auto it = records_.find(tag);
    if (it == records_.end() || !conn_) continue;
    Record& rec = *it->second;
    std::uint32_t bytes = 0;
    const SysError e = conn_->result(*rec.transfer, &bytes, false);
    if (e == platform::kErrIoIncomplete) continue;
    if (rec.op == simusb::kBulkOut) {
      std::vector<std::uint8_t> count;
      simusb::putU32(count, bytes);
      done(tag, e, count.data(), count.size());
    } else {
      done(tag, e, rec.buffer.data(), std::min<std::size_t>(bytes, rec.buffer.size()));
    }
    records_.erase(it);
  }
}

bool Client::handle(const simusb::Frame& f) {
  const std::vector<std::uint8_t>& b = f.body;
  if (f.op == simusb::kQuit) {
    reply(f.tag, 0);
    service_.requestStop();
    return false;
  }
  if (f.op == simusb::kOpen) {
    if (conn_) {
      reply(f.tag, platform::kErrAccessDenied);
      return true;
    }
    auto c = sim_.createConnection(u"\\\\.\\wpdusb0");
    const SysError e = c->open();
    if (e == 0) conn_ = std::move(c);
    reply(f.tag, e);
    return true;
  }
  if (!conn_) {
    if (f.op == simusb::kBulkOut || f.op == simusb::kBulkIn || f.op == simusb::kInterruptIn) {
      done(f.tag, platform::kErrInvalidHandle, nullptr, 0);
    } else {
      reply(f.tag, platform::kErrInvalidHandle);
    }
    return true;
  }
  switch (f.op) {
    case simusb::kClose: {
      const SysError e = conn_->close();
      drain();
      records_.clear();
      conn_.reset();
      reply(f.tag, e);
      return true;
    }
    case simusb::kPipes: {
      platform::UsbPipes p;
      const SysError e = conn_->pipes(&p);
      std::vector<std::uint8_t> data{p.bulkInAddress, p.bulkOutAddress, p.interruptAddress};
      simusb::putU16(data, p.bulkInPacketSize);
      simusb::putU16(data, p.bulkOutPacketSize);
      simusb::putU16(data, p.interruptPacketSize);
      reply(f.tag, e, data);
      return true;
    }
    case simusb::kResetPipe:
      reply(f.tag, b.size() >= 1 ? conn_->resetPipe(b[0]) : platform::kErrInvalidParameter);
      return true;
    case simusb::kControl: {
      if (b.size() < 12) {
        reply(f.tag, platform::kErrInvalidParameter);
        return true;
      }
      platform::UsbSetup s;
      s.requestType = b[0];
      s.request = b[1];
      s.value = simusb::getU16(&b[2]);
      s.index = simusb::getU16(&b[4]);
      s.length = simusb::getU16(&b[6]);
      const std::uint32_t timeout = simusb::getU32(&b[8]);
      const bool in = (s.requestType & 0x80) != 0;
      std::vector<std::uint8_t> data(s.length);
      if (!in) std::memcpy(data.data(), b.data() + 12, std::min<std::size_t>(s.length, b.size() - 12));
      std::uint32_t n = 0;
      const SysError e = conn_->control(s, data.empty() ? nullptr : data.data(), &n, timeout);
      std::vector<std::uint8_t> out;
      simusb::putU32(out, n);
      if (in) out.insert(out.end(), data.begin(), data.begin() + std::min<std::size_t>(n, data.size()));
      reply(f.tag, e, out);
      return true;
    }
    case simusb::kCancel:
      conn_->cancel();
      drain();  // the transfers it ended are answered before the reply
      reply(f.tag, 0);
      return true;
    case simusb::kBulkOut:
    case simusb::kBulkIn:
    case simusb::kInterruptIn: {
      auto rec = std::make_unique<Record>();
      rec->op = f.op;
      rec->event = std::make_unique<CompletionEvent>(*this, f.tag);
      rec->transfer = conn_->createTransfer(*rec->event);
      if (f.op == simusb::kBulkOut) {
        rec->buffer = b;
      } else {
        const std::uint32_t size = b.size() >= 4 ? simusb::getU32(b.data()) : 0;
        rec->buffer.resize(std::min<std::uint32_t>(size, simusb::kMaxFrame - 64));
      }
      Record* r = rec.get();
      records_[f.tag] = std::move(rec);
      const auto size = static_cast<std::uint32_t>(r->buffer.size());
      SysError e;
      if (f.op == simusb::kBulkOut) {
        e = conn_->bulkOut(r->buffer.data(), size, *r->transfer);
      } else if (f.op == simusb::kBulkIn) {
        e = conn_->bulkIn(r->buffer.data(), size, *r->transfer);
      } else {
        e = conn_->interruptIn(r->buffer.data(), size, *r->transfer);
      }
      if (e != platform::kErrIoPending && !r->event->signalled) {
        // It never started: its outcome is the call's.
        done(f.tag, e, nullptr, 0);
        records_.erase(f.tag);
      }
      return true;
    }
    default:
      reply(f.tag, platform::kErrInvalidParameter);
      return true;
  }
}

}  // namespace

int serveResponder(mtp::sim::SimResponder& responder, const std::string& socketPath, const std::string& mirrorFolder,
                   std::string* error) {
  Service service(responder, socketPath, mirrorFolder);
  return service.run(error);
}

bool stopResponder(const std::string& socketPath, int timeoutMs) {
  const int fd = platform::posix::connectUnixSocket(socketPath);
  if (fd < 0) return false;
  simusb::Frame f;
  f.op = simusb::kQuit;
  f.tag = 1;
  bool ok = simusb::writeFrame(fd, f);
  if (ok) {
    // The service answers, then closes every connection as it stops.
    pollfd p{fd, POLLIN, 0};
    char sink[256];
    int left = timeoutMs;
    ok = false;
    while (left > 0) {
      if (::poll(&p, 1, 100) > 0 && ::recv(fd, sink, sizeof sink, 0) <= 0) {
        ok = true;
        break;
      }
      left -= 100;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace kelva::sim
