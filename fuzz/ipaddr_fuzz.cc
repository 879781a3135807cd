// Address parsing and normalising: the canonical text of a parsed address parses to the same
// address, is its own canonical text, and belongs to the same family.

#include "core/ip_address.h"
#include "fuzz_support.h"

using namespace ombrelyte;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::textOf(data, size);
  const auto addr = parseAddr(text);
  const auto canonical = normalizeIp(text);
  check(addr.has_value() == canonical.has_value(), "parse and normalise agree");
  check(isValidIpv4(text) == (addr && addr->is4), "IPv4 validity is the parsed family");
  check(isValidIpv6(text) == (addr && !addr->is4), "IPv6 validity is the parsed family");
  if (!addr) return 0;
  const auto again = parseAddr(*canonical);
  check(again.has_value(), "the canonical text parses");
  check(again->is4 == addr->is4 && again->bytes == addr->bytes, "to the same address");
  check(normalizeIp(*canonical) == canonical, "the canonical text is canonical");
  return 0;
}
