/*
 * Sends an address update as an HTTP GET with Basic authentication and turns the answer into an
 * UpdateResponse. A body with text is parsed; a blank one falls back to a code derived from the
 * HTTP status. A call without an address and a failed request come back as errors.
 */
#include "core/update_client.h"

#include "base/text.h"

namespace ombrelyte {
namespace {

constexpr std::size_t kBodyLimit = 4096;

// Escapes byte by byte for a query value: a space becomes "+", and "2001:db8::1" becomes
// "2001%3Adb8%3A%3A1".
std::string queryEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (isAlnumAscii(static_cast<char>(c)) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      appendHexByte(out, c, HexCase::kUpper);
    }
  }
  return out;
}

}  // namespace

std::string updateRequestUrl(std::string_view baseUrl, std::string_view hostname,
                             std::string_view ipv4, std::string_view ipv6) {
  // The base is joined as it is, so one ending in a slash would give "//nic/update".
  std::string url = std::string(baseUrl) + "/nic/update?hostname=" + queryEscape(hostname);
  // An empty family is left out altogether instead of being sent as an empty parameter.
  if (!ipv4.empty()) url += "&myip=" + queryEscape(ipv4);
  if (!ipv6.empty()) url += "&myipv6=" + queryEscape(ipv6);
  return url;
}

HttpUpdateClient::HttpUpdateClient(std::string hostname, std::string apiKey, Log log,
                                   std::string baseUrl, const std::string& userAgent,
                                   std::chrono::milliseconds timeout, bool keepConnections)
    : hostname_(std::move(hostname)),
      apiKey_(std::move(apiKey)),
      log_(std::move(log)),
      baseUrl_(std::move(baseUrl)),
      client_({.timeout = timeout,
               .httpsRedirectsOnly = true,
               .userAgent = userAgent,
               .keepConnections = keepConnections}) {}

Result<UpdateResponse> HttpUpdateClient::sendUpdate(const Context& ctx,
                                                    const std::optional<std::string>& ipv4,
                                                    const std::optional<std::string>& ipv6) {
  if (!ipv4 && !ipv6) return fail("SendUpdate braucht mindestens eine Adresse");
  // A missing family turns into "", which updateRequestUrl leaves out. The host name serves as the
  // user name too.
  auto answer = client_.get(
      ctx, {.url = updateRequestUrl(baseUrl_, hostname_, ipv4.value_or(""), ipv6.value_or("")),
            .auth = net::BasicAuth{hostname_, apiKey_},
            .maxBodyBytes = kBodyLimit});
  if (!answer) return std::unexpected(answer.error());
  // Trimmed first, so a body of nothing but line ends takes the fallback as well.
  if (!trimSpace(answer->body).empty()) {
    UpdateResponse response = parseUpdateResponse(answer->body);
    // Set afterwards, since the parser is given only the body.
    response.httpStatus = answer->status;
    return response;
  }
  log_.warn("Leerer Body bei HTTP " + std::to_string(answer->status) + " von " + hostname_ +
            " — Status-Code als Fallback.");
  return UpdateResponse{.code = updateCodeForHttpStatus(answer->status),
                        .raw = answer->body,
                        .reportedIp = std::nullopt,
                        .httpStatus = answer->status};
}

}  // namespace ombrelyte
