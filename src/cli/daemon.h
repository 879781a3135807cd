#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/result.h"
#include "cli/app.h"
#include "core/config.h"

namespace ombrelyte::cli {

// Refuses an interval the daemon cannot wait: one beyond kMaxIntervalMinutes.
Status checkIntervalRange(std::int64_t minutes);

// `run`: starts the self-update worker and idles until the configuration is valid; then one
// cycle at once and one per interval (at least 30 minutes after a permanent refusal), a status
// record after each. Ends on the signal or once the worker installed an update; returns 0 on
// every such orderly end. The stop is never held up by the worker: its thread ends within
// milliseconds of the cancellation, and is joined only so that nothing it was doing is left
// half done and its last lines come before the daemon's.
int runDaemon(const App& app, const Context& ctx);

}  // namespace ombrelyte::cli
