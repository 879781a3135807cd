#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/time.h"

namespace ombrelyte {

// How the record at the authoritative name servers compares with what was pushed.
enum class RecordVerdict { kMatch, kMismatch, kUnknown };

// "match", "mismatch" or "unknown", as the file holds it.
std::string_view recordVerdictName(RecordVerdict verdict);
// The verdict a word of the file names; nothing for any other text.
std::optional<RecordVerdict> recordVerdictNamed(std::string_view name);

// What the authoritative servers answered per family, in the words of the record file: the
// addresses joined by " / ", "NXDOMAIN" where the name does not exist, "NODATA" where it has no
// record of the family; empty for a family that went unasked or unanswered.
struct RecordAnswers {
  std::string ipv4;
  std::string ipv6;
};

// What the daemon's last check of the host name's record found, and when it last pushed. Field
// order is the key order of the file.
struct RecordCheckRecord {
  std::string hostname;
  // None before the first check; the file then holds "", and a word it does not know reads
  // as none.
  std::optional<RecordVerdict> verdict;
  // What the servers answered per family: the addresses joined by " / ", "NXDOMAIN" where the
  // name does not exist, "NODATA" where it has no record of the family; empty where the family
  // went unchecked or no answer came.
  std::string ipv4;
  std::string ipv6;
  // Why the verdict is unknown.
  std::string error;
  std::optional<ZonedTime> checkedAt;
  // The last push the update service accepted: a push is due again 30 days after it.
  std::optional<ZonedTime> lastPushAt;
};

// The check's record file at one path; holds nothing but the path.
//
// Contract: neither operation reports an error. Load gives nothing for a missing, unreadable,
// oversized or undecodable file, which reads as never checked. Write replaces the file
// atomically (mode 0644); a failed write leaves the previous file in place.
class RecordCheckFile {
 public:
  explicit RecordCheckFile(std::string path) : path_(std::move(path)) {}

  std::optional<RecordCheckRecord> load() const;
  void write(const RecordCheckRecord& record) const;

 private:
  std::string path_;
};

}  // namespace ombrelyte
