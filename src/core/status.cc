/*
 * Turns the daemon's status into indented JSON and back, and derives a state word from a cycle's
 * result. Write stamps its own copy, encodes it and replaces the file; Load reverses the encoding
 * key by key.
 */
#include "core/status.h"

#include "core/fileio.h"
#include "core/json.h"
#include "core/orchestrator.h"
#include "core/settings.h"

namespace ombrelyte {

std::string encodeStatus(const DaemonStatus& status) {
  json::ObjectWriter w(json::ObjectWriter::Style::Indented);
  w.string("state", status.State);
  w.string("message", status.Message);
  // Empty texts and unset times get no key, while state, message and daemonVersion are written
  // even when empty.
  if (!status.Hostname.empty()) w.string("hostname", status.Hostname);
  if (!status.LastIPv4.empty()) w.string("lastIpv4", status.LastIPv4);
  if (!status.LastIPv6.empty()) w.string("lastIpv6", status.LastIPv6);
  if (status.LastSuccessAt) w.string("lastSuccessAt", formatRFC3339(*status.LastSuccessAt));
  if (status.UpdatedAt) w.string("updatedAt", formatRFC3339(*status.UpdatedAt));
  w.string("daemonVersion", status.DaemonVersion);
  return w.finish() + "\n";
}

DaemonState StateForCycle(const CycleResult& result) {
  // Health is asked first, so a fatal outcome matters only for an unhealthy result; whatever is
  // left becomes a warning.
  if (result.IsHealthy()) return std::string(StateOK);
  if (result.Outcome == OutcomeFatalError) return std::string(StateError);
  return std::string(StateWarning);
}

std::optional<DaemonStatus> StatusFile::Load() const {
  auto content = readBoundedFile(path_, kMaxRecordFileBytes);
  if (!content) return std::nullopt;
  auto object = json::parseObject(*content);
  if (!object) return std::nullopt;
  DaemonStatus s;
  for (auto read : {json::readString(*object, "state", s.State),
                    json::readString(*object, "message", s.Message),
                    json::readString(*object, "hostname", s.Hostname),
                    json::readString(*object, "lastIpv4", s.LastIPv4),
                    json::readString(*object, "lastIpv6", s.LastIPv6),
                    json::readTime(*object, "lastSuccessAt", s.LastSuccessAt),
                    json::readTime(*object, "updatedAt", s.UpdatedAt),
                    json::readString(*object, "daemonVersion", s.DaemonVersion)}) {
    // All eight reads have run by now; a single failed one rejects the file, so no half-filled
    // status reaches the caller.
    if (!read) return std::nullopt;
  }
  return s;
}

// Takes the status by value, so the stamps below do not reach the caller's object. The result of
// the file write is dropped, and the caller does not learn of a failure.
void StatusFile::Write(DaemonStatus status) const {
  status.UpdatedAt = nowUTC();
  status.DaemonVersion = std::string(Version);
  (void)writeFileAtomically(path_, encodeStatus(status), 0644);
}

}  // namespace ombrelyte
