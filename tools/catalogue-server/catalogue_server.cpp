#include "catalogue_server.h"

#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "common/util/text_case.h"
#include "catalogue.h"
#include "socket_stream.h"

namespace kelva::catalogue_server {

namespace {

constexpr int kIoTimeoutMs = 10000;
constexpr int kKeepAliveMs = 5000;
constexpr std::size_t kBlock = 16384;
constexpr std::uint64_t kWholeBody = 1 << 20;
constexpr std::uint64_t kMaxGenerated = std::uint64_t(1) << 40;

// The connection that the current worker thread serves: the routes reach
// the raw socket through it for the fault answers.
thread_local SocketStream* t_stream = nullptr;

// httplib's server with our own connection loop, so that the loop's stream
// is one we can write raw bytes to and close.
class HttpServer : public httplib::Server {
 public:
  explicit HttpServer(const std::atomic<bool>& stopping) : stopping_(stopping) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    bool ok = false;
    {
      SocketStream strm(sock, stopping_, kIoTimeoutMs);
      t_stream = &strm;
      for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
        if (stopping_ || svr_sock_ == INVALID_SOCKET) break;
        if (!strm.waitReadable(kKeepAliveMs)) break;
        bool closed = false;
        ok = process_request(strm, left == 1 || stopping_, closed, nullptr);
        if (!ok || closed || strm.closed()) break;
      }
      t_stream = nullptr;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  const std::atomic<bool>& stopping_;
};

// An answer as a route wants it sent; faults and the synthetic routes bend it.
struct Reply {
  int status = 200;
  std::string contentType = "text/plain";
  std::string body;
  bool generated = false;  // `size` bytes, byte i = i % 251, instead of `body`
  std::uint64_t size = 0;
  FaultLength length = FaultLength::Actual;
  std::string declaredLength;
  bool cut = false;
  std::uint64_t cutAt = 0;
  bool drop = false;
  bool stall = false;   // after the cut: keep the connection open, send nothing
  bool silent = false;  // no answer at all, the connection kept open
  int delayMs = 0;
  int chunkDelayMs = 0;

  std::uint64_t bodySize() const { return generated ? size : body.size(); }
  void fill(std::uint64_t offset, char* out, std::size_t n) const {
    if (generated) {
      for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<char>((offset + k) % 251);
    } else {
      std::copy_n(body.data() + offset, n, out);
    }
  }
};

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string contentTypeFor(const std::string& name) {
  static const std::map<std::string, std::string> types = {
      {"xml", "text/xml"},         {"txt", "text/plain"},      {"css", "text/css"},
      {"html", "text/html"},       {"htm", "text/html"},       {"pdf", "application/pdf"},
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},     {"gif", "image/gif"},
      {"png", "image/png"},        {"bmp", "image/bmp"},       {"7z", "application/x-7z-compressed"},
      {"exe", "application/octet-stream"}};
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "application/octet-stream";
  const std::string ext = name.substr(dot + 1);
  auto it = types.find(kelva::lowerAscii(ext));
  return it == types.end() ? "application/octet-stream" : it->second;
}

bool parseNumber(const std::string& text, std::uint64_t max, std::uint64_t* out) {
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (kelva::equalsNoCase(k, name)) return v;
  return {};
}

struct Server::Impl {
  Options options;
  std::atomic<bool> stopping{false};
  HttpServer http{stopping};
  std::thread thread;
  std::atomic<bool> listenEnded{false};
  bool started = false;
  bool stopped = false;
  int port = 0;
  std::string base;
  Catalogue catalogue;
  bool hasCatalogue = false;

  mutable std::mutex mutex;  // records, faults, sessions
  std::vector<RecordedRequest> records;
  std::map<std::string, Fault> faults;
  struct Session {
    std::string project;
    std::string vk;
  };
  std::map<std::string, Session> sessions;  // by GUID

  std::mutex sleepMutex;
  std::condition_variable sleepWake;

