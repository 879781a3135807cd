#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "core/announcement_source.h"
#include "core/config.h"
#include "core/cycle.h"
#include "core/cycle_schedule.h"
#include "core/hook_events.h"
#include "core/network_changes.h"
#include "core/record_check.h"
#include "core/status_file.h"
#include "net/authoritative_dns.h"

namespace ombrelyte {

// What the daemon waits for between two cycles: the time and the descriptors to wake on.
struct WaitPlan {
  SteadyTime until;
  std::vector<WaitFd> fds;
};

// The cycle that is to run now, and why.
struct DueCycle {
  CycleReason reason;
};

// Everything the daemon's cycles work with, made by the daemon from its configuration.
struct DaemonCycleParts {
  std::unique_ptr<UpdateCycle> cycle = {};
  NetworkChanges::Watch watch{nullptr};
  // Empty: no announcements heard (see NetworkChanges).
  AnnouncementSource::Listen listen = {};
  // Opens the record check's questions to the authoritative name servers; empty: no record
  // check.
  std::function<std::unique_ptr<net::AuthoritativeDns>()> openDns = {};
  // The record check's file.
  std::string recordCheckFile = {};
  // The last success of the status record found at the start.
  std::optional<ZonedTime> lastSuccess = {};
  // What the hooks' events start from (see hookEventsStart).
  HookEventsStart hookStart = {};
  // Writes each cycle's status record; called before its hooks hear of it.
  std::function<void(const DaemonStatus&)> writeRecord = {};
  // Hands the events of a cycle (or of a confirmed difference) to the hooks; never blocks.
  std::function<void(const CycleEvents&)> postHooks = {};
};

// The daemon's cycles and what lies between them: the update cycle, its schedule and rules,
// the changes of the network, the record check (if any) and the hooks' events.
//
// Contract: the daemon runs the first cycle (reason kRegular) with run(), then, before every
// wait, asks due() and runs what it gives; otherwise it waits as plan() says and calls
// afterWait() once the wait ended for the time or a descriptor. Per cycle: the network changes
// see its start and its end, the record check its result, the status record is written and
// then the hooks told, and the schedule notes it. Between cycles, a change that counts (none
// during the back-off after a permanent refusal, whose descriptors the plan leaves out) moves
// the next cycle as the schedule has it; a heal the record check asks for drops the cache
// entries it names, raises "dns-mismatch" for a confirmed difference and is due at once.
// Nothing here blocks but run(), which the context's cancellation ends within milliseconds.
class DaemonCycles {
 public:
  // The configuration must be valid and its interval at most kMaxIntervalMinutes.
  DaemonCycles(const Config& config, DaemonCycleParts parts, const Clock& clock, Log log,
               UniformSource random);
  DaemonCycles(const DaemonCycles&) = delete;
  DaemonCycles& operator=(const DaemonCycles&) = delete;

  // Runs one cycle for `due`; false when the context was cancelled during it, which leaves
  // the cycle without a record and without hooks.
  bool run(const Context& ctx, DueCycle due);

  // The cycle due now, if one is: a heal first, then what the schedule has fallen due. A
  // cycle that fell due starts however busy the descriptors are.
  std::optional<DueCycle> due() const;
  WaitPlan plan() const;
  // The wait ended for its time or (`fdReady`) a descriptor: takes what arrived.
  void afterWait(bool fdReady);

  // The last check found the record at the authoritative servers different.
  bool recordDiffers() const { return check_ && check_->differs(); }

 private:
  const Clock& clock_;
  Log log_;
  UniformSource random_;
  std::string hostname_;
  std::chrono::minutes interval_;
  std::unique_ptr<UpdateCycle> cycle_;
  std::function<void(const DaemonStatus&)> writeRecord_;
  std::function<void(const CycleEvents&)> postHooks_;
  NetworkChanges changes_;
  std::unique_ptr<RecordCheck> check_;
  ScheduleRules rules_;
  CycleSchedule schedule_;
  HookEvents hookEvents_;
  std::optional<ZonedTime> lastSuccess_;
  bool healDue_ = false;
};

}  // namespace ombrelyte
