#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace ombrelyte::net {

enum class AddressFamily { kAny, kIpv4, kIpv6 };

// libcurl reuses no connection that has been idle longer than this (CURLOPT_MAXAGE_CONN).
inline constexpr std::chrono::seconds kConnectionReuseAge{118};

// Where distributions keep the trusted roots as a hashed directory: Debian and Ubuntu, then
// current Fedora and RHEL.
inline constexpr std::array<std::string_view, 2> kSystemCaDirs = {
    "/etc/ssl/certs", "/etc/pki/ca-trust/extracted/pem/directory-hash"};

struct ClientOptions {
  // Family of the name lookup and of the connection (with a proxy: of the proxy connection).
  AddressFamily family = AddressFamily::kAny;
  // Total time of one request: connecting, TLS, every redirect, head and body.
  std::chrono::milliseconds timeout{10000};
  // Where credentials or packages travel, a redirect may only lead to https.
  bool httpsRedirectsOnly = false;
  // Sent as the User-Agent header of every request.
  std::string userAgent{};
  // Hashed certificate directories (OpenSSL's <subject hash>.<n> names), tried in order as the
  // trust store when SSL_CERT_FILE and SSL_CERT_DIR are unset.
  std::vector<std::string> caDirCandidates{kSystemCaDirs.begin(), kSystemCaDirs.end()};
  // Keeps a request's connections open for the next request. Only for a caller whose next
  // request is certain to come within kConnectionReuseAge: an older connection is never
  // reused, and until then it costs the server an idle socket.
  bool keepConnections = false;
  // IPv6 connections ask for a stable source address, not a temporary privacy one (see
  // preferStableSource in net/source_preference.h); IPv4 connections are not touched.
  bool preferStableSource = false;
};

struct BasicAuth {
  std::string user;
  std::string password;
};

struct Request {
  std::string url;
  // Carried on a redirect only to the same host or one of its subdomains.
  std::optional<BasicAuth> auth{};
  // Reading stops after this many body bytes; that is not an error.
  std::size_t maxBodyBytes = 0;
};

struct Response {
  long status = 0;
  // The reason phrase as the server sent it; may be empty.
  std::string reason;
  // At most maxBodyBytes of the body (with get(); empty with download()).
  std::string body;
  // Whether the body was cut at the limit.
  bool truncated = false;
};

// Receives body bytes as they arrive during download(); returning an error aborts the
// transfer, and download() returns that error.
using BodySink = std::function<Status(std::string_view chunk)>;

// The one HTTP client of the program, over libcurl. Sends GET requests with the User-Agent
// header and no other header of its own (plus Authorization when asked), follows at most 10
// redirects to http or https only, verifies TLS against the system's roots (SSL_CERT_FILE and
// SSL_CERT_DIR replace them when set as the client is made) and takes proxies from the usual
// environment variables. The system's roots are the first of options.caDirCandidates that holds at
// least one hashed name, where OpenSSL reads only the issuers a handshake asks for; with none,
// libcurl's built-in defaults (which parse the whole bundle for every new connection).
//
// Contract: a transport failure (name lookup, connect, TLS, time-out, too many redirects,
// cancelled context) is an Error whose text is libcurl's own. Any HTTP status is a
// Response, not an error. Cancelling the context ends a running request within
// milliseconds. A request's connections serve its redirects and are closed when it returns,
// unless options.keepConnections keeps them for the next request. TLS sessions are kept
// while the client lives, and a later handshake with the same host name and port resumes
// one (with the same verification); a session is never offered to another host name.
// Several threads may use one client at once; each running request has its own
// connections then.
class HttpClient {
 public:
  explicit HttpClient(ClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<Response> get(const Context& ctx, const Request& request);

  // Like get(), but hands the body (at most request.maxBodyBytes) to `sink` instead of
  // keeping it; Response::body stays empty.
  Result<Response> download(const Context& ctx, const Request& request, const BodySink& sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrelyte::net
