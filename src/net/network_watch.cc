#include "net/network_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "base/fd.h"
#include "net/netlink.h"

namespace ombrelyte::net {
namespace {

// Comfortably above what the kernel puts into one datagram, dumps included.
constexpr std::size_t kDatagramBytes = 32 * 1024;
// A dump is answered while we read it; this only guards against a kernel that never ends one.
constexpr int kDumpReadTimeoutMs = 5000;

class RtnetlinkWatch final : public NetworkWatch {
 public:
  RtnetlinkWatch(UniqueFd socket, bool ipv4, bool ipv6)
      : socket_(std::move(socket)), ipv4_(ipv4), ipv6_(ipv6), filter_(ipv4, ipv6) {}

  int fd() const override { return socket_.get(); }

  // Reads what the machine has now into a fresh filter.
  Status load();

  Result<bool> takeChanges() override;

 private:
  enum class Read { kDatagram, kNone, kOverflow };
  // One datagram from the kernel into buffer_ (its size in bytes_); kNone when none waits.
  Result<Read> receive();
  Status dump(NetlinkTable table);

  UniqueFd socket_;
  bool ipv4_;
  bool ipv6_;
  NetworkChangeFilter filter_;
  std::unique_ptr<std::uint8_t[]> buffer_ =
      std::make_unique_for_overwrite<std::uint8_t[]>(kDatagramBytes);
  std::size_t bytes_ = 0;
  std::uint32_t sequence_ = 0;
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

Status RtnetlinkWatch::dump(NetlinkTable table) {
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
    if (*read == Read::kOverflow) return std::unexpected(systemError("recvfrom(netlink)", ENOBUFS));
    auto datagram = parseNetlinkDatagram(std::span(buffer_.get(), bytes_));
    if (!datagram) return std::unexpected(datagram.error());
    // Announcements that arrive meanwhile describe the same state and go the same way.
    for (const auto& message : datagram->messages) filter_.apply(message);
    if (datagram->done) return {};
  }
}

Status RtnetlinkWatch::load() {
  filter_ = NetworkChangeFilter(ipv4_, ipv6_);
  // Links first, so that addresses on the loopback interface are known as such.
  for (const auto table : {NetlinkTable::kLinks, NetlinkTable::kAddresses, NetlinkTable::kRoutes}) {
    if (auto done = dump(table); !done) return done;
  }
  return {};
}

Result<bool> RtnetlinkWatch::takeChanges() {
  bool changed = false;
  for (;;) {
    auto read = receive();
    if (!read) return std::unexpected(read.error());
    if (*read == Read::kNone) return changed;
    if (*read == Read::kOverflow) {
      // Lost announcements may have held a change: count one and start again from what the
      // machine has now.
      if (auto loaded = load(); !loaded) return std::unexpected(loaded.error());
      changed = true;
      continue;
    }
    auto datagram = parseNetlinkDatagram(std::span(buffer_.get(), bytes_));
    if (!datagram) return std::unexpected(datagram.error());
    for (const auto& message : datagram->messages) changed = filter_.apply(message) || changed;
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
  if (auto loaded = watch->load(); !loaded) return std::unexpected(loaded.error());
  return watch;
}

}  // namespace ombrelyte::net
