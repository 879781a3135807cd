#include "core/cycle.h"

#include "base/text.h"

namespace ombrelyte {

std::string_view cycleOutcomeName(CycleOutcome outcome) {
  switch (outcome) {
    case CycleOutcome::kUpdated:
      return "updated";
    case CycleOutcome::kUnchanged:
      return "unchanged";
    case CycleOutcome::kNoPublicIp:
      return "noPublicIp";
    case CycleOutcome::kTransientError:
      return "transientError";
    case CycleOutcome::kFatalError:
      break;
  }
  return "fatalError";
}

bool CycleResult::isHealthy() const {
  return outcome == CycleOutcome::kUpdated || outcome == CycleOutcome::kUnchanged;
}

Orchestrator::Orchestrator(PublicIpResolver& resolver, DynDnsUpdater& updater, IpStateCache& cache,
                           const Clock& clock, Config config, Log log)
    : resolver_(resolver),
      updater_(updater),
      cache_(cache),
      clock_(clock),
      config_(std::move(config)),
      log_(std::move(log)) {}

std::string joinAddresses(std::string_view ipv4, std::string_view ipv6) {
  std::string out(ipv4);
  if (!out.empty() && !ipv6.empty()) out += " / ";
  out += ipv6;
  return out;
}

CycleResult Orchestrator::result(CycleOutcome outcome, std::string message,
                                 std::optional<Response> response) const {
  return CycleResult{outcome, std::move(message), std::move(response), clock_.nowLocal()};
}

std::string fatalMessage(ResponseCode code) {
  switch (code) {
    case ResponseCode::kAbuse:
      return "Vom Server als Missbrauch abgewiesen (gesperrt oder unzulässige Ziel-IP).";
    case ResponseCode::kNohost:
      return "Hostname nicht gefunden oder nicht diesem Key zugeordnet.";
    case ResponseCode::kBadauth:
      return "Authentifizierung fehlgeschlagen — API-Key prüfen.";
    case ResponseCode::kNotfqdn:
      return "Hostname ist kein gültiger FQDN.";
    case ResponseCode::kBadparam:
      return "Ungültige Parameter im Update-Request.";
    case ResponseCode::kGood:
    case ResponseCode::kNochg:
    case ResponseCode::k911:
    case ResponseCode::kUnknown:
      break;
  }
  return "Update dauerhaft abgewiesen.";
}

CycleResult Orchestrator::runOnce(const Context& ctx, bool force) {
  std::optional<std::string> ipv4, ipv6;
  if (config_.enableIpv4) {
    ipv4 = resolver_.resolveIpv4(ctx);
    if (!ipv4) log_.warn("IPv4 aktiviert, aber keine öffentliche Adresse ermittelbar.");
  }
  if (config_.enableIpv6) {
    ipv6 = resolver_.resolveIpv6(ctx);
    if (!ipv6) log_.warn("IPv6 aktiviert, aber keine öffentliche Adresse ermittelbar.");
  }
  if (!ipv4 && !ipv6) {
    log_.warn("Keine öffentliche IP ermittelbar — Zyklus übersprungen.");
    return result(CycleOutcome::kNoPublicIp, "Keine öffentliche IP-Adresse ermittelbar.",
                  std::nullopt);
  }

  const std::string joined = joinAddresses(ipv4.value_or(""), ipv6.value_or(""));
  if (!force && !cache_.needsUpdate(ipv4, ipv6)) {
    log_.debug("IP unverändert (" + joined + ") — kein Update nötig.");
    return result(CycleOutcome::kUnchanged, "IP unverändert (" + joined + ").", std::nullopt);
  }

  auto response = updater_.sendUpdate(ctx, ipv4, ipv6);
  if (!response) {
    // A transport error may quote what the peer sent (a redirect target, say).
    const std::string cause = escapeControl(response.error().text());
    log_.warn("Update-Request fehlgeschlagen (Netzwerkfehler?): " + cause);
    return result(CycleOutcome::kTransientError, "Update fehlgeschlagen: " + cause, std::nullopt);
  }

  // Outside text: control characters are escaped before it reaches a line or a message.
  const std::string raw = escapeControl(response->raw);
  if (response->isSuccess()) {
    cache_.record(ipv4, ipv6);
    const bool good = response->code == ResponseCode::kGood;
    const std::string message =
        "DynDNS " + std::string(good ? "aktualisiert" : "unverändert") + ": " + joined + ".";
    log_.info(message);
    return result(good ? CycleOutcome::kUpdated : CycleOutcome::kUnchanged, message,
                  std::move(*response));
  }
  if (response->isFatal()) {
    log_.error("DynDNS-Update dauerhaft abgewiesen: " + raw + ".");
    std::string message = fatalMessage(response->code);
    return result(CycleOutcome::kFatalError, std::move(message), std::move(*response));
  }
  log_.warn("DynDNS-Update vorübergehend fehlgeschlagen: " + raw + ".");
  return result(
      CycleOutcome::kTransientError,
      "Vorübergehender Serverfehler (" + raw + "). Erneuter Versuch im nächsten Intervall.",
      std::move(*response));
}

DaemonState stateForCycle(const CycleResult& result) {
  switch (result.outcome) {
    case CycleOutcome::kUpdated:
    case CycleOutcome::kUnchanged:
      return DaemonState::kOk;
    case CycleOutcome::kFatalError:
      return DaemonState::kError;
    case CycleOutcome::kNoPublicIp:
    case CycleOutcome::kTransientError:
      break;
  }
  return DaemonState::kWarning;
}

CycleObjects buildCycleObjects(const Config& config, const CycleSettings& settings,
                               const Log& log) {
  CycleObjects objects;
  objects.clock = settings.clock;
  objects.cache = std::make_unique<IpStateCache>(settings.ipStateFile);
  // Only the next cycle of the shortest interval comes soon enough to reuse a connection; it
  // is judged in nominal minutes, so test builds keep the connections that releases keep.
  const bool keep = std::chrono::minutes(config.updateIntervalMinutes) < net::kConnectionReuseAge;
  objects.resolver = std::make_unique<HttpPublicIpResolver>(
      config.ipv4DiscoveryUrls.value_or(std::vector<std::string>{}),
      config.ipv6DiscoveryUrls.value_or(std::vector<std::string>{}), log, settings.userAgent,
      HttpPublicIpResolver::kTimeout, keep);
  objects.updater = std::make_unique<HttpDynDnsUpdater>(
      config.hostname, config.apiKey, log, settings.updateServiceBaseUrl, settings.userAgent,
      HttpDynDnsUpdater::kTimeout, keep);
  objects.orchestrator = std::make_unique<Orchestrator>(
      *objects.resolver, *objects.updater, *objects.cache, *objects.clock, config, log);
  return objects;
}

}  // namespace ombrelyte
