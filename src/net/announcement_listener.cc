#include "net/announcement_listener.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "base/fd.h"

namespace ombrelyte::net {
namespace {

// Where gateways send announcements from (RFC 6886, 3.2.1; RFC 6887, 8).
constexpr std::uint16_t kGatewayPort = 5351;
// A flood gets read in slices of this many datagrams.
constexpr int kDatagramsPerTake = 64;
// Longer than any announcement, so that a longer datagram shows as such and is refused.
constexpr std::size_t kBufferBytes = 64;

Ipv4Bytes bytesOf(const in_addr& address) {
  Ipv4Bytes bytes;
  std::memcpy(bytes.data(), &address.s_addr, bytes.size());
  return bytes;
}

// The interface a datagram arrived on, from its IP_PKTINFO; nothing when that is missing.
std::optional<std::uint32_t> arrivingInterface(msghdr& message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info;
    std::memcpy(&info, CMSG_DATA(c), sizeof info);
    return static_cast<std::uint32_t>(info.ipi_ifindex);
  }
  return std::nullopt;
}

class UdpAnnouncementListener final : public AnnouncementListener {
 public:
  explicit UdpAnnouncementListener(UniqueFd socket) : socket_(std::move(socket)) {}

  int fd() const override { return socket_.get(); }

  std::vector<HeardAnnouncement> take(const std::set<Gateway>& gateways) override {
    std::vector<HeardAnnouncement> heard;
    for (int i = 0; i < kDatagramsPerTake; ++i) {
      std::array<std::uint8_t, kBufferBytes> buffer;
      sockaddr_in from{};
      iovec data{.iov_base = buffer.data(), .iov_len = buffer.size()};
      alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(in_pktinfo))> control;
      msghdr message{.msg_name = &from,
                     .msg_namelen = sizeof from,
                     .msg_iov = &data,
                     .msg_iovlen = 1,
                     .msg_control = control.data(),
                     .msg_controllen = control.size(),
                     .msg_flags = 0};
      const ssize_t n = recvmsg(socket_.get(), &message, MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (from.sin_family != AF_INET || ntohs(from.sin_port) != kGatewayPort) continue;
      const auto arrivedOn = arrivingInterface(message);
      if (!arrivedOn) continue;
      const Ipv4Bytes source = bytesOf(from.sin_addr);
      if (!gateways.contains({.address = source, .interfaceIndex = *arrivedOn})) continue;
      // MSG_TRUNC tells the real size: a datagram longer than the buffer is none of ours.
      const auto size = static_cast<std::size_t>(n);
      if (size > buffer.size()) continue;
      if (auto announcement = parseGatewayAnnouncement(std::span(buffer.data(), size))) {
        heard.push_back({.gateway = source, .announcement = *announcement});
      }
    }
    return heard;
  }

 private:
  UniqueFd socket_;
};

}  // namespace

Result<std::unique_ptr<AnnouncementListener>> listenForAnnouncements(Ipv4Bytes group,
                                                                     std::uint16_t port) {
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP));
  if (!socket.valid()) return std::unexpected(systemError("socket(udp)", errno));
  const int on = 1;
  if (setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
    return std::unexpected(systemError("setsockopt(SO_REUSEADDR)", errno));
  }
  // The source address alone proves little: the kernel lets it in from any interface where
  // the reverse-path filter is loose or off.
  if (setsockopt(socket.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) < 0) {
    return std::unexpected(systemError("setsockopt(IP_PKTINFO)", errno));
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  std::memcpy(&local.sin_addr.s_addr, group.data(), group.size());
  if (bind(socket.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    return std::unexpected(systemError("bind(udp)", errno));
  }
  return std::make_unique<UdpAnnouncementListener>(std::move(socket));
}

}  // namespace ombrelyte::net
