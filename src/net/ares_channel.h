#pragma once

#include <ares.h>

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/wait.h"

namespace ombrelyte::net {

// One channel of the DNS library: its own sockets, servers and queries, driven from the
// caller's wait. Destroying it abandons its queries at once (their callbacks run with
// ARES_EDESTRUCTION before it is gone).
class AresChannel {
 public:
  // The system's resolver as `resolvConf` names it, or, with `authoritative`, a channel that
  // asks without recursion (its servers set afterwards). Each server gets 1.5 s per try, two
  // tries; the library moves on to the next server after a time-out or a refusal. Addresses of
  // names come from DNS only, never from the hosts file.
  static Result<AresChannel> open(bool authoritative, const std::string& resolvConf);

  AresChannel(AresChannel&& other) noexcept;
  AresChannel& operator=(AresChannel&&) = delete;
  ~AresChannel();

  ares_channel get() const { return channel_; }

  // Appends the descriptors its queries wait on.
  void addFds(std::vector<WaitFd>& fds) const;
  // When its next time-out falls due; nothing while no query is in flight.
  std::optional<SteadyTime> deadline() const;
  // Reads and writes what its sockets are ready for, then handles the time-outs that are due;
  // never blocks.
  void process() const;

 private:
  explicit AresChannel(ares_channel channel) : channel_(channel) {}
  ares_channel channel_;
};

}  // namespace ombrelyte::net
