#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "net/announcement_listener.h"
#include "net/network_watch.h"

namespace ombrelyte::test {

// A network watch whose announcements the test makes: announce() makes its descriptor
// readable, and the next takeChanges() takes them and answers `counts`, or `error`.
struct FakeWatch final : net::NetworkWatch {
  int fd() const override { return descriptor.get(); }
  Result<bool> takeChanges() override {
    std::uint64_t pending = 0;
    const bool announced = read(descriptor.get(), &pending, sizeof pending) == sizeof pending;
    if (error) return fail(*error);
    return announced && counts;
  }
  std::set<net::Gateway> ipv4Gateways() const override { return gateways; }
  void announce() const {
    const std::uint64_t one = 1;
    ASSERT_EQ(write(descriptor.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }

  bool counts = true;
  std::optional<std::string> error;
  std::set<net::Gateway> gateways = {{{192, 0, 2, 1}, 2}, {{192, 0, 2, 254}, 2}};
  UniqueFd descriptor{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

// A listener whose announcements the test makes: hear() queues one and makes the descriptor
// readable; take() hands out those from the given gateways, as the real one checks sources
// (each queued one arrived on its gateway's interface).
struct FakeListener final : net::AnnouncementListener {
  int fd() const override { return descriptor.get(); }
  std::vector<net::HeardAnnouncement> take(const std::set<net::Gateway>& gateways) override {
    std::uint64_t pending = 0;
    (void)!read(descriptor.get(), &pending, sizeof pending);
    std::vector<net::HeardAnnouncement> heard;
    for (const auto& h : std::exchange(queued, {})) {
      if (std::ranges::any_of(gateways, [&](const auto& g) { return g.address == h.gateway; })) {
        heard.push_back(h);
      }
    }
    return heard;
  }
  // A NAT-PMP announcement of `address`, or without one a PCP ANNOUNCE.
  void hear(net::Ipv4Bytes gateway, std::optional<net::Ipv4Bytes> address = std::nullopt) {
    queued.push_back({.gateway = gateway, .announcement = {.externalAddress = address}});
    const std::uint64_t one = 1;
    ASSERT_EQ(write(descriptor.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }

  std::vector<net::HeardAnnouncement> queued;
  UniqueFd descriptor{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

}  // namespace ombrelyte::test
