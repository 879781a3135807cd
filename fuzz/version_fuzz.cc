// Version parsing and comparison: a parsed version written back parses equal, and "newer" is
// the strict order of the four numbers. The input is two texts split at the first line feed.

#include "fuzz_support.h"
#include "selfupdate/version.h"

using namespace ombrelyte;
using namespace ombrelyte::selfupdate;
using fuzz::check;

namespace {

std::string written(const ParsedVersion& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
         std::to_string(v[3]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz::textOf(data, size);
  const auto split = input.find('\n');
  const std::string_view a = input.substr(0, split);
  const std::string_view b = split == input.npos ? std::string_view() : input.substr(split + 1);
  const auto va = parseVersion(a);
  const auto vb = parseVersion(b);
  check(!isNewerVersion(a, a) || !va, "a version is not newer than itself");
  check(!(isNewerVersion(a, b) && isNewerVersion(b, a)), "newer is asymmetric");
  if (va) {
    for (const auto n : *va) check(n >= 0, "numbers are not negative");
    check(parseVersion(written(*va)) == va, "a written version parses equal");
  }
  if (va && vb) check(isNewerVersion(a, b) == (*vb > *va), "newer follows the numbers");
  if (!va && vb) check(isNewerVersion(a, b), "any version is newer than an unreadable one");
  if (!vb) check(!isNewerVersion(a, b), "an unreadable candidate is never newer");
  return 0;
}
