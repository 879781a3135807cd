// The release signature's reader: any bytes give a parsed file or one of its errors, and the
// only file that verifies for the run's message is the one minisign made for it (its untrusted
// comment aside, which nothing signs).
//
// The key pair is made afresh for each run by scripts/fuzz.sh, which names its folder in
// OMBRELYTE_FUZZ_SIGNATURE_DIR: "message", its minisign signature "message.minisig" and the
// public key "key.pub". No key of any kind lives in the repository.

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fuzz_support.h"
#include "selfupdate/signature.h"

using namespace ombrelyte;
using namespace ombrelyte::selfupdate;
using fuzz::check;

namespace {

struct RunKeys {
  std::vector<PublicKey> keys;
  std::string message;
  // What minisign signed below its untrusted comment line.
  std::string signedLines;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  check(in.good(), "the run's key folder holds message, message.minisig and key.pub");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The second line of a file: what follows minisign's untrusted comment.
std::string afterFirstLine(const std::string& text) {
  const auto end = text.find('\n');
  check(end != std::string::npos, "minisign's files begin with a comment line");
  return text.substr(end + 1);
}

RunKeys loadRunKeys() {
  const char* dir = std::getenv("OMBRELYTE_FUZZ_SIGNATURE_DIR");
  check(dir != nullptr, "OMBRELYTE_FUZZ_SIGNATURE_DIR names the key folder of scripts/fuzz.sh");
  const std::string base(dir);
  std::string keyLine = afterFirstLine(slurp(base + "/key.pub"));
  keyLine.erase(keyLine.find_last_not_of('\n') + 1);
  auto keys = parsePublicKeys(keyLine);
  check(keys && keys->size() == 1, "the run's key reads");
  return {.keys = std::move(*keys),
          .message = slurp(base + "/message"),
          .signedLines = afterFirstLine(slurp(base + "/message.minisig"))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const RunKeys run = loadRunKeys();
  const std::string_view text = fuzz::textOf(data, size);

  const auto parsed = parseSignatureFile(text);
  if (parsed) {
    check(text.size() <= kMaxSignatureBytes, "nothing longer than the limit parses");
    check(parsed->algorithm.size() == 2, "the algorithm is two bytes");
    check(parsed->trustedComment.find('\n') == std::string::npos, "the comment is one line");
    check(text.ends_with('\n'), "a file ends with its fourth line's line feed");
  }
  const auto verified = verifySignature(run.message, text, run.keys);
  if (verified) {
    check(parsed.has_value(), "only a parsed file verifies");
    check(text.ends_with(run.signedLines) && text.starts_with("untrusted comment: ") &&
              text.find('\n') + 1 + run.signedLines.size() == text.size(),
          "only minisign's own signature verifies");
  }
  // The same bytes as a list of keys: read or refused, never more keys than words.
  (void)parsePublicKeys(text);
  return 0;
}