  // False when the server stops during the wait.
  bool sleepMs(int ms) {
    std::unique_lock<std::mutex> lock(sleepMutex);
    return !sleepWake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping.load(); });
  }

  std::size_t record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    std::size_t q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.userAgent = req.get_header_value("User-Agent");
    r.contentType = req.get_header_value("Content-Type");
    r.bodyLength = req.body.size();
    r.body = req.body.substr(0, RecordedRequest::kMaxRecordedBody);
    if (req.path.size() > 7 && (req.path.rfind("/use-vk") == req.path.size() - 7 ||
                                req.path.find("/content-list") != std::string::npos)) {
      r.vk = req.get_param_value("vk");
      r.guid = req.get_param_value("guid");
    }
    std::lock_guard<std::mutex> lock(mutex);
    records.push_back(std::move(r));
    return records.size() - 1;
  }

  bool applyFault(const std::string& path, Reply* r) {
    Fault f;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto best = faults.end();
      for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (path.compare(0, it->first.size(), it->first) == 0 &&
            (best == faults.end() || it->first.size() > best->first.size()))
          best = it;
      }
      if (best == faults.end()) return false;
      f = best->second;
      if (best->second.times > 0 && --best->second.times == 0) faults.erase(best);
    }
    if (f.status != 0) r->status = f.status;
    r->delayMs += f.delayMs;
    if (f.body == FaultBody::Empty) {
      r->body.clear();
      r->generated = false;
    } else if (f.body == FaultBody::Truncated || f.body == FaultBody::Stalled) {
      r->cut = true;
      r->cutAt = f.truncateAt;
      r->stall = f.body == FaultBody::Stalled;
    }
    if (f.length != FaultLength::Actual) {
      r->length = f.length;
      r->declaredLength = f.declaredLength;
    }
    r->drop = r->drop || f.drop;
    r->silent = r->silent || f.silent;
    return true;
  }

  // Keeps a stalled connection open, sending nothing, until the client
  // closes it or the server stops; what the client still sends is read and
  // dropped.
  void holdOpen(SocketStream& strm) {
    const socket_t sock = strm.socket();
    char sink[4096];
    while (!stopping) {
      pollfd p{sock, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno != EINTR) return;
      if (ready <= 0) continue;
      const ssize_t n = ::recv(sock, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0) return;  // the client closed its end
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    }
  }

  void send(const httplib::Request& req, httplib::Response& res, Reply r) {
    const bool faulted = applyFault(req.path, &r);
    if (r.delayMs > 0 && !sleepMs(r.delayMs)) r.drop = true;
    SocketStream* strm = t_stream;
    if (r.drop || stopping) {
      if (strm) strm->close();
      return;
    }
    if (r.silent) {
      if (strm) {
        holdOpen(*strm);
        strm->close();
      }
      return;
    }
    res.status = r.status;
    if (!faulted && !r.cut && r.length != FaultLength::Declared) {
      sendThroughLibrary(res, std::move(r));
      return;
    }
    if (strm) {
      if (sendRaw(*strm, r, req.method == "HEAD") && r.stall) holdOpen(*strm);
      strm->close();
    }
  }

  void sendThroughLibrary(httplib::Response& res, Reply r) {
    // A provider with nothing to provide makes the library send no length at
    // all, so small bodies go out whole.
    if (r.chunkDelayMs == 0 && r.length == FaultLength::Actual && r.bodySize() <= kWholeBody) {
      if (r.generated) {
        r.body.resize(static_cast<std::size_t>(r.size));
        r.fill(0, r.body.data(), r.body.size());
      }
      res.set_content(r.body, r.contentType);
      return;
    }
    if (r.length == FaultLength::Actual && r.bodySize() == 0) {
      res.set_content("", r.contentType);
      return;
    }
    auto source = std::make_shared<Reply>(std::move(r));
    auto block = [this, source](std::size_t offset, std::size_t n, httplib::DataSink& sink) {
      if (offset > 0 && source->chunkDelayMs > 0 && !sleepMs(source->chunkDelayMs)) return false;
      std::string data(n, '\0');
      source->fill(offset, data.data(), n);
      return sink.write(data.data(), n);
    };
    const std::uint64_t size = source->bodySize();
    if (source->length == FaultLength::None) {
      res.set_chunked_content_provider(source->contentType,
                                       [size, block](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset >= size) {
                                           sink.done();
                                           return true;
                                         }
                                         return block(offset, std::min<std::uint64_t>(kBlock, size - offset), sink);
                                       });
    } else {
      res.set_content_provider(size, source->contentType,
                               [size, block](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return block(offset, std::min<std::uint64_t>(kBlock, size - offset), sink);
                               });
    }
  }

  bool sendRaw(SocketStream& strm, const Reply& r, bool head) {
    const std::uint64_t size = r.bodySize();
    std::string text = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonPhrase(r.status) + "\r\n";
    text += "Content-Type: " + r.contentType + "\r\n";
    if (r.length == FaultLength::Actual) text += "Content-Length: " + std::to_string(size) + "\r\n";
    else if (r.length == FaultLength::Declared) text += "Content-Length: " + r.declaredLength + "\r\n";
    else text += "Transfer-Encoding: chunked\r\n";
    text += "Connection: close\r\n\r\n";
    if (!strm.sendAll(text.data(), text.size())) return false;
    if (head) return true;
    const std::uint64_t limit = r.cut ? std::min(r.cutAt, size) : size;
    const bool chunked = r.length == FaultLength::None;
    std::string data;
    for (std::uint64_t offset = 0; offset < limit; offset += kBlock) {
      if (offset > 0 && r.chunkDelayMs > 0 && !sleepMs(r.chunkDelayMs)) return false;
      const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - offset));
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, limit - offset));
      data.resize(n);
      r.fill(offset, data.data(), n);
      if (chunked) {
        char line[32];
        int len = std::snprintf(line, sizeof line, "%zx\r\n", chunk);
        if (!strm.sendAll(line, static_cast<std::size_t>(len))) return false;
      }
      if (!strm.sendAll(data.data(), n)) return false;
      if (chunked && n == chunk && !strm.sendAll("\r\n", 2)) return false;
    }
    if (chunked && !r.cut) return strm.sendAll("0\r\n\r\n", 5);
    return true;
  }

  // ---- routes ----------------------------------------------------------

  static Reply text(std::string body, int status = 200) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }

  static Reply fileReply(std::string body, const std::string& name) {
    Reply r;
    r.body = std::move(body);
    r.contentType = contentTypeFor(name);
    return r;
  }

  Reply directory(const httplib::Request& req) {
    const std::string project = req.get_param_value("project-id");
    if (!hasCatalogue) return text("&status=no-catalogue");
    if (project.empty()) return text("&status=missing-parameter");
    if (!catalogue.hasProject(project)) return text("&status=unknown-project");
    const std::string prefix = base + "/projects/" + project;
    return text("&status=ok&project=" +
                urlEncode(encodeRecord({{"project-id", project}, {"project-server-prefix", prefix}})));
  }

  Reply useVk(const httplib::Request& req, const std::string& project) {
    const std::string guid = req.get_param_value("guid");
    const std::string vk = req.get_param_value("vk");
    if (!hasCatalogue) return text("&status=no-catalogue");
    if (guid.empty() || vk.empty()) return text("&status=missing-parameter");
    if (!catalogue.hasProject(project)) return text("&status=unknown-project");
    const VkEntry* entry = catalogue.findVk(project, vk);
    if (!entry) return text("&status=unknown-vk");
    if (entry->useVkStatus == "ok") {
      std::lock_guard<std::mutex> lock(mutex);
      sessions[guid] = Session{project, entry->vk};
    }
    return text("&status=" + urlEncode(entry->useVkStatus));
  }

  Reply contentList(const httplib::Request& req, const std::string& project) {
    const std::string guid = req.get_param_value("guid");
    if (!hasCatalogue) return text("&status=no-catalogue");
    if (guid.empty()) return text("&status=missing-parameter");
    Session session;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = sessions.find(guid);
      if (it == sessions.end() || it->second.project != project) return text("&status=unknown-guid");
      session = it->second;
    }
    return text(catalogue.contentList(*catalogue.findVk(session.project, session.vk), base));
  }

  Reply download(const std::string& id, const std::string& name) {
    const Item* item = hasCatalogue ? catalogue.item(id) : nullptr;
    std::string body;
    // A program's detached signature is served beside it, as the publishing
    // tool stored it (over the program as published, before any scrambling).
    const std::string suffix = ".sig";
    if (item && !item->filePath.empty() && name == item->downloadName + suffix &&
        readWholeFile(item->filePath + suffix, &body)) {
      return fileReply(std::move(body), name);
    }
    if (!item || item->downloadName != name || !catalogue.itemBody(*item, base, &body)) return text("not found\n", 404);
    return fileReply(std::move(body), name);
  }

  Reply folderFile(const std::string& folder, const std::string& relative, bool utf16Sources) {
    if (!hasCatalogue) return text("not found\n", 404);
    std::size_t begin = 0;
    while (begin <= relative.size()) {
      std::size_t end = relative.find('/', begin);
      if (end == std::string::npos) end = relative.size();
      if (!isSafeName(std::string_view(relative).substr(begin, end - begin))) return text("not found\n", 404);
      begin = end + 1;
    }
    const std::string path = catalogue.dir() + "/" + folder + "/" + relative;
    std::string body;
    if (readWholeFile(path, &body)) return fileReply(std::move(body), relative);
    std::string source;
    if (utf16Sources && readWholeFile(path + ".utf8", &source)) {
      if (!utf8ToUtf16le(source, &body)) return text("malformed UTF-8 in " + relative + ".utf8\n", 500);
      return fileReply(std::move(body), relative);
    }
    return text("not found\n", 404);
  }

  Reply testBytes(const httplib::Request& req) {
    Reply r;
    r.contentType = "application/octet-stream";
    r.generated = true;
    std::uint64_t v = 0;
    auto number = [&](const char* key, std::uint64_t max, std::uint64_t* out) {
      if (!req.has_param(key)) return true;
      return parseNumber(req.get_param_value(key), max, out);
    };
    if (!req.has_param("n") || !number("n", kMaxGenerated, &r.size)) return text("n=N (bytes) is required\n", 400);
    v = 200;
    if (!number("status", 599, &v) || v < 100) return text("bad status\n", 400);
    r.status = static_cast<int>(v);
    v = 0;
    if (!number("delay_ms", 3600000, &v)) return text("bad delay_ms\n", 400);
    r.delayMs = static_cast<int>(v);
    v = 0;
    if (!number("chunk_delay_ms", 3600000, &v)) return text("bad chunk_delay_ms\n", 400);
    r.chunkDelayMs = static_cast<int>(v);
    if (req.has_param("declare")) {
      const std::string d = req.get_param_value("declare");
      if (d == "none") {
        r.length = FaultLength::None;
      } else {
        r.length = FaultLength::Declared;
        r.declaredLength = d;
      }
    }
    if (req.has_param("cut")) {
      if (!number("cut", kMaxGenerated, &r.cutAt)) return text("bad cut\n", 400);
      r.cut = true;
    }
    r.drop = req.get_param_value("drop") == "1";
    if (req.has_param("stall")) {
      const std::string stall = req.get_param_value("stall");
      if (stall == "head") {
        r.silent = true;
      } else {
        if (!number("stall", kMaxGenerated, &r.cutAt)) return text("bad stall\n", 400);
        r.cut = true;
        r.stall = true;
      }
    }
    return r;
  }

  Reply requestListing(std::size_t upTo) {
    std::string out;
    std::lock_guard<std::mutex> lock(mutex);
    for (std::size_t i = 0; i < upTo && i < records.size(); ++i) {
      const RecordedRequest& r = records[i];
      out += r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query) + "\t" + r.userAgent + "\t" +
             r.contentType + "\t" + std::to_string(r.bodyLength) + "\n";
    }
    return text(std::move(out));
  }

  void installRoutes() {
    using httplib::Request;
    using httplib::Response;
    auto route = [this](std::function<Reply(const Request&)> make) {
      return [this, make](const Request& req, Response& res) {
        record(req);
        send(req, res, make(req));
      };
    };
    auto getAndPost = [&](const std::string& pattern, const httplib::Server::Handler& h) {
      http.Get(pattern, h);
      http.Post(pattern, h);
    };

    http.Get("/", route([](const Request&) {
      Reply r = text("<html><body><p>Kelva reference catalogue server</p></body></html>\n");
      r.contentType = "text/html";
      return r;
    }));
    http.Get("/cocoon/bls/directory/get-project-details", route([this](const Request& req) { return directory(req); }));
    http.Get(R"(/projects/([^/]+)/use-vk)", route([this](const Request& req) { return useVk(req, req.matches[1]); }));
    http.Get(R"(/projects/([^/]+)/content-list)",
             route([this](const Request& req) { return contentList(req, req.matches[1]); }));
    http.Get(R"(/download/([^/]+)/([^/]+))",
             route([this](const Request& req) { return download(req.matches[1], req.matches[2]); }));
    http.Get(R"(/files/(.+))", route([this](const Request& req) { return folderFile("files", req.matches[1], false); }));
    http.Get(R"(/kelva/Config/([^/]+))",
             route([this](const Request& req) { return folderFile("Config", req.matches[1], true); }));
    http.Get(R"(/kelva/gui/([^/]+))", route([this](const Request& req) { return folderFile("gui", req.matches[1], false); }));

    getAndPost("/test/bytes", route([this](const Request& req) { return testBytes(req); }));
    getAndPost("/test/echo", route([](const Request& req) {
      Reply r = text(req.body);
      r.contentType = req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "application/octet-stream";
      return r;
    }));
    http.Get(R"(/test/target/.*)", route([](const Request& req) { return text(req.target); }));
    http.Get("/test/headers", route([](const Request& req) {
      std::string out;
      for (const auto& [name, value] : req.headers) out += name + ": " + value + "\n";
      return text(std::move(out));
    }));
    http.Get("/test/requests", [this](const Request& req, Response& res) {
      const std::size_t index = record(req);
      send(req, res, requestListing(index));
    });

    auto notFound = route([](const Request&) { return text("not found\n", 404); });
    http.Get(".*", notFound);
    http.Post(".*", notFound);
    http.Put(".*", notFound);
    http.Delete(".*", notFound);
  }
};

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() { stop(); }

