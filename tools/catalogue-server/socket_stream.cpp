/*
 * Implements the stream that a route uses for one accepted connection. Reads are served from a
 * 4096-byte buffer, which one recv refills only when it is empty. Each write is a single send.
 * Every wait polls in slices of at most 50 ms, so the shared stopping flag is checked between
 * slices. close() only sets the closed flag and shuts the socket down in both directions. It
 * leaves the descriptor open, and from then on every wait, read and write fails at once.
 */
#include "socket_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelva::catalogue_server {

namespace {

constexpr int kSliceMs = 50;

// Only IPv4 and IPv6 are decoded. For any other family the zeroed text leaves ip empty and port
// unchanged.
void addressText(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

}  // namespace

SocketStream::SocketStream(socket_t sock, const std::atomic<bool>& stopping, int timeoutMs)
    : sock_(sock), stopping_(stopping), timeoutMs_(timeoutMs) {}

bool SocketStream::waitFor(short events, int timeoutMs) const {
  if (closed_) return false;
  int waited = 0;
  for (;;) {
    if (stopping_) return false;
    pollfd p{sock_, events, 0};
    // Example: with a timeout of 120 ms the slices are 50, 50 and 20. After the third slice waited
    // reaches 120 and the call gives up. A timeout of 0 polls once without blocking and then
    // fails.
    int slice = std::min(kSliceMs, std::max(0, timeoutMs - waited));
    int r = ::poll(&p, 1, slice);
    if (r > 0) return true;
    // An interrupted poll is counted as a slice with no event and the wait goes on. Any other poll
    // error ends the wait.
    if (r < 0 && errno != EINTR) return false;
    waited += slice;
    if (waited >= timeoutMs) return false;
  }
}

bool SocketStream::waitReadable(int timeoutMs) const {
  if (closed_) return false;
  // Bytes still in the buffer count as readable even when the socket itself is empty, so no poll
  // is made.
  if (bufferBegin_ < bufferEnd_) return true;
  return waitFor(POLLIN, timeoutMs);
}

bool SocketStream::is_readable() const { return waitReadable(timeoutMs_); }

bool SocketStream::is_writable() const {
  if (!waitFor(POLLOUT, timeoutMs_)) return false;
  // A peer that has gone away shows as readable with nothing to read.
  pollfd p{sock_, POLLIN, 0};
  // No pending input means the peer is still there. Pending input that a peek reads as 0 bytes
  // (end of stream) or as an error means the peer is gone.
  if (::poll(&p, 1, 0) <= 0) return true;
  char c;
  return ::recv(sock_, &c, 1, MSG_PEEK) > 0;
}

ssize_t SocketStream::read(char* ptr, size_t size) {
  if (closed_) return -1;
  if (bufferBegin_ == bufferEnd_) {
    if (!waitFor(POLLIN, timeoutMs_)) return -1;
    ssize_t n;
    do {
      n = ::recv(sock_, buffer_, sizeof buffer_, 0);
    } while (n < 0 && errno == EINTR);
    // End of stream (0) and a failed recv (-1) are passed on unchanged, and the buffer stays
    // empty.
    if (n <= 0) return n;
    bufferBegin_ = 0;
    bufferEnd_ = static_cast<std::size_t>(n);
  }
  // This returns a short count when the buffer holds fewer bytes than asked for. The rest of the
  // buffer waits for the next call.
  std::size_t n = std::min(size, bufferEnd_ - bufferBegin_);
  std::memcpy(ptr, buffer_ + bufferBegin_, n);
  bufferBegin_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t SocketStream::write(const char* ptr, size_t size) {
  if (closed_ || !waitFor(POLLOUT, timeoutMs_)) return -1;
  ssize_t n;
  do {
    n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool SocketStream::sendAll(const char* data, std::size_t size) {
  while (size > 0) {
    // A partial send is fine: the loop moves past the bytes that were sent and tries again with
    // the rest.
    ssize_t n = write(data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void SocketStream::close() {
  if (closed_) return;
  closed_ = true;
  ::shutdown(sock_, SHUT_RDWR);
}

void SocketStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressText(addr, ip, port);
}

void SocketStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressText(addr, ip, port);
}

socket_t SocketStream::socket() const { return sock_; }

}  // namespace kelva::catalogue_server
