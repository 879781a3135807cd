#include "net/network_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "base/fd.h"
#include "net/netlink.h"
#include "net/network_change_filter.h"

namespace ombrelyte::net {
namespace {

// Comfortably above what the kernel puts into one datagram, dumps included.
constexpr std::size_t kDatagramBytes = 32 * 1024;
// A dump is answered while we read it; this only guards against a kernel that never ends one.
constexpr int kDumpReadTimeoutMs = 5000;
// A reload that lost announcements to an overflow of its own (a large routing table with churn)
// is tried again after this, doubled each time up to kMaxReloadBackoff.
constexpr std::chrono::seconds kFirstReloadBackoff{1};
constexpr std::chrono::seconds kMaxReloadBackoff{64};
constexpr int kMostDiscarded = 4096;

class RtnetlinkWatch final : public NetworkWatch {
 public:
  RtnetlinkWatch(UniqueFd socket, bool ipv4, bool ipv6)
      : socket_(std::move(socket)), ipv4_(ipv4), ipv6_(ipv6), filter_(ipv4, ipv6) {}

  // While a reload waits for its next try, only its timer counts: the socket may still hold
  // the rest of the cut dump, and the next try's fresh dump supersedes whatever it holds.
  int fd() const override { return retryTimer_.valid() ? retryTimer_.get() : socket_.get(); }

  // Reads what the machine has now into a fresh filter. When the kernel dropped announcements
  // meanwhile (the filter may then miss some of the state), arms the timer for the next try,
  // at a back-off that doubles up to kMaxReloadBackoff; an error means the watch cannot go on.
  Status reload();

  Result<bool> takeChanges() override;

  std::set<Gateway> ipv4Gateways() const override { return filter_.ipv4Gateways(); }

 private:
  enum class Read { kDatagram, kNone, kOverflow };
  // One datagram from the kernel into buffer_ (its size in bytes_); kNone when none waits.
  Result<Read> receive();
  // Feeds the datagram in buffer_ to the filter; sets `changed` when a message counted. True
  // when the datagram ends a dump.
  Result<bool> applyDatagram(bool& changed);
  enum class Load { kDone, kOverflow };
  // Asks for `table` and feeds the answer to the filter, whatever arrives meanwhile included.
  Result<Load> dump(NetlinkTable table, bool& changed);
  Result<Load> load();
  // Feeds what waits on the socket to the filter, and then a fresh dump of the IPv4 routes
  // while the filter doubts them; kDone once nothing waits.
  Result<Load> takeWaiting(bool& changed);
  // Drops what waits on the socket, a reported overflow included: the dump that follows tells
  // the same and more.
  void discardWaiting();

