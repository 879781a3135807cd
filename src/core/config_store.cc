#include "core/config_store.h"

#include <cerrno>

#include "base/files.h"

namespace ombrelyte {

std::expected<std::optional<Config>, ConfigError> ConfigStore::Load() const {
  auto content = readFile(path_);
  if (!content) {
    if (content.error().errnum == ENOENT) return std::nullopt;
    return std::unexpected(configErrorf("Konfigurationsdatei nicht lesbar (%s): %v",
                                        {path_, content.error().message}));
  }
  Config config = NewConfig();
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

ConfigError configMissingError(const std::string& path) {
  return configErrorf(
      "Keine Konfiguration gefunden (%s). Bitte mit 'sudo ombrelyte-client configure' einrichten.",
      {path});
}

std::expected<Config, ConfigError> loadValidConfig(const std::string& path) {
  auto loaded = ConfigStore(path).Load();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(configMissingError(path));
  if (auto valid = (*loaded)->Validate(); !valid) return std::unexpected(valid.error());
  return std::move(**loaded);
}

}  // namespace ombrelyte
