#include "core/cycle.h"

#include "base/text.h"

namespace ombrelyte {

bool CycleResult::isHealthy() const {
  return outcome == kOutcomeUpdated || outcome == kOutcomeUnchanged;
}

Orchestrator::Orchestrator(PublicIpResolver& resolver, DynDnsUpdater& updater, IpStateCache& cache,
                           Config config, Log log)
    : resolver_(resolver),
      updater_(updater),
      cache_(cache),
      config_(std::move(config)),
      log_(std::move(log)) {}

std::string joinAddresses(std::string_view ipv4, std::string_view ipv6) {
  std::string out(ipv4);
  if (!out.empty() && !ipv6.empty()) out += " / ";
  out += ipv6;
  return out;
}

CycleResult newCycleResult(std::string_view outcome, std::string message,
                           std::optional<Response> response) {
  return CycleResult{std::string(outcome), std::move(message), std::move(response), nowLocal()};
}

std::string fatalMessage(const ResponseCode& code) {
  if (code == kCodeAbuse) {
    return "Vom Server als Missbrauch abgewiesen (gesperrt oder unzulässige Ziel-IP).";
  }
  if (code == kCodeNohost) {
    return "Hostname nicht gefunden oder nicht diesem Key zugeordnet.";
  }
  if (code == kCodeBadauth) return "Authentifizierung fehlgeschlagen — API-Key prüfen.";
  if (code == kCodeNotfqdn) return "Hostname ist kein gültiger FQDN.";
  if (code == kCodeBadparam) return "Ungültige Parameter im Update-Request.";
  return "Update dauerhaft abgewiesen.";
}

CycleResult Orchestrator::runOnce(const Context& ctx, bool force) {
  std::string ipv4, ipv6;
  if (config_.enableIpv4) {
    ipv4 = resolver_.resolveIpv4(ctx);
    if (ipv4.empty()) log_.warn("IPv4 aktiviert, aber keine öffentliche Adresse ermittelbar.");
  }
  if (config_.enableIpv6) {
    ipv6 = resolver_.resolveIpv6(ctx);
    if (ipv6.empty()) log_.warn("IPv6 aktiviert, aber keine öffentliche Adresse ermittelbar.");
  }
  if (ipv4.empty() && ipv6.empty()) {
    log_.warn("Keine öffentliche IP ermittelbar — Zyklus übersprungen.");
    return newCycleResult(kOutcomeNoPublicIp, "Keine öffentliche IP-Adresse ermittelbar.",
                          std::nullopt);
  }

  const std::string joined = joinAddresses(ipv4, ipv6);
  if (!force && !cache_.needsUpdate(ipv4, ipv6)) {
    log_.debug("IP unverändert (" + joined + ") — kein Update nötig.");
    return newCycleResult(kOutcomeUnchanged, "IP unverändert (" + joined + ").", std::nullopt);
  }

  auto response = updater_.sendUpdate(ctx, ipv4, ipv6);
  if (!response) {
    // A transport error may quote what the peer sent (a redirect target, say).
    const std::string cause = escapeControl(response.error().text());
    log_.warn("Update-Request fehlgeschlagen (Netzwerkfehler?): " + cause);
    return newCycleResult(kOutcomeTransientError, "Update fehlgeschlagen: " + cause, std::nullopt);
  }

  // Outside text: control characters are escaped before it reaches a line or a message.
  const std::string raw = escapeControl(response->raw);
  if (response->isSuccess()) {
    cache_.record(ipv4, ipv6);
    const bool good = response->code == kCodeGood;
    const std::string message =
        "DynDNS " + std::string(good ? "aktualisiert" : "unverändert") + ": " + joined + ".";
    log_.info(message);
    return newCycleResult(good ? kOutcomeUpdated : kOutcomeUnchanged, message,
                          std::move(*response));
  }
  if (response->isFatal()) {
    log_.error("DynDNS-Update dauerhaft abgewiesen: " + raw + ".");
    std::string message = fatalMessage(response->code);
    return newCycleResult(kOutcomeFatalError, std::move(message), std::move(*response));
  }
  log_.warn("DynDNS-Update vorübergehend fehlgeschlagen: " + raw + ".");
  return newCycleResult(
      kOutcomeTransientError,
      "Vorübergehender Serverfehler (" + raw + "). Erneuter Versuch im nächsten Intervall.",
      std::move(*response));
}

DaemonState stateForCycle(const CycleResult& result) {
  if (result.isHealthy()) return std::string(kStateOk);
  if (result.outcome == kOutcomeFatalError) return std::string(kStateError);
  return std::string(kStateWarning);
}

CycleObjects buildCycleObjects(const Config& config, const CycleSettings& settings,
                               const Log& log) {
  CycleObjects objects;
  objects.cache = std::make_unique<IpStateCache>(settings.ipStateFile);
  objects.resolver = std::make_unique<HttpPublicIpResolver>(
      config.ipv4DiscoveryUrls.value_or(std::vector<std::string>{}),
      config.ipv6DiscoveryUrls.value_or(std::vector<std::string>{}), log, settings.userAgent);
  objects.updater = std::make_unique<HttpDynDnsUpdater>(
      config.hostname, config.apiKey, log, settings.updateServiceBaseUrl, settings.userAgent);
  objects.orchestrator = std::make_unique<Orchestrator>(*objects.resolver, *objects.updater,
                                                        *objects.cache, config, log);
  return objects;
}

}  // namespace ombrelyte
