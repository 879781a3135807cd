// Address-cache decoding: any file gives a state, and what it remembers never asks for an
// update of itself.

#include "core/address_cache.h"
#include "fuzz_support.h"

using namespace ombrelyte;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const fuzz::MemoryFile file;
  file.set(fuzz::textOf(data, size));
  const AddressCache cache(file.path());
  const auto [v4, v6] = cache.addresses();
  check(!cache.needsUpdate(v4, v6), "the remembered addresses need no update");
  if (!v4.empty()) check(cache.needsUpdate(v4 + "0", ""), "another IPv4 text needs one");
  if (!v6.empty()) check(cache.needsUpdate("", v6 + "0"), "another IPv6 text needs one");
  return 0;
}
