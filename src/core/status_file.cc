/*
 * Builds the daemon's status record from a cycle result or an idle reason and keeps it as a JSON
 * file. Both builders leave updatedAt and daemonVersion blank, because StatusFile::write fills
 * them in just before encoding. The last success is not remembered here: the caller passes the
 * earlier time in, and only a healthy cycle replaces it.
 */
#include "core/status_file.h"

#include "base/files.h"
#include "base/json.h"

namespace ombrelyte {

std::string_view daemonStateName(DaemonState state) {
  switch (state) {
    case DaemonState::kOk:
      return "ok";
    case DaemonState::kWarning:
      return "warning";
    case DaemonState::kError:
      return "error";
    // Leaves the switch for the shared return, which also gives a value outside the enumerators a
    // word.
    case DaemonState::kIdle:
      break;
  }
  return "idle";
}

namespace {

// Never idle: only the daemon's wait for a configuration is.
DaemonState stateAfter(const CycleResult& result) {
  // Without a default label, a compiler that warns about unhandled enumerators can point here when
  // an outcome is added. An unchanged address counts as ok just like a pushed one.
  switch (result.outcome) {
    case CycleOutcome::kUpdated:
    case CycleOutcome::kUnchanged:
      return DaemonState::kOk;
    case CycleOutcome::kFatalError:
      return DaemonState::kError;
    case CycleOutcome::kNoPublicIp:
    case CycleOutcome::kTransientError:
      break;
  }
  return DaemonState::kWarning;
}

}  // namespace

DaemonStatus cycleStatus(const CycleResult& result, std::string hostname,
                         std::optional<ZonedTime> lastSuccess) {
  // The state follows result.outcome while the success time follows isHealthy(); a change to what
  // counts as healthy has to keep both in step, or the record contradicts itself.
  return DaemonStatus{
      .state = std::string(daemonStateName(stateAfter(result))),
      .message = result.message,
      .hostname = std::move(hostname),
      .lastIpv4 = result.pushed.ipv4,
      .lastIpv6 = result.pushed.ipv6,
      .lastSuccessAt = result.isHealthy() ? std::optional(result.at) : lastSuccess,
      .updatedAt = std::nullopt,
      .daemonVersion = "",
  };
}

DaemonStatus idleStatus(std::string reason, std::optional<ZonedTime> lastSuccess) {
  // The empty host name and addresses make encodeStatus leave their keys out, so an idle file
  // shows no addresses from an earlier cycle.
  return DaemonStatus{
      .state = std::string(daemonStateName(DaemonState::kIdle)),
      .message = std::move(reason),
      .hostname = "",
      .lastIpv4 = "",
      .lastIpv6 = "",
      .lastSuccessAt = lastSuccess,
      .updatedAt = std::nullopt,
      .daemonVersion = "",
  };
}

std::string encodeStatus(const DaemonStatus& status) {
  json::ObjectWriter w(json::ObjectWriter::Style::kIndented);
  // state, message and daemonVersion are written even when empty; the other keys appear only with
  // a value.
  w.string("state", status.state);
  w.string("message", status.message);
  if (!status.hostname.empty()) w.string("hostname", status.hostname);
  if (!status.lastIpv4.empty()) w.string("lastIpv4", status.lastIpv4);
  if (!status.lastIpv6.empty()) w.string("lastIpv6", status.lastIpv6);
  if (status.lastSuccessAt) w.string("lastSuccessAt", formatRfc3339(*status.lastSuccessAt));
  if (status.updatedAt) w.string("updatedAt", formatRfc3339(*status.updatedAt));
  w.string("daemonVersion", status.daemonVersion);
  return w.finish() + "\n";
}

std::optional<DaemonStatus> StatusFile::load() const {
  auto content = readBoundedFile(path_, kMaxRecordFileBytes);
  if (!content) return std::nullopt;
  auto object = json::parseObject(*content);
  if (!object) return std::nullopt;
  DaemonStatus s;
  for (auto read :
       {object->readString("state", s.state), object->readString("message", s.message),
        object->readString("hostname", s.hostname), object->readString("lastIpv4", s.lastIpv4),
        object->readString("lastIpv6", s.lastIpv6),
        object->readTime("lastSuccessAt", s.lastSuccessAt),
        object->readTime("updatedAt", s.updatedAt),
        object->readString("daemonVersion", s.daemonVersion)}) {
    // The braced list has run all eight reads before the first result is looked at. One failure
    // gives up the partly filled record as a whole.
    if (!read) return std::nullopt;
  }
  return s;
}

void StatusFile::write(DaemonStatus status, const Clock& clock) const {
  // Overwrites the caller's values, but only in the by-value copy. A status that was loaded and is
  // written again therefore carries the new time and this program's version.
  status.updatedAt = clock.nowUtc();
  status.daemonVersion = version_;
  (void)writeFileAtomically(path_, encodeStatus(status), 0644);
}

}  // namespace ombrelyte
