// Update-answer parsing: one of the known codes, never both success and refusal, and a
// reported address only in canonical form.

#include <array>
#include <cstring>

#include "core/ipaddr.h"
#include "core/response.h"
#include "core/text.h"
#include "fuzz_support.h"

using namespace ombrelyte;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view answer = fuzz::textOf(data, size);
  const Response r = ParseResponse(answer);
  static constexpr std::array<std::string_view, 9> kCodes = {CodeGood,     CodeNochg,  CodeBadauth,
                                                             CodeNotfqdn,  CodeNohost, CodeAbuse,
                                                             CodeBadparam, Code911,    CodeUnknown};
  bool known = false;
  for (const auto code : kCodes) known = known || r.Code == code;
  check(known, "the code is a known one");
  check(!(r.IsSuccess() && r.IsFatal()), "success and refusal exclude each other");
  check(r.Raw == trimSpace(answer), "the raw answer is the trimmed text");
  if (!r.ReportedIP.empty()) {
    check(NormalizeIP(r.ReportedIP) == r.ReportedIP, "a reported address is canonical");
  }
  if (size >= sizeof(long)) {
    long status = 0;
    std::memcpy(&status, data, sizeof status);
    const ResponseCode mapped = mapByHTTPStatus(status);
    bool mappedKnown = false;
    for (const auto code : kCodes) mappedKnown = mappedKnown || mapped == code;
    check(mappedKnown, "a status maps to a known code");
  }
  return 0;
}
