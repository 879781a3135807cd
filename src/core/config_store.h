#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "core/config.h"

namespace ombrelyte {

// Reads and writes the configuration file at one path; keeps nothing in memory.
class ConfigStore {
 public:
  explicit ConfigStore(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // A configuration with defaults filled in; nothing when the file does not exist; or an
  // error for an unreadable, empty or invalid file. Does not validate.
  Result<std::optional<Config>> load() const;

  // Writes the file form with a final newline, mode 0600, atomically. Does not validate.
  Status save(Config config) const;

 private:
  std::string path_;
};

// The configuration file at `path` read anew, defaults filled in and validated. A missing
// file is "Keine Konfiguration gefunden (<path>). Bitte mit 'sudo ombrelyte-client configure'
// einrichten."; read, decode and validation errors are passed on unchanged.
Result<Config> loadValidConfig(const std::string& path);

}  // namespace ombrelyte
