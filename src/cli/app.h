#pragma once

#include <memory>

#include "base/clock.h"
#include "base/log.h"
#include "core/cycle.h"
#include "core/locations.h"
#include "settings/settings.h"

namespace ombrelyte::cli {

// Everything a command needs from outside, made once by main: the build settings, the file
// locations, the log, the clock. Commands hand plain values from it to the layers below.
struct App {
  BuildSettings settings;
  Locations locations;
  Log log;
  // Waits last the build's seconds per minute.
  std::shared_ptr<const Clock> clock = std::make_shared<RealClock>(settings.secondsPerMinute);
};

// What the real cycle objects need from the app.
inline CycleSettings cycleSettings(const App& app) {
  return CycleSettings{.ipStateFile = app.locations.ipStateFile(),
                       .updateServiceBaseUrl = std::string(app.settings.updateServiceBaseUrl),
                       .userAgent = app.settings.userAgent(),
                       .clock = app.clock};
}

}  // namespace ombrelyte::cli
