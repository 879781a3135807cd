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
  const UpdateResponse r = parseUpdateResponse(answer);
  // A code other than "unknown" is named by the answer's first word.
  const auto words = splitFields(answer);
  if (r.code != UpdateCode::kUnknown) {
    check(!words.empty(), "a known code needs a word");
    const std::string first = toLowerAscii(words.front());
    check(first == updateCodeName(r.code) || (r.code == UpdateCode::k911 && first == "dnserr"),
          "the code is the first word");
  }
  check(!(r.isSuccess() && r.isFatal()), "success and refusal exclude each other");
  check(r.raw == trimSpace(answer), "the raw answer is the trimmed text");
  if (r.reportedIp) {
    check(normalizeIp(*r.reportedIp) == r.reportedIp, "a reported address is canonical");
  }
  if (size >= sizeof(long)) {
    long status = 0;
    std::memcpy(&status, data, sizeof status);
    const UpdateCode mapped = updateCodeForHttpStatus(status);
    check(mapped == UpdateCode::kUnknown || mapped == UpdateCode::kBadauth ||
              mapped == UpdateCode::kAbuse || mapped == UpdateCode::kBadparam ||
              mapped == UpdateCode::k911,
          "a status maps to one of the fallback codes");
  }
  return 0;
}
