// A model of a fleet of a million clients that follow the daemon's own schedule
// (core/cycle_schedule.h) and the self-update's timing (selfupdate/worker.h), on a virtual
// clock with seeded random sources. Prints, for each event and each set of rules, per
// endpoint of the service: the mean rate, the 1-s and 60-s peaks and how long the disturbance
// lasts. See run.sh and the README for the model's assumptions.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "core/cycle_schedule.h"
#include "selfupdate/worker.h"

namespace ombrelyte {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Nanos = nanoseconds;

constexpr std::uint32_t kClients = 1'000'000;
constexpr minutes kInterval{5};
// Clients that see a change of their public address themselves: they run on the machine
// that dials in, or the change is a new IPv6 prefix that every machine of the line sees.
constexpr double kWatched = 0.3;
// Each client's address changes about once a day (many lines are cut once a day).
constexpr double kChangesPerClientPerDay = 1.0;
// A region: the share of the fleet that one event hits.
constexpr std::uint32_t kRegion = 100'000;
// One cycle: the echo answer after 50–250 ms, an update request 100 ms after it.
constexpr milliseconds kUpdateAfterEcho{100};
// The wheel's resolution and reach; every cycle lies within the reach.
constexpr milliseconds kTick{10};
constexpr std::size_t kWheelSlots = std::size_t{1} << 18;

enum Endpoint { kEcho, kUpdate, kManifest, kDownload, kDns, kEndpoints };
constexpr const char* kEndpointNames[] = {"echo", "update", "manifest", "download",
                                          "authoritative DNS"};
// The record check (core/record_check.h), IPv4 only: one query an hour at a phase drawn at the
// daemon's start, and one 2 s after every accepted push, which the model's service applies at
// once, so that the first query of the confirmation finds it.
constexpr minutes kRecordCheckPeriod{60};
constexpr seconds kFirstConfirmation{2};

SteadyTime at(Nanos since) { return SteadyTime{} + since; }
Nanos since(SteadyTime t) { return t - SteadyTime{}; }

struct Client {
  CycleSchedule schedule;
  // The pending cycle (or check) is valid while its generation matches.
  std::uint32_t cycleGen = 0;
  std::uint32_t checkGen = 0;
  std::uint32_t recordGen = 0;
  std::uint32_t address = 0;
  std::uint32_t pushed = 0;
  bool watched = false;
  bool running = true;
  bool online = true;
  bool onNewRelease = false;
  // When the event changed this client's address, for the time until it is pushed.
  std::optional<SteadyTime> eventChangeAt;
  // A push of this client failed while the service was down: its record is wrong until the
  // next push gets through.
  bool pushFailed = false;
};

// Something that happens to a client from outside, at a given time.
struct Happening {
  enum class Kind { kAddressChange, kEventChange, kPowerOff, kBoot, kLineUp };
  SteadyTime at;
  std::uint32_t client;
  Kind kind;
  bool operator>(const Happening& o) const { return at > o.at; }
};

struct Scenario {
  std::string name;
  // Simulated time before the event (the undisturbed baseline) and after it.
  Nanos before;
  Nanos after;
  std::function<void(class Fleet&)> setUp;
};

class Fleet {
 public:
  Fleet(const ScheduleRules& rules, std::uint64_t seed, Nanos horizon)
      : rules_(rules),
        engine_(seed),
        random_(seededUniform(seed + 1)),
        recordEngine_(seed + 2),
        horizon_(horizon),
        clients_(kClients),
        slots_(kWheelSlots) {
    for (auto& counts : perSecond_) {
      counts.assign(static_cast<std::size_t>(duration_cast<seconds>(horizon).count()) + 2, 0);
    }
    for (std::uint32_t id = 0; id < kClients; ++id) {
      Client& c = clients_[id];
      c.watched = uniform() < kWatched;
      // Started long ago: a random phase of the interval and of the check interval.
      c.schedule.regularDue = at(duration_cast<Nanos>(kInterval * uniform()));
      planCycle(id);
      planCheck(id, at(duration_cast<Nanos>(selfupdate::kCheckInterval * uniform())));
      planRecordCheck(id, at(duration_cast<Nanos>(kRecordCheckPeriod * recordUniform())));
    }
    const double perSecond = kClients * kChangesPerClientPerDay / 86400.0;
    std::exponential_distribution<double> gap(perSecond);
    for (double t = gap(engine_); t < std::chrono::duration<double>(horizon).count();
         t += gap(engine_)) {
      add({at(duration_cast<Nanos>(std::chrono::duration<double>(t))), pick(),
           Happening::Kind::kAddressChange});
    }
  }

