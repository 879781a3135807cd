/*
 * Stores a RecordCheckRecord as an indented JSON object and reads it back. write leaves empty
 * texts and unset times out, so load depends on an absent key not counting as a failed read. The
 * two name functions are each other's inverse, which lets a verdict survive the trip through the
 * file.
 */
#include "core/record_check_file.h"

#include "base/files.h"
#include "base/json.h"

namespace ombrelyte {

std::string_view recordVerdictName(RecordVerdict verdict) {
  switch (verdict) {
    case RecordVerdict::kMatch:
      return "match";
    case RecordVerdict::kMismatch:
      return "mismatch";
    case RecordVerdict::kUnknown:
      break;
  }
  return "unknown";
}

std::optional<RecordVerdict> recordVerdictNamed(std::string_view name) {
  // Goes through recordVerdictName, so each word is spelled in one place; a new verdict must join
  // this list too, or its word reads as none.
  for (const RecordVerdict verdict :
       {RecordVerdict::kMatch, RecordVerdict::kMismatch, RecordVerdict::kUnknown}) {
    if (recordVerdictName(verdict) == name) return verdict;
  }
  return std::nullopt;
}

std::optional<RecordCheckRecord> RecordCheckFile::load() const {
  auto content = readBoundedFile(path_, kMaxRecordFileBytes);
  if (!content) return std::nullopt;
  auto object = json::parseObject(*content);
  if (!object) return std::nullopt;
  RecordCheckRecord r;
  std::string verdict;
  for (auto read :
       {object->readString("hostname", r.hostname), object->readString("verdict", verdict),
        object->readString("ipv4", r.ipv4), object->readString("ipv6", r.ipv6),
        object->readString("error", r.error), object->readTime("checkedAt", r.checkedAt),
        object->readTime("lastPushAt", r.lastPushAt)}) {
    // One failed read discards the whole record, including the fields already filled in.
    if (!read) return std::nullopt;
  }
  r.verdict = recordVerdictNamed(verdict);
  return r;
}

void RecordCheckFile::write(const RecordCheckRecord& record) const {
  json::ObjectWriter w(json::ObjectWriter::Style::kIndented);
  w.string("hostname", record.hostname);
  // Without a verdict the key is still written, as "", which recordVerdictNamed matches to nothing
  // on the next load.
  w.string("verdict", record.verdict ? recordVerdictName(*record.verdict) : "");
  if (!record.ipv4.empty()) w.string("ipv4", record.ipv4);
  if (!record.ipv6.empty()) w.string("ipv6", record.ipv6);
  if (!record.error.empty()) w.string("error", record.error);
  if (record.checkedAt) w.string("checkedAt", formatRfc3339(*record.checkedAt));
  if (record.lastPushAt) w.string("lastPushAt", formatRfc3339(*record.lastPushAt));
  (void)writeFileAtomically(path_, w.finish() + "\n", 0644);
}

}  // namespace ombrelyte
