#include "core/config_store.h"

#include <cerrno>

#include "base/files.h"

namespace ombrelyte {

std::expected<std::optional<Config>, ConfigError> ConfigStore::load() const {
  auto content = readBoundedFile(path_, kMaxRecordFileBytes);
  if (!content) {
    if (content.error().errnum == ENOENT) return std::nullopt;
    return std::unexpected(configErrorf("Konfigurationsdatei nicht lesbar (%s): %v",
                                        {path_, content.error().message}));
  }
  Config config = newConfig();
  if (!config.unmarshalJson(*content)) {
    return std::unexpected(configErrorf("Konfigurationsdatei ist leer oder ungültig: %s", {path_}));
  }
  return config;
}

std::expected<void, ConfigError> ConfigStore::save(Config config) const {
  if (auto written = writeFileAtomically(path_, config.marshalJson() + "\n", 0600); !written) {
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
  auto loaded = ConfigStore(path).load();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(configMissingError(path));
  if (auto valid = (*loaded)->validate(); !valid) return std::unexpected(valid.error());
  return std::move(**loaded);
}

}  // namespace ombrelyte
