#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/context.h"

namespace ombrelyte::cli {

// "Keine Konfiguration gefunden (<path>). Bitte mit 'sudo ombrelyte-client configure'
// einrichten."
ConfigError configMissingError(const std::string& path);

// The configuration file read anew, defaults filled in and validated. A missing file is
// configMissingError; read, decode and validation errors are passed on unchanged.
std::expected<Config, ConfigError> loadValidConfig();

// `once [--force]`: one cycle, its message on standard output; 0 when healthy, else 1. Ends
// the process with 64 on an unknown option (before the configuration is read) and with 1 on a
// configuration error.
int runOnce(const Context& ctx, const std::vector<std::string>& args);

}  // namespace ombrelyte::cli
