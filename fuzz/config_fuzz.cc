// Configuration decoding, through the store as the commands read it: whatever decodes
// encodes and decodes again to an equal configuration; a failure is one of the store's two
// messages.

#include "core/config.h"
#include "core/config_store.h"
#include "fuzz_support.h"

using namespace ombrelyte;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const fuzz::MemoryFile file;
  file.set(fuzz::textOf(data, size));
  const auto loaded = ConfigStore(file.path()).load();
  if (!loaded) {
    check(loaded.error().message.starts_with("Konfigurationsdatei ist leer oder ungültig: ") ||
              loaded.error().message.starts_with("Konfigurationsdatei nicht lesbar ("),
          "a failed load is one of the store's messages");
    const std::string& detail = loaded.error().detail;
    check(loaded.error().kind != ConfigLoadError::Kind::kInvalid ||
              (!detail.empty() && detail.find('\n') == std::string::npos),
          "an invalid file comes with one line that says where");
    return 0;
  }
  check(loaded->has_value(), "an existing file loads or fails");
  const Config& config = **loaded;
  Config again = defaultConfig();
  check(again.decodeJson(config.encodeJson() + "\n").has_value(), "encoded form decodes");
  check(again == config, "round trip keeps the configuration");
  (void)config.validate();
  return 0;
}
