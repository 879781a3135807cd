#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/wait.h"
#include "net/address_reply.h"

namespace ombrelyte::net {

// What the authoritative name servers of a name's zone answered about its addresses.
struct AuthoritativeAnswer {
  // The name the addresses belong to: the one asked about, or where its aliases led.
  std::string name;
  // As AddressReply has them; none when that name has no record of the type.
  std::vector<std::string> addresses;
  // That name does not exist.
  bool noName = false;

  bool operator==(const AuthoritativeAnswer&) const = default;
};

// Asks the authoritative name servers of a host name's zone, never a resolver's cache: the
// closest enclosing zone's name servers and their addresses come from the system resolver,
// then the servers themselves are asked without recursion, over UDP and over TCP when a reply
// is truncated, following aliases (each alias target's zone found anew). They are asked one
// after another; the first reply with the AA bit decides. A server that gives a referral or a
// reply without the AA bit (a lame one) counts as one that does not answer: when none answers
// for the zone, that is the failure, naming each lame server.
//
// Contract: nothing blocks. ask returns at once; its `done` runs exactly once, from a later
// process(), with the answer or a finished German sentence naming what failed (the library's
// own text passed through). `done` may ask again. The caller waits on fds() until deadline()
// and then calls process(); with nothing asked there are no descriptors and the deadline is
// SteadyTime::max(), so an idle object costs no wake-up. Destroying the object abandons every
// question at once; no `done` runs after that.
class AuthoritativeDns {
 public:
  using Done = std::function<void(Result<AuthoritativeAnswer>)>;

  virtual ~AuthoritativeDns() = default;

  virtual void ask(const std::string& name, AddressType type, Done done) = 0;
  virtual std::vector<WaitFd> fds() const = 0;
  virtual SteadyTime deadline() const = 0;
  virtual void process() = 0;
};

// The system's resolver configuration (`resolvConf`, /etc/resolv.conf in a release) is read anew
// whenever a zone's name servers are looked up, so a changed network's resolver counts from then
// on. A zone's servers are looked up again after a day, and after they failed to answer.
std::unique_ptr<AuthoritativeDns> openAuthoritativeDns(const std::string& resolvConf);

}  // namespace ombrelyte::net
