#include "core/discovery.h"

#include "base/text.h"
#include "core/ip_address.h"

namespace ombrelyte {
namespace {

constexpr std::size_t kBodyLimit = 128;
constexpr std::size_t kLogLimit = 64;

// A client whose name lookups and connections (with a proxy: to the proxy) use one family.
// Over IPv6 the endpoint is to see the machine's stable address: with privacy extensions on,
// the kernel would otherwise pick a temporary one, which it replaces within a day and which
// is meant for going out, not for being reached.
net::ClientOptions familyBound(net::AddressFamily family, std::chrono::milliseconds timeout,
                               const std::string& userAgent, bool keepConnections) {
  return {.family = family,
          .timeout = timeout,
          .userAgent = userAgent,
          .keepConnections = keepConnections,
          .preferStableSource = family == net::AddressFamily::kIpv6};
}

Result<std::string> fetchTrimmed(const Context& ctx, net::HttpClient& client,
                                 const std::string& url, std::size_t limit) {
  auto response = client.get(ctx, {.url = url, .maxBodyBytes = limit});
  if (!response) return std::unexpected(response.error());
  return std::string(trimSpace(response->body));
}

}  // namespace

HttpAddressDiscovery::HttpAddressDiscovery(std::vector<std::string> ipv4Urls,
                                           std::vector<std::string> ipv6Urls, Log log,
                                           const std::string& userAgent,
                                           std::chrono::milliseconds timeout, bool keepConnections)
    : ipv4Urls_(std::move(ipv4Urls)),
      ipv6Urls_(std::move(ipv6Urls)),
      log_(std::move(log)),
      v4_(familyBound(net::AddressFamily::kIpv4, timeout, userAgent, keepConnections)),
      v6_(familyBound(net::AddressFamily::kIpv6, timeout, userAgent, keepConnections)) {}

std::optional<std::string> HttpAddressDiscovery::discoverIpv4(const Context& ctx) {
  return resolve(ctx, v4_, ipv4Urls_, "IPv4", &isValidIpv4);
}

std::optional<std::string> HttpAddressDiscovery::discoverIpv6(const Context& ctx) {
  return resolve(ctx, v6_, ipv6Urls_, "IPv6", &isValidIpv6);
}

std::optional<std::string> HttpAddressDiscovery::resolve(const Context& ctx,
                                                         net::HttpClient& client,
                                                         const std::vector<std::string>& urls,
                                                         std::string_view label,
                                                         bool (*validator)(std::string_view)) {
  for (const std::string& url : urls) {
    auto body = fetchTrimmed(ctx, client, url, kBodyLimit);
    if (!body) {
      log_.warn("IP-Discovery " + url + " fehlgeschlagen: " + escapeControl(body.error().message));
      continue;
    }
    if (validator(*body)) return *body;
    log_.warn("IP-Discovery " + url + " lieferte keine gültige " + std::string(label) +
              "-Adresse: " + escapeControl(shortenForLog(*body, kLogLimit)));
  }
  return std::nullopt;
}

}  // namespace ombrelyte
