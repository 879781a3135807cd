#include "core/config.h"

#include "base/text.h"

namespace ombrelyte {
namespace {

constexpr std::int64_t kMinIntervalMinutes = 1;

bool emptyList(const json::OptionalList& list) { return !list || list->empty(); }

}  // namespace

std::vector<std::string> DefaultIPv4DiscoveryURLs() {
  return {"https://api.ipify.org", "https://ipv4.icanhazip.com"};
}

std::vector<std::string> DefaultIPv6DiscoveryURLs() {
  return {"https://api6.ipify.org", "https://ipv6.icanhazip.com"};
}

ConfigError configErrorf(std::string_view format, std::initializer_list<std::string> args) {
  std::string out;
  auto arg = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      const char verb = format[i + 1];
      if (verb == '%') {
        out += '%';
        ++i;
        continue;
      }
      if ((verb == 's' || verb == 'd' || verb == 'v') && arg != args.end()) {
        out += *arg++;
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return ConfigError{out};
}

Config NewConfig() {
  Config c;
  c.IPv4DiscoveryURLs = DefaultIPv4DiscoveryURLs();
  c.IPv6DiscoveryURLs = DefaultIPv6DiscoveryURLs();
  return c;
}

Status Config::UnmarshalJSON(std::string_view text) {
  auto object = json::parseObject(text);
  if (!object) return std::unexpected(object.error());
  Config decoded = NewConfig();
  for (auto status : {object->readString("hostname", decoded.Hostname),
                      object->readString("apiKey", decoded.APIKey),
                      object->readInt64("updateIntervalMinutes", decoded.UpdateIntervalMinutes),
                      object->readBool("enableIpv4", decoded.EnableIPv4),
                      object->readBool("enableIpv6", decoded.EnableIPv6),
                      object->readStringList("ipv4DiscoveryUrls", decoded.IPv4DiscoveryURLs),
                      object->readStringList("ipv6DiscoveryUrls", decoded.IPv6DiscoveryURLs)}) {
    if (!status) return status;
  }
  *this = std::move(decoded);
  return {};
}

std::string Config::MarshalJSON() const {
  json::ObjectWriter w(json::ObjectWriter::Style::Indented);
  w.string("hostname", Hostname);
  w.string("apiKey", APIKey);
  w.integer("updateIntervalMinutes", UpdateIntervalMinutes);
  w.boolean("enableIpv4", EnableIPv4);
  w.boolean("enableIpv6", EnableIPv6);
  w.stringList("ipv4DiscoveryUrls", IPv4DiscoveryURLs);
  w.stringList("ipv6DiscoveryUrls", IPv6DiscoveryURLs);
  return w.finish();
}

std::expected<void, ConfigError> Config::Validate() const {
  if (trimSpace(Hostname).empty()) return std::unexpected(configErrorf("Hostname fehlt.", {}));
  if (trimSpace(APIKey).empty()) return std::unexpected(configErrorf("API-Key fehlt.", {}));
  if (!APIKey.starts_with(APIKeyPrefix)) {
    return std::unexpected(configErrorf(
        "API-Key muss mit '%s' beginnen — Account-Passwörter werden vom Server abgelehnt.",
        {std::string(APIKeyPrefix)}));
  }
  if (UpdateIntervalMinutes < kMinIntervalMinutes) {
    return std::unexpected(configErrorf("Update-Intervall muss mindestens %d Minute(n) betragen.",
                                        {std::to_string(kMinIntervalMinutes)}));
  }
  if (!EnableIPv4 && !EnableIPv6) {
    return std::unexpected(
        configErrorf("Mindestens eine Adressfamilie (IPv4 oder IPv6) muss aktiviert sein.", {}));
  }
  if (EnableIPv4 && emptyList(IPv4DiscoveryURLs)) {
    return std::unexpected(
        configErrorf("IPv4 ist aktiviert, aber es ist keine IPv4-Discovery-URL konfiguriert.", {}));
  }
  if (EnableIPv6 && emptyList(IPv6DiscoveryURLs)) {
    return std::unexpected(
        configErrorf("IPv6 ist aktiviert, aber es ist keine IPv6-Discovery-URL konfiguriert.", {}));
  }
  return {};
}

}  // namespace ombrelyte
