#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/time.h"
#include "core/cycle.h"

namespace ombrelyte {

// What the daemon writes as its state.
enum class DaemonState { kOk, kWarning, kError, kIdle };

// "ok", "warning", "error" or "idle".
std::string_view daemonStateName(DaemonState state);

// The daemon's latest cycle or the reason it is idle. Field order is the key order of the file.
struct DaemonStatus {
  // A daemonStateName word when written; a loaded file may hold any text, kept as it is.
  std::string state;
  std::string message;
  std::string hostname;
  std::string lastIpv4;
  std::string lastIpv6;
  // The result time of the most recent healthy cycle, in the offset it was measured in.
  std::optional<ZonedTime> lastSuccessAt;
  // Absent only in a loaded file that lacked the key.
  std::optional<ZonedTime> updatedAt;
  std::string daemonVersion;
};

// The record after a cycle: state "ok" for a healthy one, "error" for a permanent refusal,
// "warning" for the others; the cycle's message and remembered addresses; as the last success
// the cycle's time when it was healthy, else `lastSuccess`.
DaemonStatus cycleStatus(const CycleResult& result, std::string hostname,
                         std::optional<ZonedTime> lastSuccess);

// The record while the daemon waits for a usable configuration: state "idle" and the reason.
DaemonStatus idleStatus(std::string reason, std::optional<ZonedTime> lastSuccess);

// The status file at one path; holds nothing but the path.
//
// Contract: neither operation reports an error. Load gives nothing for a missing, unreadable
// or undecodable file (a time that is not RFC 3339 included). Write stamps the record with the
// clock's UTC time and the given program version, whatever the caller set, and replaces the file
// atomically (mode 0644); a failed write leaves the previous file in place.
class StatusFile {
 public:
  StatusFile(std::string path, std::string version)
      : path_(std::move(path)), version_(std::move(version)) {}

  const std::string& path() const { return path_; }

  std::optional<DaemonStatus> load() const;
  void write(DaemonStatus status, const Clock& clock) const;

 private:
  std::string path_;
  std::string version_;
};

// The file form: two-space indentation, empty optional keys left out, a final newline.
std::string encodeStatus(const DaemonStatus& status);

}  // namespace ombrelyte