  double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(engine_); }
  std::uint32_t pick() {
    return std::uniform_int_distribution<std::uint32_t>(0, kClients - 1)(engine_);
  }
  void add(Happening h) { happenings_.push(h); }
  Client& client(std::uint32_t id) { return clients_[id]; }
  void setServiceDown(SteadyTime from, SteadyTime until) { down_ = {from, until}; }
  void setRelease(SteadyTime published) { release_ = published; }
  // Puts a running client's next regular cycle and next check where given.
  void place(std::uint32_t id, SteadyTime regularDue, SteadyTime nextCheck) {
    clients_[id].schedule = CycleSchedule{.regularDue = regularDue};
    planCycle(id);
    planCheck(id, nextCheck);
  }

  void run() {
    for (std::size_t tick = 0; since(now()) < horizon_; ++tick) {
      const SteadyTime end = at(kTick * static_cast<std::int64_t>(tick + 1));
      while (!happenings_.empty() && happenings_.top().at < end) {
        const Happening h = happenings_.top();
        happenings_.pop();
        happen(h);
      }
      while (!checks_.empty() && checks_.top().at < end) {
        const Planned p = checks_.top();
        checks_.pop();
        if (clients_[p.client].checkGen == p.gen) check(p.client, p.at);
      }
      while (!recordChecks_.empty() && recordChecks_.top().at < end) {
        const Planned p = recordChecks_.top();
        recordChecks_.pop();
        if (clients_[p.client].recordGen == p.gen) recordCheck(p.client, p.at);
      }
      auto& slot = slots_[tick % kWheelSlots];
      // Cycles planned within this tick append to the slot while it is worked through.
      for (std::size_t i = 0; i < slot.size(); ++i) {
        const Planned p = slot[i];
        if (clients_[p.client].cycleGen == p.gen) cycle(p.client, p.at);
      }
      slot.clear();
      tick_ = tick + 1;
    }
  }

  const std::vector<std::uint32_t>& counts(Endpoint e) const { return perSecond_[e]; }
  std::vector<double>& pushDelays() { return pushDelays_; }
  std::vector<double>& recoveryDelays() { return recoveryDelays_; }

 private:
  struct Planned {
    SteadyTime at;
    std::uint32_t client;
    std::uint32_t gen;
    bool operator>(const Planned& o) const { return at > o.at; }
  };

  SteadyTime now() const { return at(kTick * static_cast<std::int64_t>(tick_)); }

  void count(Endpoint e, SteadyTime t) {
    const auto s = static_cast<std::size_t>(duration_cast<seconds>(since(t)).count());
    if (s < perSecond_[e].size()) ++perSecond_[e][s];
  }

  bool serviceUp(SteadyTime t) const { return !(t >= down_.first && t < down_.second); }

  void planCycle(std::uint32_t id) {
    Client& c = clients_[id];
    ++c.cycleGen;
    if (!c.running) return;
    const SteadyTime t = std::max(nextCycle(c.schedule, rules_).at, now());
    const auto tick = static_cast<std::size_t>(since(t) / kTick);
    if (tick - tick_ >= kWheelSlots) return;  // beyond the wheel: only past the horizon
    slots_[tick % kWheelSlots].push_back({t, id, c.cycleGen});
  }

  void planCheck(std::uint32_t id, SteadyTime t) {
    Client& c = clients_[id];
    ++c.checkGen;
    if (c.running) checks_.push({t, id, c.checkGen});
  }

