// RFC 3339 parsing: a parsed time is written and read back as the same instant with the same
// offset, and the written form is stable.

#include "base/time.h"
#include "fuzz_support.h"

using namespace ombrelyte;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const auto t = parseRfc3339(fuzz::textOf(data, size));
  if (!t) return 0;
  const std::string text = formatRfc3339(*t);
  const auto again = parseRfc3339(text);
  check(again.has_value(), "the written form parses");
  check(again->utc == t->utc && again->offsetSeconds == t->offsetSeconds,
        "to the same instant and offset");
  check(formatRfc3339(*again) == text, "the written form is stable");
  return 0;
}
