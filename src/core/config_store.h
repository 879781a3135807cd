#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "core/config.h"

namespace ombrelyte {

// Why the configuration file gave no usable configuration.
struct ConfigLoadError {
  enum class Kind { kUnreadable, kMissing, kInvalid };
  Kind kind;
  // The finished sentence that every caller shows.
  std::string message;
  // For a file that is no valid configuration JSON, a sentence of its own that says where it
  // breaks (line and column) or which value has the wrong type; empty otherwise.
  std::string detail;
};

template <typename T>
using ConfigResult = std::expected<T, ConfigLoadError>;

// Reads and writes the configuration file at one path; keeps nothing in memory.
class ConfigStore {
 public:
  explicit ConfigStore(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // A configuration with defaults filled in; nothing when the file does not exist; or an
  // error for an unreadable file (kUnreadable) or an empty or invalid one (kInvalid, with its
  // detail). Does not validate.
  ConfigResult<std::optional<Config>> load() const;

  // Writes the file form with a final newline, mode 0600, atomically. Does not validate.
  Status save(Config config) const;

 private:
  std::string path_;
};

// The configuration file at `path` read anew, defaults filled in and validated. A missing
// file is "Keine Konfiguration gefunden (<path>). Bitte mit 'sudo ombrelyte-client configure'
// einrichten." (kMissing); read and decode errors are passed on unchanged, a validation error
// becomes kInvalid without detail.
ConfigResult<Config> loadValidConfig(const std::string& path);

}  // namespace ombrelyte