  // The record check's phases come from a source of their own, so that the other endpoints'
  // figures stay those of the model without it.
  double recordUniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(recordEngine_); }

  void planRecordCheck(std::uint32_t id, SteadyTime t) {
    Client& c = clients_[id];
    ++c.recordGen;
    if (c.running) recordChecks_.push({t, id, c.recordGen});
  }

  void recordCheck(std::uint32_t id, SteadyTime t) {
    if (clients_[id].online) count(kDns, t);
    planRecordCheck(id, t + kRecordCheckPeriod);
  }

  void boot(std::uint32_t id, SteadyTime t) {
    Client& c = clients_[id];
    c.running = true;
    c.schedule = CycleSchedule{.regularDue = t};
    planCycle(id);
    planCheck(id, t + selfupdate::kFirstCheck);
    planRecordCheck(id, t + duration_cast<Nanos>(kRecordCheckPeriod * recordUniform()));
  }

  void noticeChange(std::uint32_t id, SteadyTime t) {
    Client& c = clients_[id];
    if (!c.watched || !c.running || !c.online) return;
    noteChange(c.schedule, t, rules_, random_);
    planCycle(id);
  }

  void happen(const Happening& h) {
    Client& c = clients_[h.client];
    switch (h.kind) {
      case Happening::Kind::kEventChange:
        c.eventChangeAt = h.at;
        [[fallthrough]];
      case Happening::Kind::kAddressChange:
        ++c.address;
        noticeChange(h.client, h.at);
        break;
      case Happening::Kind::kPowerOff:
        c.running = c.online = false;
        planCycle(h.client);
        planCheck(h.client, h.at);
        planRecordCheck(h.client, h.at);
        break;
      case Happening::Kind::kBoot:
        boot(h.client, h.at);
        break;
      case Happening::Kind::kLineUp:
        c.online = true;
        ++c.address;
        noticeChange(h.client, h.at);
        break;
    }
  }

  void cycle(std::uint32_t id, SteadyTime t) {
    Client& c = clients_[id];
    const CycleReason reason = nextCycle(c.schedule, rules_).reason;
    SteadyTime end = t + milliseconds(50) + duration_cast<Nanos>(milliseconds(200) * uniform());
    // Offline, discovery finds no address: the daemon's cycle fails as when the service is down.
    bool failed = !c.online;
    if (c.online) {
      count(kEcho, t);
      if (c.address != c.pushed) {
        const SteadyTime sent = end + kUpdateAfterEcho;
        count(kUpdate, sent);
        end = sent + milliseconds(50);
        failed = !serviceUp(sent);
        c.pushFailed = c.pushFailed || failed;
        if (!failed) {
          c.pushed = c.address;
          if (c.pushFailed) {
            recoveryDelays_.push_back(std::chrono::duration<double>(sent - down_.second).count());
            c.pushFailed = false;
          }
          count(kDns, sent + kFirstConfirmation);
          if (c.eventChangeAt && c.watched) {
            pushDelays_.push_back(std::chrono::duration<double>(sent - *c.eventChangeAt).count());
          }
          c.eventChangeAt.reset();
        }
      }
    }
    noteCycle(
        c.schedule,
        {.reason = reason, .start = t, .end = end, .due = end + kInterval, .transient = failed},
        rules_, random_);
    planCycle(id);
  }

  void check(std::uint32_t id, SteadyTime t) {
    Client& c = clients_[id];
    if (!c.online) {
      planCheck(id, t + selfupdate::kCheckInterval);
      return;
    }
    count(kManifest, t);
    if (release_ && t >= *release_ && !c.onNewRelease) {
      count(kDownload, t + milliseconds(100));
      c.onNewRelease = true;
      // Installed: the daemon ends and systemd starts the new version.
      c.running = false;
      planCycle(id);
      boot(id, t + seconds(20));
      return;
    }
    planCheck(id, t + milliseconds(100) + selfupdate::kCheckInterval);
  }

  ScheduleRules rules_;
  std::mt19937_64 engine_;
  UniformSource random_;
  std::mt19937_64 recordEngine_;
  Nanos horizon_;
  std::vector<Client> clients_;
  std::vector<std::vector<Planned>> slots_;
  std::size_t tick_ = 0;
  std::priority_queue<Happening, std::vector<Happening>, std::greater<>> happenings_;
  std::priority_queue<Planned, std::vector<Planned>, std::greater<>> checks_;
  std::priority_queue<Planned, std::vector<Planned>, std::greater<>> recordChecks_;
  std::vector<std::uint32_t> perSecond_[kEndpoints];
  std::pair<SteadyTime, SteadyTime> down_{};
  std::optional<SteadyTime> release_;
  std::vector<double> pushDelays_;
  std::vector<double> recoveryDelays_;
};

struct Figures {
  double peak1 = 0;
  double peak60 = 0;
  // From the event to the end of the last 60-s window above the threshold; negative when
  // that window reaches the end of the simulated time.
  double disturbedSeconds = 0;
};

// The peaks from the event on, and how long 60-s windows stay above +5 % of the endpoint's
// long-run mean (or, at low rates, above what chance gives: five standard deviations).
Figures figures(const std::vector<std::uint32_t>& counts, double mean, std::size_t event,
                std::size_t end) {
  Figures f;
  const double mean60 = mean * 60;
  const double threshold = std::max(1.05 * mean60, mean60 + 5 * std::sqrt(mean60));
  double window = 0;
  for (std::size_t i = event; i < event + 60; ++i) window += counts[i];
  std::size_t lastDisturbed = 0;
  bool disturbed = false;
  for (std::size_t i = event; i + 60 <= end; ++i) {
    if (i > event) window += static_cast<double>(counts[i + 59]) - counts[i - 1];
    f.peak60 = std::max(f.peak60, window / 60);
    if (window > threshold) {
      disturbed = true;
      lastDisturbed = i + 60;
    }
  }
  for (std::size_t i = event; i < end; ++i) f.peak1 = std::max(f.peak1, double(counts[i]));
  f.disturbedSeconds = !disturbed                   ? 0
                       : lastDisturbed + 300 >= end ? -1
                                                    : double(lastDisturbed - event);
  return f;
}

