/*
 * Picks from the announcements heard at most one gateway per call that may bring a cycle forward.
 * take() only asks the budget; nothing is spent until the caller reports the start of the cycle
 * through cycleBroughtForward().
 */
#include "cli/announcement_source.h"

#include <arpa/inet.h>

#include <string>

namespace ombrelyte::cli {
namespace {

std::string textOf(const net::Ipv4Bytes& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, address.data(), text, sizeof text);
  return text;
}

}  // namespace

AnnouncementSource::AnnouncementSource(Log log, const Listen& listen) : log_(std::move(log)) {
  auto listener = listen();
  if (listener) {
    listener_ = std::move(*listener);
    return;
  }
  log_.warn("Router-Meldungen (NAT-PMP/PCP) werden nicht empfangen (" + listener.error().message +
            ") — eine neue Adresse des Routers zeigt erst der nächste Zyklus.");
}

int AnnouncementSource::fd() const { return listener_ ? listener_->fd() : -1; }

std::optional<net::Ipv4Bytes> AnnouncementSource::take(const std::set<net::Gateway>& gateways,
                                                       std::string_view confirmedIpv4, Time now) {
  if (!listener_) return std::nullopt;
  std::optional<net::Ipv4Bytes> counted;
  for (const net::HeardAnnouncement& heard : listener_->take(gateways)) {
    const auto& address = heard.announcement.externalAddress;
    // The insert comes last, so a gateway is remembered only once it has announced such an
    // address, and repeats stay silent.
    if (address && net::isPrivateOrShared(*address) && toldPrivate_.insert(heard.gateway).second) {
      log_.info("Router " + textOf(heard.gateway) + " meldet die private Adresse " +
                textOf(*address) +
                " (ein weiteres NAT davor) — maßgeblich bleibt die Adresse aus der IP-Discovery.");
    }
    // An announcement without an address is not skipped here: it has nothing to compare and may
    // still count.
    if (address && textOf(*address) == confirmedIpv4) continue;
    // The loop goes on after the first hit, so later announcements can still get their line about
    // a private address.
    if (!counted && budget_.allows(now)) counted = heard.gateway;
  }
  return counted;
}

void AnnouncementSource::cycleBroughtForward(const net::Ipv4Bytes& gateway, Time now) {
  log_.info("Router " + textOf(gateway) +
            " meldet eine neue öffentliche Adresse — Zyklus wird vorgezogen.");
  budget_.spend(now);
}

}  // namespace ombrelyte::cli
