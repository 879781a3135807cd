#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/config.h"

namespace ombrelyte {

// Reads and writes the configuration file at one path; keeps nothing in memory.
class ConfigStore {
 public:
  explicit ConfigStore(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // A configuration with defaults filled in; nothing when the file does not exist; or a
  // ConfigError for an unreadable, empty or invalid file. Does not validate.
  std::expected<std::optional<Config>, ConfigError> load() const;

  // Writes the file form with a final newline, mode 0600, atomically. Does not validate.
  std::expected<void, ConfigError> save(Config config) const;

 private:
  std::string path_;
};

inline ConfigStore newConfigStore(std::string path) { return ConfigStore(std::move(path)); }

// "Keine Konfiguration gefunden (<path>). Bitte mit 'sudo ombrelyte-client configure'
// einrichten."
ConfigError configMissingError(const std::string& path);

// The configuration file at `path` read anew, defaults filled in and validated. A missing
// file is configMissingError; read, decode and validation errors are passed on unchanged.
std::expected<Config, ConfigError> loadValidConfig(const std::string& path);

}  // namespace ombrelyte
