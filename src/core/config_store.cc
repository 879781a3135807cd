#include "core/config_store.h"

#include <cerrno>

#include "base/files.h"

namespace ombrelyte {

Result<std::optional<Config>> ConfigStore::load() const {
  auto content = readBoundedFile(path_, kMaxRecordFileBytes);
  if (!content) {
    if (content.error().errnum == ENOENT) return std::nullopt;
    return fail("Konfigurationsdatei nicht lesbar (" + path_ + "): " + content.error().message);
  }
  Config config = defaultConfig();
  if (!config.decodeJson(*content)) {
    return fail("Konfigurationsdatei ist leer oder ungültig: " + path_);
  }
  return config;
}

Status ConfigStore::save(Config config) const {
  if (auto written = writeFileAtomically(path_, config.encodeJson() + "\n", 0600); !written) {
    return fail("Konfigurationsdatei konnte nicht geschrieben werden (" + path_ +
                "): " + written.error().message);
  }
  return {};
}

Result<Config> loadValidConfig(const std::string& path) {
  auto loaded = ConfigStore(path).load();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) {
    return fail("Keine Konfiguration gefunden (" + path +
                "). Bitte mit 'sudo ombrelyte-client configure' einrichten.");
  }
  if (auto valid = (*loaded)->validate(); !valid) return std::unexpected(valid.error());
  return std::move(**loaded);
}

}  // namespace ombrelyte
