#pragma once

#include <memory>
#include <set>

#include "base/result.h"
#include "net/ipv4_bytes.h"

namespace ombrelyte::net {

// Changes of the machine's network that can move its public address, as the kernel announces
// them.
class NetworkWatch {
 public:
  virtual ~NetworkWatch() = default;

  // The descriptor that turns readable when announcements wait to be taken.
  virtual int fd() const = 0;

  // Takes every waiting announcement without blocking; true when one of them changed
  // something that counts. An error means the watch can no longer tell.
  virtual Result<bool> takeChanges() = 0;

  // The gateways of the IPv4 default routes, each with the interface its route leads out
  // through, as the kernel has them after the announcements taken so far.
  virtual std::set<Gateway> ipv4Gateways() const = 0;
};

// Listens on an rtnetlink socket for the enabled families' global addresses and default
// routes and for links coming up. What the machine has when the watch starts is its known
// state; changes count from there.
Result<std::unique_ptr<NetworkWatch>> openNetworkWatch(bool ipv4, bool ipv6);

}  // namespace ombrelyte::net