bool Server::start(const Options& options, std::string* error) {
  std::string ignored;
  std::string& why = error ? *error : ignored;
  if (impl_->started) {
    why = "the server was started before";
    return false;
  }
  impl_->options = options;
  if (!options.catalogueDir.empty()) {
    if (!impl_->catalogue.load(options.catalogueDir, &why)) return false;
    impl_->hasCatalogue = true;
  }
  const std::size_t threads = std::max<std::size_t>(1, options.threads);
  impl_->http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  impl_->installRoutes();
  int port = options.port;
  if (port == 0) {
    port = impl_->http.bind_to_any_port(options.host);
    if (port <= 0) {
      why = "cannot bind " + options.host + " to any port";
      return false;
    }
  } else if (!impl_->http.bind_to_port(options.host, port)) {
    why = "cannot bind " + options.host + ":" + std::to_string(port);
    return false;
  }
  impl_->port = port;
  impl_->base = "http://" + (options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host) +
                ":" + std::to_string(port);
  impl_->started = true;
  impl_->thread = std::thread([this] {
    impl_->http.listen_after_bind();
    impl_->listenEnded = true;
  });
  // The library ignores a stop() that comes before its accept loop runs, so
  // the server counts as started only once that loop is running.
  while (!impl_->http.is_running()) {
    if (impl_->listenEnded) {
      impl_->thread.join();
      impl_->started = false;
      why = "the accept loop ended at once";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void Server::stop() {
  if (!impl_->started || impl_->stopped) return;
  impl_->stopped = true;
  {
    std::lock_guard<std::mutex> lock(impl_->sleepMutex);
    impl_->stopping = true;
  }
  impl_->sleepWake.notify_all();
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int Server::port() const { return impl_->port; }

std::string Server::baseUrl() const { return impl_->base; }

std::vector<RecordedRequest> Server::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->records;
}

void Server::clearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->records.clear();
}

void Server::setFault(const std::string& pathPrefix, const Fault& fault) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (fault.times == 0) {
    impl_->faults.erase(pathPrefix);
    return;
  }
  impl_->faults[pathPrefix] = fault;
}

void Server::clearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->faults.clear();
}

}  // namespace kelva::catalogue_server
