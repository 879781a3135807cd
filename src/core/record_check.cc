/*
 * Compares what the authoritative name servers answer with the addresses last pushed, and proposes
 * an extra cycle when they differ. deadline() says when advance() is next due; advance() takes in
 * answers, finishes a round once none is awaited and starts the next one. A finished round runs
 * through finishRound, compare and judge, is written to the record file, and may yield a
 * RecordHeal for the caller to carry out. cycleEnded keeps pushed_ current. At most one round is
 * in flight, and schedule_ carries the timing from one round to the next.
 */
#include "core/record_check.h"

#include <algorithm>
#include <utility>

#include "base/duration.h"
#include "core/ip_address.h"

namespace ombrelyte {
namespace {

// An answer without addresses still gives a word, which matters because a non-empty `found` text
// is how the callers recognise a difference.
std::string answerText(const net::AuthoritativeAnswer& answer) {
  if (answer.noName) return "NXDOMAIN";
  if (answer.addresses.empty()) return "NODATA";
  std::string text;
  for (const auto& address : answer.addresses) text = joinAddresses(text, address);
  return text;
}

// A text that is no valid address is kept as it is and so matches only its exact spelling.
std::string canonical(const std::string& address) { return normalizeIp(address).value_or(address); }

// The record holds the pushed address and nothing else, both compared in canonical form: the
// pushed text is as the echo endpoint sent it, the answer as the platform writes it.
bool holds(const net::AuthoritativeAnswer& answer, const std::string& pushed) {
  const std::string expected = canonical(pushed);
  // all_of is true for an empty list, so without the test for emptiness a deleted record would
  // pass as a match.
  return !answer.noName && !answer.addresses.empty() &&
         std::all_of(answer.addresses.begin(), answer.addresses.end(),
                     [&](const std::string& a) { return canonical(a) == expected; });
}

void append(std::string& list, const std::string& item) { list = joinAddresses(list, item); }

}  // namespace

// A family with an empty answer is left out of both lists, which keeps answers and pushed
// addresses in step. judge relies on this to name only the families that differ.
std::string mismatchSentence(const std::string& hostname, const RecordAnswers& answered,
                             const PushedAddresses& pushed) {
  std::string found;
  std::string sent;
  for (const auto& [answer, address] :
       {std::pair(answered.ipv4, pushed.ipv4), std::pair(answered.ipv6, pushed.ipv6)}) {
    if (answer.empty()) continue;
    append(found, answer);
    append(sent, address);
  }
  return "DNS-Eintrag von " + hostname + " weicht ab: die zuständigen Nameserver antworten " +
         found + ", gepusht war " + sent;
}

RecordCheck::RecordCheck(RecordCheckSetup setup, std::unique_ptr<net::AuthoritativeDns> dns,
                         const Clock& clock, Log log, const UniformSource& random,
                         PushedAddresses pushed)
    : setup_(std::move(setup)),
      clock_(clock),
      log_(std::move(log)),
      file_(setup_.file),
      pushed_(std::move(pushed)),
      dns_(std::move(dns)) {
  // A record of another host name says nothing about this one.
  if (auto loaded = file_.load(); loaded && loaded->hostname == setup_.hostname) record_ = *loaded;
  record_.hostname = setup_.hostname;
  const SteadyTime now = clock_.steadyNow();
  const double phase = random();
  // The age of the last push comes from the wall clock, because the stored time outlives a restart
  // and steady clock readings do not.
  std::optional<std::chrono::nanoseconds> sincePush;
  if (record_.lastPushAt) sincePush = clock_.nowUtc().utc - record_.lastPushAt->utc;
  schedule_ = startRecordCheckSchedule(setup_.minute, now, phase, sincePush);
}

// Each result refreshes the addresses to compare with, but only an actual update counts as a push
// for the schedule and the file.
void RecordCheck::cycleEnded(const CycleResult& result) {
  pushed_ = result.pushed;
  if (result.outcome != CycleOutcome::kUpdated) return;
  notePush(schedule_, clock_.steadyNow());
  record_.lastPushAt = result.at;
  file_.write(record_);
}

SteadyTime RecordCheck::deadline() const {
  return std::min(dns_->deadline(), recordCheckDue(schedule_, inFlight_.has_value()));
}

std::optional<RecordHeal> RecordCheck::advance(bool cyclesHeld) {
  // This may deliver the last awaited answer, so it runs before the test of awaited_ and the round
  // can finish in the same call.
  dns_->process();
  const SteadyTime now = clock_.steadyNow();
  std::optional<RecordHeal> heal;
  if (inFlight_ && awaited_ == 0) heal = finishRound(now, cyclesHeld);
  // One call returns at most one heal. When the finished round has produced one, the schedule is
  // not asked for a refresh.
  if (!heal && takeRefresh(schedule_, now, cyclesHeld)) {
    log_.info("Letzte Aktualisierung von " + setup_.hostname +
              " ist 30 Tage alt — sie wird aufgefrischt.");
    // A refresh covers the enabled families, whereas a mismatch heal names only those that differ.
    heal = RecordHeal{.why = RecordHeal::Why::kRefresh, .ipv4 = setup_.ipv4, .ipv6 = setup_.ipv6};
  }
  // A second round would overwrite answers_ and awaited_ while the first still fills them.
  if (inFlight_) return heal;
  if (const RecordRound round = takeRound(schedule_, now); round != RecordRound::kNone) {
    startRound(round);
  }
  return heal;
}

void RecordCheck::startRound(RecordRound round) {
  const bool ipv4 = setup_.ipv4 && !pushed_.ipv4.empty();
  const bool ipv6 = setup_.ipv6 && !pushed_.ipv6.empty();
  // Without an enabled family that has a pushed address there is nothing to compare. inFlight_
  // stays empty, so advance() does not wait for answers to questions never asked.
  if (!ipv4 && !ipv6) return;
  inFlight_ = round;
  // The full count must stand before the first question: setting it later would lose an answer
  // that had already arrived.
  awaited_ = (ipv4 ? 1 : 0) + (ipv6 ? 1 : 0);
  answers_ = {};
  if (ipv4) {
    // The callback holds `this`, so the object must not move while a question is open.
    dns_->ask(setup_.hostname, net::AddressType::kA, [this](auto answer) {
      answers_.ipv4 = std::move(answer);
      --awaited_;
    });
  }
  if (ipv6) {
    dns_->ask(setup_.hostname, net::AddressType::kAaaa, [this](auto answer) {
      answers_.ipv6 = std::move(answer);
      --awaited_;
    });
  }
}

std::optional<RecordHeal> RecordCheck::finishRound(SteadyTime now, bool cyclesHeld) {
  const RecordRound round = *inFlight_;
  // Freed before the exits below, so that a failed round cannot block the next one.
  inFlight_.reset();
  record_.checkedAt = clock_.nowUtc();
  std::string error;
  for (const auto* answer : {&answers_.ipv4, &answers_.ipv6}) {
    // `*answer` tells whether the family was asked, `**answer` whether that succeeded. The first
    // error wins, IPv4 before IPv6, and one failed family makes the whole round unknown.
    if (*answer && !**answer && error.empty()) error = (*answer)->error().message;
  }
  if (!error.empty()) {
    record_.verdict = RecordVerdict::kUnknown;
    record_.ipv4.clear();
    record_.ipv6.clear();
    record_.error = error;
    file_.write(record_);
    // Only the change into failure is logged; further failures stay silent until a round succeeds.
    if (!failing_) {
      failing_ = true;
      log_.warn("DNS-Prüfung von " + setup_.hostname + " nicht möglich: " + error +
                " Die Zyklen laufen wie gewohnt weiter.");
    }
    // A failed confirmation still moves the series on. The empty finding keeps its end from being
    // reported as a mismatch.
    if (round == RecordRound::kConfirm) confirmNextOrGiveUp({});
    return std::nullopt;
  }
  if (failing_) {
    failing_ = false;
    log_.info("DNS-Prüfung von " + setup_.hostname + " funktioniert wieder.");
  }
  const Finding finding = compare();
  // compare() adds to `found` only for a family that differs, so an empty text means that the
  // families asked all match.
  record_.verdict = finding.found.empty() ? RecordVerdict::kMatch : RecordVerdict::kMismatch;
  record_.error.clear();
  file_.write(record_);
  return judge(round, finding, now, cyclesHeld);
}

RecordCheck::Finding RecordCheck::compare() {
  Finding finding;
  // One family: what the servers answered goes to the record, a difference to the finding.
  const auto compareFamily = [&](const auto& answers, const std::string& pushed,
                                 std::string& answered, bool& differs) {
    // Cleared even when the family was not asked, so no answer from an earlier round stays in the
    // record.
    answered.clear();
    if (!answers) return;
    const auto& answer = **answers;
    answered = answerText(answer);
    differs = !holds(answer, pushed);
    if (differs) {
      append(finding.found, answered);
      append(finding.pushed, pushed);
    }
  };
  compareFamily(answers_.ipv4, pushed_.ipv4, record_.ipv4, finding.ipv4Differs);
  compareFamily(answers_.ipv6, pushed_.ipv6, record_.ipv6, finding.ipv6Differs);
  return finding;
}

void RecordCheck::confirmNextOrGiveUp(const Finding& finding) {
  // While the series goes on, a difference is not worth a warning yet.
  if (confirmNext(schedule_)) return;
  // A failing check has said so already.
  if (finding.found.empty()) return;
  log_.warn("DNS bestätigt die Aktualisierung nicht: die zuständigen Nameserver antworten für " +
            setup_.hostname + " nach " + durationText(kConfirmSeriesEnd) + " noch " +
            finding.found + " statt " + finding.pushed + ".");
}

std::optional<RecordHeal> RecordCheck::judge(RecordRound round, const Finding& finding,
                                             SteadyTime now, bool cyclesHeld) {
  const bool differs = !finding.found.empty();
  switch (round) {
    // Soon after a push the servers may still give the old address, so a confirming round never
    // leads to a heal.
    case RecordRound::kConfirm:
      if (differs) {
        confirmNextOrGiveUp(finding);
      } else {
        log_.info(
            "DNS bestätigt: " + setup_.hostname + " zeigt nach " +
            durationText(confirmedAfter(schedule_, now)) + " auf " +
            joinAddresses(answers_.ipv4 ? pushed_.ipv4 : "", answers_.ipv6 ? pushed_.ipv6 : "") +
            ".");
      }
      return std::nullopt;
    // A regular round only notes its result in the schedule; just a verifying round gets past the
    // switch to a possible heal.
    case RecordRound::kRegular:
      if (differs) {
        noteDifference(schedule_, now);
      } else if (noteMatch(schedule_, now)) {
        log_.info("DNS-Eintrag von " + setup_.hostname +
                  " stimmt wieder — Prüfung wieder stündlich.");
      }
      return std::nullopt;
    case RecordRound::kVerify:
    case RecordRound::kNone:
      break;
  }
  // Tested before chooseHeal, so no choice is made while cycles are held and could not follow it.
  if (!differs || cyclesHeld) return std::nullopt;
  const HealChoice choice = chooseHeal(schedule_, now);
  if (choice == HealChoice::kWait) return std::nullopt;
  if (choice == HealChoice::kGoDaily) {
    // Pushing again now would only fight whoever keeps changing it; the daily checks heal.
    log_.warn("DNS-Eintrag von " + setup_.hostname +
              " wird immer wieder überschrieben: drei Korrekturen in Folge hielten nicht (ein "
              "anderes Gerät mit demselben Hostnamen?) — Prüfung nur noch täglich, bis er wieder "
              "stimmt.");
    return std::nullopt;
  }
  // If IPv4 differs and IPv6 matches, the heal asks for IPv4 alone and answered.ipv6 stays empty,
  // so the sentence below leaves IPv6 out.
  RecordHeal heal{.why = RecordHeal::Why::kMismatch,
                  .ipv4 = finding.ipv4Differs,
                  .ipv6 = finding.ipv6Differs,
                  .answered = {.ipv4 = finding.ipv4Differs ? record_.ipv4 : "",
                               .ipv6 = finding.ipv6Differs ? record_.ipv6 : ""}};
  log_.warn(mismatchSentence(setup_.hostname, heal.answered, pushed_) +
            " — Zyklus wird vorgezogen.");
  return heal;
}

}  // namespace ombrelyte
