/*
 * Runs an httplib TLS server on a loopback port, on a thread of its own, and answers GET requests
 * from a table of handlers keyed by path. serve() records each request, asks its handler for a
 * Reply, and then delays, streams or sends that reply whole. The mutex in Impl guards the stop
 * flag, the handler table and the recording, which the test's thread and the server's threads
 * share. The destructor must raise the stop flag before it joins, because waiting and streaming
 * replies end by seeing it.
 */
#include "support/tls_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "support/test_pki.h"

namespace ombrelyte::test {

using Handler = std::function<Reply(const RecordedRequest&)>;

struct TlsServer::Impl {
  explicit Impl(const TestPki& pki) : server(pki.serverCert.get(), pki.serverKey.get()) {}

  httplib::SSLServer server;
  std::thread thread;
  mutable std::mutex mu;
  std::condition_variable stopCv;
  bool stopping = false;
  std::map<std::string, Handler> handlers;
  std::vector<RecordedRequest> recorded;

  // Sleeps for `delay` (or for ever), and gives up early when the server stops or the
  // client hangs up, so a cancelled request does not keep a worker thread; false then.
  bool pause(std::chrono::milliseconds delay, bool forever, const httplib::Request& req) {
    const auto deadline = std::chrono::steady_clock::now() + delay;
    const int fd = req.ssl != nullptr ? SSL_get_fd(req.ssl) : -1;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The deadline is ignored here: `left` never reaches zero, so a wait without end can only
      // return false.
      if (forever) left = std::chrono::milliseconds(20);
      // With a delay of 50 ms the loop waits about 20, 20 and 10 ms, then arrives here with
      // nothing left.
      if (left.count() <= 0) return true;
      {
        std::unique_lock lock(mu);
        // A stop wakes this wait at once, but a hang-up does not, so slices of at most 20 ms bound
        // how late the poll below notices one.
        if (stopCv.wait_for(lock, std::min(left, std::chrono::milliseconds(20)),
                            [&] { return stopping; })) {
          return false;
        }
      }
      // The zero timeout makes poll() a mere look at the socket. Without TLS, fd is -1 and the
      // look is skipped.
      pollfd p{fd, POLLRDHUP, 0};
      if (fd >= 0 && poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        return false;
      }
    }
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.target = req.target;
    rec.remotePort = req.remote_port;
    rec.resumed = req.ssl != nullptr && SSL_session_reused(req.ssl) == 1;
    for (const auto& [name, value] : req.headers) {
      // Lower case is what hasHeader() and header() compare against. tolower() needs the unsigned
      // char, as a negative char would be undefined behaviour.
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // cpp-httplib adds the peer's address as pseudo headers; they were not sent.
      if (lower == "remote_addr" || lower == "remote_port" || lower == "local_addr" ||
          lower == "local_port") {
        continue;
      }
      rec.headers.emplace_back(lower, value);
    }
    // The handler is copied out and called without the lock, so it may itself call on() or
    // requests() without a deadlock.
    Handler handler;
    {
      std::lock_guard lock(mu);
      // Recorded before the handler and any delay, so a test can see a request that is still
      // hanging.
      recorded.push_back(rec);
      // The lookup uses the path without its query: "/nic/update?hostname=a.example" finds the
      // handler for "/nic/update".
      if (auto it = handlers.find(req.path); it != handlers.end()) handler = it->second;
    }
    Reply reply = handler ? handler(rec) : Reply{.status = 404};
    if ((reply.hang || reply.delay.count() > 0) && !pause(reply.delay, reply.hang, req)) return;
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.endless || reply.chunked) {
      // The provider runs after serve() has returned and `reply` is gone, so it shares ownership
      // of a copy of the body.
      auto body = std::make_shared<std::string>(reply.body);
      const bool endless = reply.endless;
      res.set_chunked_content_provider(
          "text/plain", [this, body, endless](size_t, httplib::DataSink& sink) {
            if (!body->empty() && !sink.write(body->data(), body->size())) return false;
            // A plain chunked reply sends its body once and ends the stream. An endless one
            // returns without done(), so httplib calls the provider again until a write fails or
            // the server stops.
            if (!endless) {
              sink.done();
              return true;
            }
            std::lock_guard lock(mu);
            return !stopping;
          });
    } else {
      res.set_content(reply.body, "text/plain");
    }
  }
};

// The comparison is exact, so a name with capitals never matches the stored lower-case names.
bool RecordedRequest::hasHeader(const std::string& lowerName) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return h.first == lowerName; });
}

// An empty value and a missing header look the same here; hasHeader() tells them apart.
std::string RecordedRequest::header(const std::string& lowerName) const {
  for (const auto& [name, value] : headers) {
    if (name == lowerName) return value;
  }
  return "";
}

TlsServer::TlsServer(Family family, Certificate cert) : family_(family) {
  trustTestCa();
  impl_ = std::make_unique<Impl>(cert == Certificate::kTrusted ? TestPki::trusted()
                                                               : TestPki::untrusted());
  // Capturing `this` is sound because the deleted copy operations leave the class without a move
  // too, so its address stays fixed.
  impl_->server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    impl_->serve(req, res);
  });
  port_ = impl_->server.bind_to_any_port(family == Family::kIpv4 ? "127.0.0.1" : "::1");
  // Thrown before the thread starts, so there is nothing to join.
  if (port_ <= 0) throw std::runtime_error("test server: cannot listen on loopback");
  // listen_after_bind() blocks until stop(), hence the thread. The constructor then waits for the
  // server to run, so no caller meets one that has not begun.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::yield();
}

TlsServer::~TlsServer() {
  {
    // Setting the flag under the lock keeps pause() from missing the wake-up between testing the
    // flag and falling asleep.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopCv.notify_all();
  impl_->server.stop();
  impl_->thread.join();
}

// Tries a bind to port 0, which lets the kernel pick a free port, so a busy port cannot make the
// family look unavailable.
bool TlsServer::available(Family family) {
  const int fd = socket(family == Family::kIpv4 ? AF_INET : AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  bool ok;
  if (family == Family::kIpv4) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  } else {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  close(fd);
  return ok;
}

// An IPv6 host needs brackets to keep its colons apart from the port's. An empty path gives the
// bare base URL.
std::string TlsServer::url(const std::string& path) const {
  const std::string host = family_ == Family::kIpv4 ? "127.0.0.1" : "[::1]";
  return "https://" + host + ":" + std::to_string(port_) + path;
}

void TlsServer::on(const std::string& path, Reply reply) {
  on(path, [reply](const RecordedRequest&) { return reply; });
}

void TlsServer::on(const std::string& path, std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  // A second call for the same path replaces its handler, even while the server is running.
  impl_->handlers[path] = std::move(handler);
}

void TlsServer::redirect(const std::string& path, const std::string& location, int status) {
  on(path, Reply{.status = status, .headers = {{"Location", location}}});
}

// Returns a copy, so requests that arrive later do not change what the caller holds.
std::vector<RecordedRequest> TlsServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

}  // namespace ombrelyte::test