  UniqueFd socket_;
  bool ipv4_;
  bool ipv6_;
  NetworkChangeFilter filter_;
  std::unique_ptr<std::uint8_t[]> buffer_ =
      std::make_unique_for_overwrite<std::uint8_t[]>(kDatagramBytes);
  std::size_t bytes_ = 0;
  std::uint32_t sequence_ = 0;
  // Valid while a reload waits for its next try.
  UniqueFd retryTimer_;
  std::chrono::seconds reloadBackoff_ = kFirstReloadBackoff;
};

Result<RtnetlinkWatch::Read> RtnetlinkWatch::receive() {
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n =
        recvfrom(socket_.get(), buffer_.get(), kDatagramBytes, MSG_DONTWAIT | MSG_TRUNC,
                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Read::kNone;
      // The kernel dropped announcements for want of room: what we keep is no longer sure.
      if (errno == ENOBUFS) return Read::kOverflow;
      return std::unexpected(systemError("recvfrom(netlink)", errno));
    }
    if (static_cast<std::size_t>(n) > kDatagramBytes) return Read::kOverflow;
    // Only the kernel speaks for the network; any other process's datagram is dropped.
    if (from.nl_pid != 0) continue;
    bytes_ = static_cast<std::size_t>(n);
    return Read::kDatagram;
  }
}

Result<bool> RtnetlinkWatch::applyDatagram(bool& changed) {
  auto datagram = parseNetlinkDatagram(std::span(buffer_.get(), bytes_));
  if (!datagram) return std::unexpected(datagram.error());
  for (const auto& message : datagram->messages) changed = filter_.apply(message) || changed;
  return datagram->done;
}

Result<RtnetlinkWatch::Load> RtnetlinkWatch::dump(NetlinkTable table, bool& changed) {
  const auto request = netlinkDumpRequest(table, ++sequence_);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(socket_.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0) {
    return std::unexpected(systemError("sendto(netlink)", errno));
  }
  for (;;) {
    pollfd p{.fd = socket_.get(), .events = POLLIN, .revents = 0};
    const int ready = poll(&p, 1, kDumpReadTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(systemError("poll(netlink)", errno));
    if (ready == 0) return fail("netlink: keine Antwort des Kernels");
    auto read = receive();
    if (!read) return std::unexpected(read.error());
    if (*read == Read::kNone) continue;
    if (*read == Read::kOverflow) return Load::kOverflow;
    // Announcements that arrive meanwhile describe the same state and go the same way.
    auto done = applyDatagram(changed);
    if (!done) return std::unexpected(done.error());
    if (*done) return Load::kDone;
  }
}

Result<RtnetlinkWatch::Load> RtnetlinkWatch::load() {
  filter_ = NetworkChangeFilter(ipv4_, ipv6_);
  // What the machine has at the start is no change.
  bool changed = false;
  // Links first, so that addresses on the loopback interface are known as such.
  for (const auto table : {NetlinkTable::kLinks, NetlinkTable::kAddresses, NetlinkTable::kRoutes}) {
    auto done = dump(table, changed);
    if (!done || *done == Load::kOverflow) return done;
  }
  return Load::kDone;
}

void RtnetlinkWatch::discardWaiting() {
  // More than a full receive buffer holds, so that churn cannot keep the reload from starting.
  for (int i = 0; i < kMostDiscarded; ++i) {
    auto read = receive();
    if (!read || *read == Read::kNone) return;
  }
}

Status RtnetlinkWatch::reload() {
  retryTimer_.reset();
  discardWaiting();
  auto loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  if (*loaded == Load::kDone) {
    reloadBackoff_ = kFirstReloadBackoff;
    return {};
  }
  UniqueFd timer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!timer.valid()) return std::unexpected(systemError("timerfd_create", errno));
  itimerspec after{};
  after.it_value.tv_sec = reloadBackoff_.count();
  if (timerfd_settime(timer.get(), 0, &after, nullptr) < 0) {
    return std::unexpected(systemError("timerfd_settime", errno));
  }
  retryTimer_ = std::move(timer);
  reloadBackoff_ = std::min(reloadBackoff_ * 2, kMaxReloadBackoff);
  return {};
}

Result<bool> RtnetlinkWatch::takeChanges() {
  if (retryTimer_.valid()) {
    std::uint64_t expirations = 0;
    if (read(retryTimer_.get(), &expirations, sizeof expirations) != sizeof expirations) {
      return false;
    }
    // Once a try gets the state whole, what the lost announcements may have held counts as a
    // change; a machine whose churn never lets one succeed gets no cycles from the watch.
    if (auto reloaded = reload(); !reloaded) return std::unexpected(reloaded.error());
    return !retryTimer_.valid();
  }
  bool changed = false;
  for (;;) {
    auto taken = takeWaiting(changed);
    if (!taken) return std::unexpected(taken.error());
    if (*taken == Load::kDone) return changed;
    // Lost announcements may have held a change: count one and start again from what the
    // machine has now.
    if (auto reloaded = reload(); !reloaded) return std::unexpected(reloaded.error());
    if (retryTimer_.valid()) return changed;
    changed = true;
  }
}

Result<RtnetlinkWatch::Load> RtnetlinkWatch::takeWaiting(bool& changed) {
  for (;;) {
    auto read = receive();
    if (!read) return std::unexpected(read.error());
    if (*read == Read::kOverflow) return Load::kOverflow;
    if (*read == Read::kDatagram) {
      if (auto applied = applyDatagram(changed); !applied) {
        return std::unexpected(applied.error());
      }
      continue;
    }
    if (!filter_.routesInDoubt()) return Load::kDone;
    // Once per burst, when all of it is in: the routes as the kernel has them now.
    filter_.beginIpv4RouteDump();
    auto dumped = dump(NetlinkTable::kIpv4Routes, changed);
    if (!dumped || *dumped == Load::kOverflow) return dumped;
    changed = filter_.endIpv4RouteDump() || changed;
  }
}

}  // namespace

Result<std::unique_ptr<NetworkWatch>> openNetworkWatch(bool ipv4, bool ipv6) {
  UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!socket.valid()) return std::unexpected(systemError("socket(netlink)", errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK;
  if (ipv4) local.nl_groups |= RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (ipv6) local.nl_groups |= RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
  if (bind(socket.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    return std::unexpected(systemError("bind(netlink)", errno));
  }
  auto watch = std::make_unique<RtnetlinkWatch>(std::move(socket), ipv4, ipv6);
  if (auto loaded = watch->reload(); !loaded) return std::unexpected(loaded.error());
  return watch;
}

}  // namespace ombrelyte::net
