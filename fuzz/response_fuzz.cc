// Update-answer parsing: one of the known codes, never both success and refusal, and a
// reported address only in canonical form.

#include <array>
#include <cstring>

#include "base/text.h"
#include "core/ip_address.h"
#include "core/update_response.h"
#include "fuzz_support.h"

using namespace ombrelyte;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view answer = fuzz::textOf(data, size);
  const Response r = parseResponse(answer);
  static constexpr std::array<std::string_view, 9> kCodes = {
      kCodeGood,  kCodeNochg,    kCodeBadauth, kCodeNotfqdn, kCodeNohost,
      kCodeAbuse, kCodeBadparam, kCode911,     kCodeUnknown};
  bool known = false;
  for (const auto code : kCodes) known = known || r.code == code;
  check(known, "the code is a known one");
  check(!(r.isSuccess() && r.isFatal()), "success and refusal exclude each other");
  check(r.raw == trimSpace(answer), "the raw answer is the trimmed text");
  if (!r.reportedIp.empty()) {
    check(normalizeIp(r.reportedIp) == r.reportedIp, "a reported address is canonical");
  }
  if (size >= sizeof(long)) {
    long status = 0;
    std::memcpy(&status, data, sizeof status);
    const ResponseCode mapped = mapByHttpStatus(status);
    bool mappedKnown = false;
    for (const auto code : kCodes) mappedKnown = mappedKnown || mapped == code;
    check(mappedKnown, "a status maps to a known code");
  }
  return 0;
}
