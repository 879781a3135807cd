/*
 * Converts the configuration to and from JSON and checks whether it can be used. Decoding starts
 * from the defaults and replaces the record only when every value was read, while encoding writes
 * the keys in a fixed order. Validation is a separate step that neither of them calls, so a
 * decoded configuration may still be unusable.
 */
#include "core/config.h"

#include "base/text.h"
#include "core/hostname.h"

namespace ombrelyte {
namespace {

// Validation treats a missing list and an empty one alike.
bool emptyList(const json::OptionalList& list) { return !list || list->empty(); }

}  // namespace

Config defaultConfig() {
  Config c;
  c.ipv4DiscoveryUrls =
      std::vector<std::string>{"https://api.ipify.org", "https://ipv4.icanhazip.com"};
  c.ipv6DiscoveryUrls =
      std::vector<std::string>{"https://api6.ipify.org", "https://ipv6.icanhazip.com"};
  return c;
}

Status Config::decodeJson(std::string_view text) {
  auto object = json::parseObject(text);
  if (!object) return std::unexpected(object.error());
  Config decoded = defaultConfig();
  // The braced list runs all eight reads, in the order written, before the loop looks at the first
  // status. With two bad values, the error returned is that of the earlier one in this list.
  for (auto status :
       {object->readString("hostname", decoded.hostname),
        object->readString("apiKey", decoded.apiKey),
        object->readInt64("updateIntervalMinutes", decoded.updateIntervalMinutes),
        object->readBool("enableIpv4", decoded.enableIpv4),
        object->readBool("enableIpv6", decoded.enableIpv6),
        object->readStringList("ipv4DiscoveryUrls", decoded.ipv4DiscoveryUrls),
        object->readStringList("ipv6DiscoveryUrls", decoded.ipv6DiscoveryUrls),
        object->readBool("enableGatewayAnnouncements", decoded.enableGatewayAnnouncements)}) {
    if (!status) return status;
  }
  *this = std::move(decoded);
  return {};
}

std::string Config::encodeJson() const {
  json::ObjectWriter w(json::ObjectWriter::Style::kIndented);
  w.string("hostname", hostname);
  w.string("apiKey", apiKey);
  w.integer("updateIntervalMinutes", updateIntervalMinutes);
  w.boolean("enableIpv4", enableIpv4);
  w.boolean("enableIpv6", enableIpv6);
  w.stringList("ipv4DiscoveryUrls", ipv4DiscoveryUrls);
  w.stringList("ipv6DiscoveryUrls", ipv6DiscoveryUrls);
  // Leaving the key out keeps the setting on when the file is read back, because decoding starts
  // from a default of true.
  if (!enableGatewayAnnouncements) w.boolean("enableGatewayAnnouncements", false);
  return w.finish();
}

// The checks run in a fixed order and stop at the first failure, so a configuration with neither
// hostname nor key reports just the hostname.
Status Config::validate() const {
  if (trimSpace(hostname).empty()) return fail("Hostname fehlt.");
  if (auto usable = checkHostname(hostname); !usable) return usable;
  if (trimSpace(apiKey).empty()) return fail("API-Key fehlt.");
  // The prefix is compared with the untrimmed key, so a leading blank fails here although the test
  // above ignores blanks.
  if (!apiKey.starts_with(kApiKeyPrefix)) {
    return fail("API-Key muss mit '" + std::string(kApiKeyPrefix) +
                "' beginnen — Account-Passwörter werden vom Server abgelehnt.");
  }
  if (updateIntervalMinutes < kMinIntervalMinutes) {
    return fail("Update-Intervall muss mindestens " + std::to_string(kMinIntervalMinutes) +
                " Minute(n) betragen.");
  }
  if (!enableIpv4 && !enableIpv6) {
    return fail("Mindestens eine Adressfamilie (IPv4 oder IPv6) muss aktiviert sein.");
  }
  // A list matters only while its family is enabled: with IPv6 off, an empty IPv6 list passes.
  if (enableIpv4 && emptyList(ipv4DiscoveryUrls)) {
    return fail("IPv4 ist aktiviert, aber es ist keine IPv4-Discovery-URL konfiguriert.");
  }
  if (enableIpv6 && emptyList(ipv6DiscoveryUrls)) {
    return fail("IPv6 ist aktiviert, aber es ist keine IPv6-Discovery-URL konfiguriert.");
  }
  return {};
}

}  // namespace ombrelyte
