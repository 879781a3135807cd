// URL parsing and query building: a scheme comes back in lower case, and every value of a
// built update URL form-decodes to exactly what went in.

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <vector>

#include "core/update_client.h"
#include "fuzz_support.h"
#include "net/url.h"

using namespace ombrelyte;
using namespace ombrelyte::net;
using fuzz::check;

namespace {

// Cuts the input into four strings of at most 64 bytes and a rest. The rest goes to urlScheme; the
// four go through updateRequestUrl, whose query is then walked pair by pair against a list of
// expected keys and values. formDecoded undoes the encoding strictly, so a value passes only with
// upper-case escapes and unreserved characters.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case digits are not what the builder writes
}

std::string formDecoded(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the value: "%41" gives 0 + 2 < 3, while a cut "%4" gives 2 < 2
      // and fails.
      check(i + 2 < value.size(), "an escape has two digits");
      const int hi = hexValue(value[i + 1]);
      const int lo = hexValue(value[i + 2]);
      check(hi >= 0 && lo >= 0, "an escape is upper-case hex");
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own step passes the '%'.
      i += 2;
    } else {
      check(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
                c == '~',
            "only unreserved characters stay as they are");
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string base = in.ConsumeRandomLengthString(64);
  const std::string host = in.ConsumeRandomLengthString(64);
  const std::string v4 = in.ConsumeRandomLengthString(64);
  const std::string v6 = in.ConsumeRandomLengthString(64);
  const std::string url = in.ConsumeRemainingBytesAsString();

  if (const auto scheme = urlScheme(url)) {
    check(!scheme->empty(), "a scheme is not empty");
    for (const char c : *scheme) check(!(c >= 'A' && c <= 'Z'), "a scheme is lower case");
  }

  const std::string built = updateRequestUrl(base, host, v4, v6);
  const std::string prefix = base + "/nic/update?";
  check(built.starts_with(prefix), "the query follows the base");
  // hostname is expected even when empty, the addresses only when not.
  std::vector<std::pair<std::string, std::string>> expected = {{"hostname", host}};
  if (!v4.empty()) expected.emplace_back("myip", v4);
  if (!v6.empty()) expected.emplace_back("myipv6", v6);
  std::string_view query = std::string_view(built).substr(prefix.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto amp = query.find('&');
    // Without a further '&', amp is npos and the pair is the whole remainder.
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    check(eq != pair.npos, "each pair has a value");
    check(pair.substr(0, eq) == expected[i].first, "keys in byte order");
    check(formDecoded(pair.substr(eq + 1)) == expected[i].second, "values decode to the input");
    // With two expected pairs, an '&' must follow the first and none the second.
    check((amp == query.npos) == (i + 1 == expected.size()), "one pair per value");
    query = amp == query.npos ? std::string_view() : query.substr(amp + 1);
  }
  return 0;
}
