#pragma once

// A loopback HTTPS server for tests, with a certificate from the test CA (test_pki.h).
//
//   TlsServer server;                                   // 127.0.0.1, ephemeral port
//   server.on("/ip", {.status = 200, .body = "192.0.2.1\n"});
//   server.redirect("/old", server.url("/ip"));         // 302 with Location
//   server.on("/slow", {.hang = true});                 // never answers
//   ... client.get(ctx, {.url = server.url("/ip")}) ...
//   server.requests();                                  // what arrived: target and headers
//
// Constructing a server calls trustTestCa(), so the process trusts it through SSL_CERT_FILE.
// Paths without a handler answer 404 with an empty body. Requests are recorded in arrival
// order. The destructor releases hanging and delayed handlers, then stops the server.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ombrelyte::test {

// The User-Agent the tests hand to the clients they build.
inline constexpr const char* kAgent = "DynDnsClient-Linux/test";

struct Reply {
  int status = 200;
  std::string body{};
  // Extra response headers, e.g. {"Location", "https://…"}.
  std::vector<std::pair<std::string, std::string>> headers{};
  // Waits this long before answering.
  std::chrono::milliseconds delay{0};
  // Never answers (until the client hangs up or the server is destroyed).
  bool hang = false;
  // Sends the body chunked, without a Content-Length.
  bool chunked = false;
  // Sends the body again and again, chunked, until the client goes away.
  bool endless = false;
};

struct RecordedRequest {
  // Path and query as sent, e.g. "/nic/update?hostname=a.example".
  std::string target;
  // Header names in lower case, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers{};
  // The client's port: equal ports mean a reused connection.
  int remotePort = 0;
  // Whether the connection's TLS handshake resumed an earlier session.
  bool resumed = false;

  bool hasHeader(const std::string& lowerName) const;
  // The first value of a header, or "" when absent.
  std::string header(const std::string& lowerName) const;
};

class TlsServer {
 public:
  enum class Family { kIpv4, kIpv6 };
  enum class Certificate { kTrusted, kUntrusted };

  explicit TlsServer(Family family = Family::kIpv4, Certificate cert = Certificate::kTrusted);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // Whether the loopback address of `family` can be listened on on this machine.
  static bool available(Family family);

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" + path, or "https://[::1]:<port>" + path.
  std::string url(const std::string& path) const;

  void on(const std::string& path, Reply reply);
  void on(const std::string& path, std::function<Reply(const RecordedRequest&)> handler);
  void redirect(const std::string& path, const std::string& location, int status = 302);

  std::vector<RecordedRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  Family family_;
};

}  // namespace ombrelyte::test
