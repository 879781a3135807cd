#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ombrelyte {

// Values fixed when the program is built. Each executable links exactly one definition, so a
// test copy of the program can point at local servers without recompiling the rest; only the
// composition root reads them and hands plain values down.
struct BuildSettings {
  std::string_view version{};
  std::string_view updateServiceBaseUrl{};
  std::string_view downloadSiteBaseUrl{};
  std::string_view installSourceFile{};
  // For test builds only: how many seconds one minute of a daemon wait lasts.
  int secondsPerMinute = 60;
  // The resolver configuration through which the record check finds the authoritative name
  // servers: /etc/resolv.conf, in test builds a file of their own that names loopback only;
  // empty turns the check off (the benchmark build whose minutes take no time).
  std::string_view resolvConf{};
  // The minisign public keys a release manifest must be signed by, separated by blanks: the
  // current key and the next one. Empty turns self-update off.
  std::string_view updatePublicKeys{};

  // "DynDnsClient-Linux/" followed by the version; sent as User-Agent on every request.
  std::string userAgent() const { return "DynDnsClient-Linux/" + std::string(version); }
};

extern const BuildSettings kBuildSettings;

}  // namespace ombrelyte
