// Release-manifest decoding: a manifest or one of the decoder's own errors, never anything
// thrown.

#include "fuzz_support.h"
#include "selfupdate/manifest.h"
#include "selfupdate/version.h"

using namespace ombrelyte;
using namespace ombrelyte::selfupdate;
using fuzz::check;

// Decodes the input into a fresh manifest. A failure must carry one of four message forms and
// leave the manifest empty; a success that is complete goes on to the version comparison.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  UpdateManifest manifest;
  const auto decoded = manifest.decodeJson(fuzz::textOf(data, size));
  if (!decoded) {
    const std::string& text = decoded.error().message;
    check(text.starts_with("Syntaxfehler bei Byte ") ||
              text == "Zahl außerhalb des darstellbaren Bereichs" ||
              text == "JSON-Wert ist kein Objekt" || text.starts_with("JSON-Wert für \""),
          "a failure is one of the decoder's errors");
    // The manifest was never filled before, so text here would come from the failed decoding.
    check(manifest.version.empty() && manifest.url.empty() && manifest.sha256.empty(),
          "a failed decoding leaves the manifest alone");
    return 0;
  }
  // The result is dropped; the call only has to return.
  if (manifest.isComplete()) (void)isNewerVersion("0.10.0", manifest.version);
  return 0;
}
