// CPU of one release-manifest signature check: the signature file read strictly and both
// Ed25519 signatures verified over the manifest's BLAKE2b-512 digest and the trusted comment,
// as the self-update does once per check. Reads a manifest, its .minisig and the .pub file that
// bench/signature/run.sh made with minisign.
//   signature_bench MANIFEST SIGNATURE PUBLIC-KEY-FILE [ROUNDS]

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "selfupdate/signature.h"

namespace {

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ombrelyte::selfupdate;
  if (argc < 4) {
    std::fprintf(stderr, "usage: signature_bench MANIFEST SIGNATURE PUBLIC-KEY-FILE [ROUNDS]\n");
    return 2;
  }
  const std::string manifest = slurp(argv[1]);
  const std::string signature = slurp(argv[2]);
  const std::string pub = slurp(argv[3]);
  const auto keys = parsePublicKeys(pub.substr(pub.find('\n') + 1));
  if (!keys || keys->empty()) {
    std::fprintf(stderr, "no public key in %s\n", argv[3]);
    return 2;
  }
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5000;
  // A second key in front, as a release build trusts the current and the next one.
  std::vector<PublicKey> trusted{PublicKey{}, (*keys)[0]};
  if (!verifySignature(manifest, signature, trusted)) {
    std::fprintf(stderr, "the signature does not verify\n");
    return 1;
  }
  const double start = cpuSeconds();
  int verified = 0;
  for (int i = 0; i < rounds; ++i)
    verified += verifySignature(manifest, signature, trusted) ? 1 : 0;
  const double perCheck = (cpuSeconds() - start) / rounds;
  std::printf(
      "signature check: %.1f µs CPU per check (%d rounds, %zu-byte manifest, %d verified; "
      "target ≤ 1000 µs)\n",
      perCheck * 1e6, rounds, manifest.size(), verified);
  return verified == rounds && perCheck <= 1e-3 ? 0 : 1;
}