std::string lasting(double s, double horizon) {
  char text[64];
  if (s < 0) {
    std::snprintf(text, sizeof text, "for good (>= %.0f min)", horizon / 60);
  } else {
    std::snprintf(text, sizeof text, "%.0f min", s / 60);
  }
  return text;
}

// The long-run mean of each endpoint over the whole fleet, requests per second.
double longRunMean(Endpoint e) {
  const double interval = std::chrono::duration<double>(kInterval).count();
  const double check = std::chrono::duration<double>(selfupdate::kCheckInterval).count();
  switch (e) {
    case kEcho:
      return kClients / interval;
    case kUpdate:
      return kClients * kChangesPerClientPerDay / 86400.0;
    case kManifest:
      return kClients / check;
    case kDns:
      return kClients / std::chrono::duration<double>(kRecordCheckPeriod).count() +
             longRunMean(kUpdate);
    case kDownload:
    case kEndpoints:
      break;
  }
  return 0;
}

void report(const Scenario& scenario, const std::string& rulesName, Fleet& fleet) {
  const auto event = static_cast<std::size_t>(duration_cast<seconds>(scenario.before).count());
  const auto end = event + static_cast<std::size_t>(duration_cast<seconds>(scenario.after).count());
  for (int e = 0; e < kEndpoints; ++e) {
    const auto& counts = fleet.counts(Endpoint(e));
    const double mean = longRunMean(Endpoint(e));
    if (mean == 0) {
      // A release has no mean: how many came, at what peak, from the first to the last.
      double total = 0;
      std::size_t first = end;
      std::size_t last = 0;
      Figures f = figures(counts, 0, event, end);
      for (std::size_t i = event; i < end; ++i) {
        if (counts[i] == 0) continue;
        total += counts[i];
        first = std::min(first, i);
        last = i;
      }
      if (total == 0) continue;
      std::printf("| %s | %s | %s | %.0f in all | %.0f | %.1f | %.0f min |\n",
                  scenario.name.c_str(), rulesName.c_str(), kEndpointNames[e], total, f.peak1,
                  f.peak60, double(last + 1 - first) / 60);
      continue;
    }
    const Figures f = figures(counts, mean, event, end);
    std::printf("| %s | %s | %s | %.1f | %.0f (%.1fx) | %.1f (%+.1f %%) | %s |\n",
                scenario.name.c_str(), rulesName.c_str(), kEndpointNames[e], mean, f.peak1,
                f.peak1 / mean, f.peak60, (f.peak60 / mean - 1) * 100,
                lasting(f.disturbedSeconds, double(end - event)).c_str());
  }
  auto& delays = fleet.pushDelays();
  if (!delays.empty()) {
    std::nth_element(delays.begin(), delays.begin() + delays.size() / 2, delays.end());
    std::printf("| %s | %s | change to update (watched) | median %.0f s of %zu | | | |\n",
                scenario.name.c_str(), rulesName.c_str(), delays[delays.size() / 2], delays.size());
  }
  auto& recoveries = fleet.recoveryDelays();
  if (!recoveries.empty()) {
    std::sort(recoveries.begin(), recoveries.end());
    std::printf(
        "| %s | %s | service back to record right (failed) | median %.0f s, 90 %% %.0f s, "
        "last %.0f s of %zu | | | |\n",
        scenario.name.c_str(), rulesName.c_str(), recoveries[recoveries.size() / 2],
        recoveries[recoveries.size() * 9 / 10], recoveries.back(), recoveries.size());
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace ombrelyte

int main(int argc, char** argv) {
  using namespace ombrelyte;
  using Kind = Happening::Kind;
  const auto u = [](Fleet& f, Nanos from, Nanos span) {
    return at(from + duration_cast<Nanos>(span * f.uniform()));
  };
  const Nanos t0 = minutes(20);
  const Nanos after = minutes(120);
  const std::vector<Scenario> scenarios = {
      {"(a) 100k reconnect within 60 s", t0, after,
       [&](Fleet& f) {
         // Clients' phases and watching are random, so the first ids make a random region.
         for (std::uint32_t id = 0; id < kRegion; ++id) {
           f.add({u(f, t0, seconds(60)), id, Kind::kEventChange});
         }
       }},
      {"(a') the same, every client of the region watching", t0, after,
       [&](Fleet& f) {
         for (std::uint32_t id = 0; id < kRegion; ++id) {
           f.client(id).watched = true;
           f.add({u(f, t0, seconds(60)), id, Kind::kEventChange});
         }
       }},
      {"(b) update service errors for 60 min", t0, after,
       [&](Fleet& f) { f.setServiceDown(at(t0), at(t0 + minutes(60))); }},
      {"(e) update service errors for 10 min", t0, after,
       [&](Fleet& f) { f.setServiceDown(at(t0), at(t0 + minutes(10))); }},
      {"(e') the same, and 100k reconnect in its first minute", t0, after,
       [&](Fleet& f) {
         f.setServiceDown(at(t0), at(t0 + minutes(10)));
         for (std::uint32_t id = 0; id < kRegion; ++id) {
           f.add({u(f, t0, seconds(60)), id, Kind::kEventChange});
         }
       }},
      {"(c) release to a fleet booted within 3 min", t0, after,
       [&](Fleet& f) {
         // Started within three minutes, 11 h 40 min before the release: the first check, two
         // minutes after the start, found nothing new; the next comes twelve hours later.
         const Nanos booted = t0 - minutes(11 * 60 + 40);
         const Nanos period = kInterval + milliseconds(150);  // plus the mean cycle time
         for (std::uint32_t id = 0; id < kClients; ++id) {
           const Nanos start = booted + duration_cast<Nanos>(seconds(180) * f.uniform());
           const Nanos due = start + period * ((-start) / period + 1);
           f.place(id, at(due),
                   at(start + selfupdate::kFirstCheck + milliseconds(100) +
                      selfupdate::kCheckInterval));
         }
         f.setRelease(at(t0));
       }},
      {"(d) a region's power returns", t0, after,
       [&](Fleet& f) {
         for (std::uint32_t id = 0; id < kRegion; ++id) {
           f.add({at(t0 - minutes(10)), id, Kind::kPowerOff});
           f.add({u(f, t0 + seconds(30), seconds(60)), id, Kind::kBoot});
           f.add({u(f, t0 + seconds(60), seconds(120)), id, Kind::kLineUp});
         }
       }},
  };
  struct Named {
    std::string name;
    ScheduleRules rules;
  };
  // The earlier rules had no limit on the settling (no burst of the model lasts a day) and
  // waited the interval after a failure.
  const Nanos noLimit = std::chrono::hours(24);
  const Named before{"before: 2 s, counted anew",
                     {.settleLimit = noLimit,
                      .settleSpread = Nanos(0),
                      .phase = PhaseAfterChange::kCountAnew,
                      .retryStep = Nanos(0)}};
  const Named previous{"previous: 2 s + U(0, 120 s), phase redrawn",
                       {.settleLimit = noLimit, .settleSpread = minutes(2), .retryStep = Nanos(0)}};
  const Named waitInterval{"ours, a failure waits the interval", {.retryStep = Nanos(0)}};
  const Named ours{"ours: 2 s + U(0, 10 s), phase redrawn, retry U(0, 1, 2, 4 … min)", {}};
  std::vector<Named> candidates;
  for (const int spread : {0, 10, 30, 60, 120}) {
    for (const auto phase : {PhaseAfterChange::kKeep, PhaseAfterChange::kRedraw}) {
      candidates.push_back(
          {"2 s + U(0, " + std::to_string(spread) + " s), phase " +
               (phase == PhaseAfterChange::kKeep ? "kept" : "redrawn"),
           {.settleSpread = seconds(spread), .phase = phase, .retryStep = Nanos(0)}});
    }
  }

  std::printf("| event | rules | endpoint | mean /s | 1-s peak | 60-s peak /s | disturbed |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  // --sweep: the candidates the daemon's rules were chosen from, for the events they touch.
  const bool sweep = argc > 1 && std::string(argv[1]) == "--sweep";
  for (const Scenario& scenario : scenarios) {
    std::vector<Named> runs{before, previous, ours};
    if (scenario.name[1] == 'b') runs = {before, previous, waitInterval, ours};
    if (scenario.name[1] == 'e') runs = {waitInterval, ours};
    if (sweep && scenario.name[1] != 'b' && scenario.name[1] != 'c' && scenario.name[1] != 'e') {
      runs.insert(runs.end(), candidates.begin(), candidates.end());
    }
    for (const Named& r : runs) {
      Fleet fleet(r.rules, 20260101, scenario.before + scenario.after);
      scenario.setUp(fleet);
      fleet.run();
      report(scenario, r.name, fleet);
    }
  }
  return 0;
}
