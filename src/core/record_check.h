#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "core/address_cache.h"
#include "core/cycle.h"
#include "core/cycle_schedule.h"
#include "core/record_check_file.h"
#include "core/record_check_schedule.h"
#include "net/authoritative_dns.h"

namespace ombrelyte {

// A cycle the record check asks for: the cache entries of the families named are to be
// dropped, so that the cycle pushes their current addresses.
struct RecordHeal {
  enum class Why {
    // The authoritative servers answered another address twice, a minute apart.
    kMismatch,
    // The last accepted push is 30 days old; services forget names that see no update.
    kRefresh,
  };
  Why why;
  bool ipv4 = false;
  bool ipv6 = false;
  // With kMismatch: what the authoritative servers answered for the families that differ,
  // empty for the others.
  RecordAnswers answered = {};
};

// The sentence of a confirmed difference, for the families whose answer is given:
// "DNS-Eintrag von <host> weicht ab: die zuständigen Nameserver antworten <answered>, gepusht
// war <pushed>", each side joined as joinAddresses does, without a full stop.
std::string mismatchSentence(const std::string& hostname, const RecordAnswers& answered,
                             const PushedAddresses& pushed);

struct RecordCheckSetup {
  std::string hostname;
  bool ipv4 = false;
  bool ipv6 = false;
  // One minute of the build (shorter in test builds): the measure of every period below.
  std::chrono::nanoseconds minute = std::chrono::minutes(1);
  // The check's record file; the last push time is carried over from it.
  std::string file;
};

// Checks the host name's record at its zone's authoritative name servers against the last
// pushed addresses, within the daemon's one wait:
// - after every push the service accepted, 2, 10, 30 and 90 seconds later until the servers
//   answer the pushed addresses: one INFO line naming the time it took, or one WARN line when
//   the last query still differs;
// - once an hour at a phase drawn once per daemon: a difference that the query a minute later
//   confirms gives one WARN line naming both addresses and a heal; at most one heal an hour.
//   When three heals in a row did not stick, one WARN line instead of the fourth, and from then
//   on a check (and a heal) only once a day, until the record matches again;
// - 30 days after the last accepted push a refresh, whatever the record says.
// Families without a pushed address go unchecked. A failing check (no resolver, time-outs,
// lame servers) gives one WARN line for a stretch of failures and one INFO line once a check
// works again, and never a heal.
//
// Contract: nothing blocks and nothing decides an address: a heal only asks for a cycle, which
// pushes what the echo endpoints report. The daemon waits on fds() until deadline(), then
// calls advance(); while a cycle runs nothing happens, and what fell due meanwhile follows the
// next advance(). Every verdict is written to the record file, atomically.
class RecordCheck {
 public:
  RecordCheck(RecordCheckSetup setup, std::unique_ptr<net::AuthoritativeDns> dns,
              const Clock& clock, Log log, const UniformSource& random, PushedAddresses pushed);
  RecordCheck(const RecordCheck&) = delete;
  RecordCheck& operator=(const RecordCheck&) = delete;

  // A cycle ended with what the cache now holds; an accepted push starts the confirmation.
  void cycleEnded(const CycleResult& result);

  // The last check found the record different from what was pushed.
  bool differs() const { return record_.verdict == RecordVerdict::kMismatch; }

  std::vector<WaitFd> fds() const { return dns_->fds(); }
  SteadyTime deadline() const;

  // Takes what arrived and starts what is due; gives the heal the daemon is to run now, if one
  // is due. With `cyclesHeld` (the daemon's back-off after a permanent refusal) a confirmed
  // difference is only recorded and the refresh waits.
  std::optional<RecordHeal> advance(bool cyclesHeld);

 private:
  struct Answers {
    std::optional<Result<net::AuthoritativeAnswer>> ipv4, ipv6;
  };

  struct Finding {
    bool ipv4Differs = false;
    bool ipv6Differs = false;
    // What the servers answered and what was pushed, for the families that differ.
    std::string found;
    std::string pushed;
  };

  void startRound(RecordRound round);
  std::optional<RecordHeal> finishRound(SteadyTime now, bool cyclesHeld);
  Finding compare();
  std::optional<RecordHeal> judge(RecordRound round, const Finding& finding, SteadyTime now,
                                  bool cyclesHeld);
  void confirmNextOrGiveUp(const Finding& finding);

  RecordCheckSetup setup_;
  const Clock& clock_;
  Log log_;
  RecordCheckFile file_;
  RecordCheckRecord record_;
  PushedAddresses pushed_;
  RecordCheckSchedule schedule_;

  // The round in flight: its kind, the answers it still waits for and those it has.
  std::optional<RecordRound> inFlight_;
  std::size_t awaited_ = 0;
  Answers answers_;

  bool failing_ = false;

  // Last, so that it goes first: no answer arrives for an object that is gone.
  std::unique_ptr<net::AuthoritativeDns> dns_;
};

}  // namespace ombrelyte
