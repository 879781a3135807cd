// Status-file decoding: whatever loads is written in the file form and loads back equal.

#include "core/status.h"
#include "fuzz_support.h"

using namespace ombrelyte;
using fuzz::check;

namespace {

bool sameTime(const std::optional<ZonedTime>& a, const std::optional<ZonedTime>& b) {
  if (!a || !b) return !a && !b;
  return a->utc == b->utc && a->offsetSeconds == b->offsetSeconds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const fuzz::MemoryFile file;
  file.set(fuzz::textOf(data, size));
  const auto status = StatusFile(file.path()).Load();
  if (!status) return 0;
  file.set(encodeStatus(*status));
  const auto again = StatusFile(file.path()).Load();
  check(again.has_value(), "the file form loads");
  check(again->State == status->State && again->Message == status->Message &&
            again->Hostname == status->Hostname && again->LastIPv4 == status->LastIPv4 &&
            again->LastIPv6 == status->LastIPv6 && again->DaemonVersion == status->DaemonVersion,
        "texts survive the round trip");
  check(sameTime(again->LastSuccessAt, status->LastSuccessAt) &&
            sameTime(again->UpdatedAt, status->UpdatedAt),
        "times and their offsets survive the round trip");
  return 0;
}
