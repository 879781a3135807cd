#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "net/http_client.h"

namespace ombrelyte {

// Finds the machine's public address of one family.
//
// Contract: returns the address text, or nothing when none could be found; never fails towards
// the caller. Every failed attempt is reported through the Log, not returned.
class AddressDiscovery {
 public:
  virtual ~AddressDiscovery() = default;
  virtual std::optional<std::string> discoverIpv4(const Context& ctx) = 0;
  virtual std::optional<std::string> discoverIpv6(const Context& ctx) = 0;
};

// Asks address-echo endpoints over HTTPS, in list order, and takes the first answer that is
// a valid address of the family, trimmed of white space but otherwise as received (not
// canonicalised). Requests of one family travel over connections of that family only; IPv6
// connections ask for the stable source address, so that the endpoint sees that one and not a
// temporary privacy address (where only temporary ones exist, it sees the kernel's pick).
// The HTTP status is not looked at; at most 128 body bytes are read per answer.
//
// Contract: a failed URL is logged at WARN ("IP-Discovery <url> fehlgeschlagen: <error>",
// or "IP-Discovery <url> lieferte keine gültige IPv4-Adresse: <body cut to 64 bytes>") and
// the next one is tried. An empty list gives nothing without a log line. A cancelled context
// makes every remaining URL fail at once. Read-only after construction.
class HttpAddressDiscovery : public AddressDiscovery {
 public:
  static constexpr std::chrono::seconds kTimeout{10};

  // `timeout` is the total time of one request; tests shorten it. `keepConnections` keeps
  // each answer's connection for the next call (see net::ClientOptions).
  HttpAddressDiscovery(std::vector<std::string> ipv4Urls, std::vector<std::string> ipv6Urls,
                       Log log, const std::string& userAgent,
                       std::chrono::milliseconds timeout = kTimeout, bool keepConnections = false);

  std::optional<std::string> discoverIpv4(const Context& ctx) override;
  std::optional<std::string> discoverIpv6(const Context& ctx) override;

 private:
  std::optional<std::string> resolve(const Context& ctx, net::HttpClient& client,
                                     const std::vector<std::string>& urls, std::string_view label,
                                     bool (*validator)(std::string_view));

  std::vector<std::string> ipv4Urls_;
  std::vector<std::string> ipv6Urls_;
  Log log_;
  net::HttpClient v4_;
  net::HttpClient v6_;
};

}  // namespace ombrelyte
