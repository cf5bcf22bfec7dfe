// An httplib::Stream over one accepted connection, owned by the worker that
// serves it. Unlike the library's own stream it lets a route write raw bytes
// and close the connection (for the fault answers), and every wait is cut
// into short slices so that a stopping server never waits for a slow peer.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <string>

namespace kelva::catalogue_server {

class SocketStream final : public httplib::Stream {
 public:
  // `stopping` must outlive the stream; `timeoutMs` bounds each read and write.
  SocketStream(socket_t sock, const std::atomic<bool>& stopping, int timeoutMs);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override;

  // True once bytes wait to be read (buffered or on the socket); false after
  // `timeoutMs`, on stop, or when the connection was closed here.
  bool waitReadable(int timeoutMs) const;
  // Sends every byte; false when the peer is gone or the server stops.
  bool sendAll(const char* data, std::size_t size);
  // Ends the connection now (FIN to the peer); later reads and writes fail,
  // so whatever the library still wants to send goes nowhere.
  void close();
  bool closed() const { return closed_; }

 private:
  bool waitFor(short events, int timeoutMs) const;

  socket_t sock_;
  const std::atomic<bool>& stopping_;
  int timeoutMs_;
  bool closed_ = false;
  char buffer_[4096];
  std::size_t bufferBegin_ = 0;
  std::size_t bufferEnd_ = 0;
};

}  // namespace kelva::catalogue_server
