/*
 * Moves a configuration between memory and one file and words each failure as a German sentence
 * with a kind that callers can branch on. Loading reports an absent file as an empty optional, not
 * as an error. loadValidConfig builds on that for callers that need a usable configuration: it
 * turns absence into an error and adds validation, which neither load nor save performs.
 */
#include "core/config_store.h"

#include <cerrno>

#include "base/files.h"
#include "base/text.h"

namespace ombrelyte {

namespace {

std::unexpected<ConfigLoadError> loadFailed(ConfigLoadError::Kind kind, std::string message,
                                            std::string detail = {}) {
  return std::unexpected(
      ConfigLoadError{.kind = kind, .message = std::move(message), .detail = std::move(detail)});
}

// The decoder's finding as a sentence; a file of blanks is plainly empty.
std::string decodeDetail(std::string_view content, const Error& error) {
  if (trimSpace(content).empty()) return "Die Datei ist leer.";
  return error.message + ".";
}

}  // namespace

ConfigResult<std::optional<Config>> ConfigStore::load() const {
  auto content = readBoundedFile(path_, kMaxRecordFileBytes);
  if (!content) {
    // Only a file that does not exist counts as absent; a permission error, for one, becomes
    // kUnreadable.
    if (content.error().errnum == ENOENT) return std::nullopt;
    return loadFailed(
        ConfigLoadError::Kind::kUnreadable,
        "Konfigurationsdatei nicht lesbar (" + path_ + "): " + content.error().message);
  }
  Config config = defaultConfig();
  if (auto decoded = config.decodeJson(*content); !decoded) {
    return loadFailed(ConfigLoadError::Kind::kInvalid,
                      "Konfigurationsdatei ist leer oder ungültig: " + path_,
                      decodeDetail(*content, decoded.error()));
  }
  return config;
}

Status ConfigStore::save(Config config) const {
  // encodeJson leaves out the final newline, so it is added here. Mode 0600 keeps the API key in
  // the file from other users.
  if (auto written = writeFileAtomically(path_, config.encodeJson() + "\n", 0600); !written) {
    return fail("Konfigurationsdatei konnte nicht geschrieben werden (" + path_ +
                "): " + written.error().message);
  }
  return {};
}

ConfigResult<Config> loadValidConfig(const std::string& path) {
  auto loaded = ConfigStore(path).load();
  if (!loaded) return std::unexpected(loaded.error());
  // The outer layer holds a load error, the inner one tells whether a file existed; both must be
  // tested before the double dereference below.
  if (!*loaded) {
    return loadFailed(ConfigLoadError::Kind::kMissing,
                      "Keine Konfiguration gefunden (" + path +
                          "). Bitte mit 'sudo ombrelyte-client configure' einrichten.");
  }
  if (auto valid = (*loaded)->validate(); !valid) {
    return loadFailed(ConfigLoadError::Kind::kInvalid, valid.error().message);
  }
  return std::move(**loaded);
}

}  // namespace ombrelyte
