#pragma once

#include "base/log.h"
#include "core/cycle.h"
#include "core/locations.h"
#include "settings/settings.h"

namespace ombrelyte::cli {

// Everything a command needs from outside, made once by main: the build settings, the file
// locations, the log. Commands hand plain values from it to the layers below.
struct App {
  BuildSettings settings;
  Locations locations;
  Log log;
};

// What the real cycle objects need from the app.
inline CycleSettings cycleSettings(const App& app) {
  return CycleSettings{.ipStateFile = app.locations.ipStateFile(),
                       .updateServiceBaseUrl = std::string(app.settings.updateServiceBaseUrl),
                       .userAgent = app.settings.userAgent()};
}

}  // namespace ombrelyte::cli
