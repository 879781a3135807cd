// The release signature's reader: any bytes give a parsed file or one of its errors, and the
// only file that verifies for the fixed message is the one minisign made for it (its untrusted
// comment aside, which nothing signs).

#include "fuzz_support.h"
#include "selfupdate/signature.h"

using namespace ombrelyte;
using namespace ombrelyte::selfupdate;
using fuzz::check;

namespace {

// A key pair made for this target; its secret key was thrown away after signing kMessage.
constexpr std::string_view kPublicKey = "RWTvbqeiPwkZfyGc/Qtooy34FSvLLMFQ4m+L74yhcIH3Eczhy8lsqaDY";
constexpr std::string_view kMessage = "{\"version\":\"0.11.0\"}\n";
constexpr std::string_view kSignedLines =
    "RUTvbqeiPwkZf7cc0hTUH7k4celBFZaZ9VWyd9RXTXfDbyZWRu04/qnmQPu3f+M+jLhheT03v6A0izoBTbSNF0/"
    "CYMSzf2USGgg=\n"
    "trusted comment: timestamp:1\n"
    "kHZ+V5aaTSyxThGG9Bo5v232n0GPIUZMzQSLHwSyYVbv3tH+ZyUqreLvg/QeObOKSOa/ImVK0+o63kpOqaknDg==\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const auto keys = parsePublicKeys(kPublicKey);
  check(keys && keys->size() == 1, "the target's key reads");
  const std::string_view text = fuzz::textOf(data, size);

  const auto parsed = parseSignatureFile(text);
  if (parsed) {
    check(text.size() <= kMaxSignatureBytes, "nothing longer than the limit parses");
    check(parsed->algorithm.size() == 2, "the algorithm is two bytes");
    check(parsed->trustedComment.find('\n') == std::string::npos, "the comment is one line");
    check(text.ends_with('\n'), "a file ends with its fourth line's line feed");
  }
  const auto verified = verifySignature(kMessage, text, *keys);
  if (verified) {
    check(parsed.has_value(), "only a parsed file verifies");
    check(text.ends_with(kSignedLines) && text.starts_with("untrusted comment: ") &&
              text.find('\n') + 1 + kSignedLines.size() == text.size(),
          "only minisign's own signature verifies");
  }
  // The same bytes as a list of keys: read or refused, never more keys than words.
  (void)parsePublicKeys(text);
  return 0;
}
