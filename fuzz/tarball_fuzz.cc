// tar.gz extraction from memory: the executable or an error with a text, never more than the
// cap, with limits small enough to keep every run fast. Mutated gzip streams mostly fail their
// checksum, so an odd first byte has the rest compressed here first and reaches the tar
// reader.

#include <zlib.h>

#include "fuzz_support.h"
#include "selfupdate/tarball.h"

using namespace ombrelyte;
using namespace ombrelyte::selfupdate;
using fuzz::check;

namespace {

std::string gzipped(std::string_view data) {
  z_stream z{};
  check(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK,
        "deflateInit2");
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  check(deflate(&z, Z_FINISH) == Z_STREAM_END, "deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const fuzz::MemoryFile file;
  if (size == 0) return 0;
  const std::string_view rest = fuzz::textOf(data + 1, size - 1);
  file.set((data[0] & 1) != 0 ? std::string_view(gzipped(rest)) : rest);
  constexpr ExtractLimits kLimits{.maxBinaryBytes = 1 << 20, .maxInflatedBytes = 4 << 20};
  const auto content = extractBinary(file.path(), kLimits);
  if (content) {
    check(content->size() <= kLimits.maxBinaryBytes, "never more than the cap");
  } else {
    check(!content.error().message.empty(), "an error has a text");
  }
  return 0;
}
