/*
 * Loads and saves the configuration at one path, with errors built from format texts. An absent
 * file loads as an empty optional, other failures as an error, and neither direction validates.
 */
#include "core/configstore.h"

#include <cerrno>

#include "core/fileio.h"

namespace ombrelyte {

std::expected<std::optional<Config>, ConfigError> ConfigStore::Load() const {
  auto content = readBoundedFile(path_, kMaxRecordFileBytes);
  if (!content) {
    if (content.error().errnum == ENOENT) return std::nullopt;
    return std::unexpected(configErrorf("Konfigurationsdatei nicht lesbar (%s): %v",
                                        {path_, content.error().message}));
  }
  Config config = NewConfig();
  // Decoding works on a local record over the defaults, so a failed load hands out no partial
  // configuration. The message names just the path, not the decoder's finding.
  if (!config.UnmarshalJSON(*content)) {
    return std::unexpected(configErrorf("Konfigurationsdatei ist leer oder ungültig: %s", {path_}));
  }
  return config;
}

std::expected<void, ConfigError> ConfigStore::Save(Config config) const {
  if (auto written = writeFileAtomically(path_, config.MarshalJSON() + "\n", 0600); !written) {
    return std::unexpected(
        configErrorf("Konfigurationsdatei konnte nicht geschrieben werden (%s): %v",
                     {path_, written.error().text()}));
  }
  return {};
}

}  // namespace ombrelyte
