#include "core/cycle.h"

#include "base/text.h"

namespace ombrelyte {

bool CycleResult::IsHealthy() const {
  return Outcome == OutcomeUpdated || Outcome == OutcomeUnchanged;
}

Orchestrator::Orchestrator(PublicIPResolver& resolver_, DynDNSUpdater& updater_,
                           IPStateCache& cache_, Config config_, Log log_)
    : resolver(resolver_),
      updater(updater_),
      cache(cache_),
      config(std::move(config_)),
      log(std::move(log_)) {}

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
  if (code == CodeAbuse) {
    return "Vom Server als Missbrauch abgewiesen (gesperrt oder unzulässige Ziel-IP).";
  }
  if (code == CodeNohost) {
    return "Hostname nicht gefunden oder nicht diesem Key zugeordnet.";
  }
  if (code == CodeBadauth) return "Authentifizierung fehlgeschlagen — API-Key prüfen.";
  if (code == CodeNotfqdn) return "Hostname ist kein gültiger FQDN.";
  if (code == CodeBadparam) return "Ungültige Parameter im Update-Request.";
  return "Update dauerhaft abgewiesen.";
}

CycleResult Orchestrator::RunOnce(const Context& ctx, bool force) {
  std::string ipv4, ipv6;
  if (config.EnableIPv4) {
    ipv4 = resolver.ResolveIPv4(ctx);
    if (ipv4.empty()) log.Warn("IPv4 aktiviert, aber keine öffentliche Adresse ermittelbar.");
  }
  if (config.EnableIPv6) {
    ipv6 = resolver.ResolveIPv6(ctx);
    if (ipv6.empty()) log.Warn("IPv6 aktiviert, aber keine öffentliche Adresse ermittelbar.");
  }
  if (ipv4.empty() && ipv6.empty()) {
    log.Warn("Keine öffentliche IP ermittelbar — Zyklus übersprungen.");
    return newCycleResult(OutcomeNoPublicIP, "Keine öffentliche IP-Adresse ermittelbar.",
                          std::nullopt);
  }

  const std::string joined = joinAddresses(ipv4, ipv6);
  if (!force && !cache.NeedsUpdate(ipv4, ipv6)) {
    log.Debug("IP unverändert (" + joined + ") — kein Update nötig.");
    return newCycleResult(OutcomeUnchanged, "IP unverändert (" + joined + ").", std::nullopt);
  }

  auto response = updater.SendUpdate(ctx, ipv4, ipv6);
  if (!response) {
    // A transport error may quote what the peer sent (a redirect target, say).
    const std::string cause = escapeControl(response.error().text());
    log.Warn("Update-Request fehlgeschlagen (Netzwerkfehler?): " + cause);
    return newCycleResult(OutcomeTransientError, "Update fehlgeschlagen: " + cause, std::nullopt);
  }

  // Outside text: control characters are escaped before it reaches a line or a message.
  const std::string raw = escapeControl(response->Raw);
  if (response->IsSuccess()) {
    cache.Record(ipv4, ipv6);
    const bool good = response->Code == CodeGood;
    const std::string message =
        "DynDNS " + std::string(good ? "aktualisiert" : "unverändert") + ": " + joined + ".";
    log.Info(message);
    return newCycleResult(good ? OutcomeUpdated : OutcomeUnchanged, message, std::move(*response));
  }
  if (response->IsFatal()) {
    log.Error("DynDNS-Update dauerhaft abgewiesen: " + raw + ".");
    std::string message = fatalMessage(response->Code);
    return newCycleResult(OutcomeFatalError, std::move(message), std::move(*response));
  }
  log.Warn("DynDNS-Update vorübergehend fehlgeschlagen: " + raw + ".");
  return newCycleResult(
      OutcomeTransientError,
      "Vorübergehender Serverfehler (" + raw + "). Erneuter Versuch im nächsten Intervall.",
      std::move(*response));
}

DaemonState StateForCycle(const CycleResult& result) {
  if (result.IsHealthy()) return std::string(StateOK);
  if (result.Outcome == OutcomeFatalError) return std::string(StateError);
  return std::string(StateWarning);
}

CycleObjects buildCycleObjects(const Config& config, const CycleSettings& settings,
                               const Log& log) {
  CycleObjects objects;
  objects.cache = std::make_unique<IPStateCache>(settings.ipStateFile);
  objects.resolver = std::make_unique<HTTPPublicIPResolver>(
      config.IPv4DiscoveryURLs.value_or(std::vector<std::string>{}),
      config.IPv6DiscoveryURLs.value_or(std::vector<std::string>{}), log, settings.userAgent);
  objects.updater = std::make_unique<HTTPDynDNSUpdater>(
      config.Hostname, config.APIKey, log, settings.updateServiceBaseUrl, settings.userAgent);
  objects.orchestrator = std::make_unique<Orchestrator>(*objects.resolver, *objects.updater,
                                                        *objects.cache, config, log);
  return objects;
}

}  // namespace ombrelyte
