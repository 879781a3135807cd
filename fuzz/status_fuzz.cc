// Status-file decoding: whatever loads is written in the file form and loads back equal.

#include "core/status_file.h"
#include "fuzz_support.h"

using namespace ombrelyte;
using fuzz::check;

namespace {

// Loads the input as a status file, writes the result back through encodeStatus into the same
// memory file, loads that and compares both field by field. Input that does not load ends the run
// early without a finding. Times go through sameTime, where two absent ones are equal and one
// absent is not.
bool sameTime(const std::optional<ZonedTime>& a, const std::optional<ZonedTime>& b) {
  if (!a || !b) return !a && !b;
  return a->utc == b->utc && a->offsetSeconds == b->offsetSeconds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const fuzz::MemoryFile file;
  file.set(fuzz::textOf(data, size));
  const auto status = StatusFile(file.path(), "0.0.0").load();
  if (!status) return 0;
  // Replaces the input, so the second load sees only the encoded form.
  file.set(encodeStatus(*status));
  const auto again = StatusFile(file.path(), "0.0.0").load();
  check(again.has_value(), "the file form loads");
  check(again->state == status->state && again->message == status->message &&
            again->hostname == status->hostname && again->lastIpv4 == status->lastIpv4 &&
            again->lastIpv6 == status->lastIpv6 && again->daemonVersion == status->daemonVersion,
        "texts survive the round trip");
  check(sameTime(again->lastSuccessAt, status->lastSuccessAt) &&
            sameTime(again->updatedAt, status->updatedAt),
        "times and their offsets survive the round trip");
  return 0;
}
