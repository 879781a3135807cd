/*
 * Joins the network watch and the gateways' announcements into one answer to whether a cycle
 * should come early. takeChange reads both and remembers the first gateway that counted;
 * cycleStarts uses that memory and clears it. announcements_ exists only beside an open watch_.
 */
#include "core/network_changes.h"

namespace ombrelyte {

NetworkChanges::NetworkChanges(Log log, const Clock& clock, Watch watch,
                               const AnnouncementSource::Listen& listen)
    : log_(std::move(log)), clock_(clock) {
  if (!watch) {
    warn(watch.error());
    return;
  }
  watch_ = std::move(*watch);
  if (watch_ && listen) announcements_.emplace(log_, listen);
}

std::array<WaitFd, 2> NetworkChanges::fds() const {
  return {WaitFd{watch_ ? watch_->fd() : -1}, WaitFd{announcements_ ? announcements_->fd() : -1}};
}

bool NetworkChanges::takeChange() {
  if (!watch_) return false;
  auto changed = watch_->takeChanges();
  if (!changed) {
    warn(changed.error());
    watch_.reset();
    announcements_.reset();
    announcedBy_.reset();
    return false;
  }
  if (!announcements_) return *changed;
  const auto gateway =
      announcements_->take(watch_->ipv4Gateways(), confirmedIpv4_, clock_.steadyNow());
  if (gateway && !announcedBy_) announcedBy_ = gateway;
  return *changed || gateway.has_value();
}

void NetworkChanges::cycleStarts(CycleReason reason) {
  (void)takeChange();
  // This test has to follow the call above, which may still set announcedBy_ or, when the watch
  // fails, clear it.
  if (reason == CycleReason::kChange) {
    if (announcedBy_) {
      announcements_->cycleBroughtForward(*announcedBy_, clock_.steadyNow());
    } else {
      log_.info("Netzwerkänderung erkannt — Zyklus wird vorgezogen.");
    }
  }
  // Cleared whatever the reason, so that no later cycle is put down to this announcement.
  announcedBy_.reset();
}

void NetworkChanges::cycleEnded(const PushedAddresses& pushed) { confirmedIpv4_ = pushed.ipv4; }

void NetworkChanges::warn(const Error& error) const {
  log_.warn("Netzwerkänderungen werden nicht beobachtet (" + error.message +
            ") — Zyklen nur im Intervall.");
}

}  // namespace ombrelyte
