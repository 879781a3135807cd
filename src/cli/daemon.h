#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "cli/cycle.h"
#include "core/config.h"
#include "core/context.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/status.h"

namespace ombrelyte::cli {

// Starts the self-update worker in a thread of its own and returns at once. The worker closes
// the notification once, after it installed a new version, and ends when the context is
// cancelled.
using SelfUpdateStarter = std::function<void(Context ctx, Notification updateInstalled)>;

// The largest interval whose nanosecond count fits a signed 64-bit integer (about 292 years).
inline constexpr std::int64_t MaxIntervalMinutes = 153722867;

// Refuses an interval the daemon cannot wait: one beyond MaxIntervalMinutes.
std::expected<void, ConfigError> checkIntervalRange(std::int64_t minutes);

// The daemon's outside facilities, so tests can drive it with fakes and without real time.
struct DaemonDeps {
  Log log;
  std::function<std::expected<Config, ConfigError>()> loadConfig;
  std::function<CycleObjects(const Config&)> buildCycle;
  // Sleeps the nominal minutes, or less when the context is cancelled or the notification
  // closed; says which happened.
  std::function<WaitResult(std::int64_t minutes, const Context&, const Notification&)> wait;
};

// loadValidConfig, the real cycle objects, the log output and waits on the monotonic clock
// with SecondsPerMinute seconds to the minute.
DaemonDeps realDaemonDeps();

// `run`: idles until the configuration is valid, then runs the update loop. Returns 0 on every
// orderly end (signal, update installed); never waits for the self-update worker.
int runDaemon(const Context& ctx, const SelfUpdateStarter& startSelfUpdate);
int runDaemon(const Context& ctx, const SelfUpdateStarter& startSelfUpdate,
              const StatusFile& status, const DaemonDeps& deps);

// One cycle at once, then one per interval (at least 30 minutes after a permanent refusal),
// a status record after each; ends on the signal or when updateInstalled is closed. The
// interval must be within checkIntervalRange. Returns 0.
int runUpdateLoop(const Context& ctx, const StatusFile& status, const Notification& updateInstalled,
                  const Config& config, const DaemonDeps& deps);

// The record's last success, or nothing without a record.
std::optional<ZonedTime> lastSuccessFrom(const std::optional<DaemonStatus>& record);

}  // namespace ombrelyte::cli
