/*
 * Runs one update cycle from address discovery to a result that callers can show. The enabled
 * families are looked up first, then compared with the cache, and a request goes out only when an
 * address differs or the caller forces it. The service's answer is sorted into success, permanent
 * refusal or temporary failure, and success alone changes the cache. Each way out passes through
 * one helper that adds the cache's content and the time.
 */
#include "core/cycle.h"

#include "base/text.h"
#include "core/ip_address.h"

namespace ombrelyte {

// kFatalError leaves the switch and shares the final return, so each enumerator has a name and the
// function returns on every path.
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

UpdateCycle::UpdateCycle(CycleParts parts, Config config, Log log)
    : discovery_(std::move(parts.discovery)),
      client_(std::move(parts.client)),
      cache_(std::move(parts.cacheFile)),
      clock_(std::move(parts.clock)),
      config_(std::move(config)),
      log_(std::move(log)) {}

// The cache is read at this moment, so a caller that records addresses must do so before it builds
// the result.
CycleResult UpdateCycle::result(CycleOutcome outcome, std::string message,
                                std::optional<UpdateResponse> response) const {
  return CycleResult{.outcome = outcome,
                     .message = std::move(message),
                     .response = std::move(response),
                     .pushed = cache_.addresses(),
                     .at = clock_->nowLocal()};
}

std::string fatalMessage(UpdateCode code) {
  switch (code) {
    case UpdateCode::kAbuse:
      return "Vom Server als Missbrauch abgewiesen (gesperrt oder unzulässige Ziel-IP).";
    case UpdateCode::kNohost:
      return "Hostname nicht gefunden oder nicht diesem Key zugeordnet.";
    case UpdateCode::kBadauth:
      return "Authentifizierung fehlgeschlagen — API-Key prüfen.";
    case UpdateCode::kNotfqdn:
      return "Hostname ist kein gültiger FQDN.";
    case UpdateCode::kBadparam:
      return "Ungültige Parameter im Update-Request.";
    // These codes have no sentence of their own and get the general one. They are listed without a
    // default label, which lets compilers warn about a new code that is not handled.
    case UpdateCode::kGood:
    case UpdateCode::kNochg:
    case UpdateCode::k911:
    case UpdateCode::kUnknown:
      break;
  }
  return "Update dauerhaft abgewiesen.";
}

CycleResult UpdateCycle::run(const Context& ctx, bool force) {
  // A disabled family stays empty just like one whose discovery failed, but without a warning.
  std::optional<std::string> ipv4, ipv6;
  if (config_.enableIpv4) {
    ipv4 = discovery_->discoverIpv4(ctx);
    if (!ipv4) log_.warn("IPv4 aktiviert, aber keine öffentliche Adresse ermittelbar.");
  }
  if (config_.enableIpv6) {
    ipv6 = discovery_->discoverIpv6(ctx);
    if (!ipv6) log_.warn("IPv6 aktiviert, aber keine öffentliche Adresse ermittelbar.");
  }
  // One address is enough to go on: with IPv4 found and IPv6 not, the cycle continues with IPv4
  // alone.
  if (!ipv4 && !ipv6) {
    log_.warn("Keine öffentliche IP ermittelbar — Zyklus übersprungen.");
    return result(CycleOutcome::kNoPublicIp, "Keine öffentliche IP-Adresse ermittelbar.",
                  std::nullopt);
  }

  const std::string joined = joinAddresses(ipv4.value_or(""), ipv6.value_or(""));
  // A family without an address has no say: if IPv6 discovery failed and IPv4 matches the cache,
  // no request is sent.
  if (!force && !cache_.needsUpdate(ipv4, ipv6)) {
    log_.debug("IP unverändert (" + joined + ") — kein Update nötig.");
    return result(CycleOutcome::kUnchanged, "IP unverändert (" + joined + ").", std::nullopt);
  }

  auto response = client_->sendUpdate(ctx, ipv4, ipv6);
  if (!response) {
    // A transport error may quote what the peer sent (a redirect target, say).
    const std::string cause = escapeControl(response.error().message);
    log_.warn("Update-Request fehlgeschlagen (Netzwerkfehler?): " + cause);
    return result(CycleOutcome::kTransientError, "Update fehlgeschlagen: " + cause, std::nullopt);
  }

  // Outside text: on one line, control characters escaped, before it reaches a line or a
  // message (a status line, STATUS=).
  const std::string raw = answerForDisplay(*response);
  if (response->isSuccess()) {
    // Recorded for "nochg" as well, so the next unforced cycle with the same addresses sends
    // nothing. It comes before result(), whose snapshot would otherwise show the old addresses.
    cache_.record(ipv4, ipv6);
    const bool good = response->code == UpdateCode::kGood;
    const std::string message =
        "DynDNS " + std::string(good ? "aktualisiert" : "unverändert") + ": " + joined + ".";
    log_.info(message);
    return result(good ? CycleOutcome::kUpdated : CycleOutcome::kUnchanged, message,
                  std::move(*response));
  }
  if (response->isFatal()) {
    log_.error("DynDNS-Update dauerhaft abgewiesen: " + raw + ".");
    // The code is read before the response is moved into the result.
    std::string message = fatalMessage(response->code);
    return result(CycleOutcome::kFatalError, std::move(message), std::move(*response));
  }
  // The cache stays untouched, so an address that differed before still differs in the next run
  // and is sent again.
  log_.warn("DynDNS-Update vorübergehend fehlgeschlagen: " + raw + ".");
  return result(
      CycleOutcome::kTransientError,
      "Vorübergehender Serverfehler (" + raw + "). Erneuter Versuch im nächsten Intervall.",
      std::move(*response));
}

}  // namespace ombrelyte
