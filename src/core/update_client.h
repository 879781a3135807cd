#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "core/update_response.h"
#include "net/http_client.h"

namespace ombrelyte {

// Tells the update service the current addresses of the configured host name.
//
// Contract: one request per call, never retried. Either address may be empty, not both.
// An error (transport failure, with the HTTP client's own text) comes without a UpdateResponse.
class UpdateClient {
 public:
  virtual ~UpdateClient() = default;
  virtual Result<UpdateResponse> sendUpdate(const Context& ctx,
                                            const std::optional<std::string>& ipv4,
                                            const std::optional<std::string>& ipv6) = 0;
};

// Sends GET <base>/nic/update?hostname=…&myip=…&myipv6=… with HTTP Basic authentication
// (host name as user, API key as password) over HTTPS.
//
// Contract: both addresses empty gives the error "SendUpdate braucht mindestens eine
// Adresse" and sends nothing. A non-blank answer (first 4096 bytes) is parsed whatever the
// HTTP status; a blank one is classified by the status after the WARN line "Leerer Body bei
// HTTP <status> von <hostname> — Status-Code als Fallback.". Redirects may lead to https
// only, so the key never travels in clear text. The key appears in no log line or error.
class HttpUpdateClient : public UpdateClient {
 public:
  static constexpr std::chrono::seconds kTimeout{15};

  // `baseUrl` is the service's origin, without a trailing slash; tests shorten `timeout`.
  // `keepConnections` keeps the connection for the next call (see net::ClientOptions).
  HttpUpdateClient(std::string hostname, std::string apiKey, Log log, std::string baseUrl,
                   const std::string& userAgent, std::chrono::milliseconds timeout = kTimeout,
                   bool keepConnections = false);

  Result<UpdateResponse> sendUpdate(const Context& ctx, const std::optional<std::string>& ipv4,
                                    const std::optional<std::string>& ipv6) override;

 private:
  std::string hostname_;
  std::string apiKey_;
  Log log_;
  std::string baseUrl_;
  net::HttpClient client_;
};

// baseUrl + "/nic/update?" + the query with keys in byte order ("hostname", then "myip"
// and "myipv6" when not empty), form-encoded: A-Z a-z 0-9 - _ . ~ kept, blank as "+",
// every other byte as %XX in upper-case hex.
std::string updateRequestUrl(std::string_view baseUrl, std::string_view hostname,
                             std::string_view ipv4, std::string_view ipv6);

}  // namespace ombrelyte
