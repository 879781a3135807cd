#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/notification.h"
#include "cli/app.h"
#include "core/config.h"
#include "core/cycle.h"
#include "core/status_file.h"

namespace ombrelyte::cli {

// Starts the self-update worker in a thread of its own and returns at once. The worker closes
// the notification once, after it installed a new version, and ends when the context is
// cancelled.
using SelfUpdateStarter = std::function<void(Context ctx, Notification updateInstalled)>;

// The largest interval whose nanosecond count fits a signed 64-bit integer (about 292 years).
inline constexpr std::int64_t kMaxIntervalMinutes = 153722867;

// Refuses an interval the daemon cannot wait: one beyond kMaxIntervalMinutes.
std::expected<void, ConfigError> checkIntervalRange(std::int64_t minutes);

// The daemon's outside facilities, so tests can drive it with fakes and without real time.
struct DaemonDeps {
  Log log;
  // Written into the start line and every status record.
  std::string version;
  std::function<std::expected<Config, ConfigError>()> loadConfig;
  std::function<CycleObjects(const Config&)> buildCycle;
  // Every wait of the loop, and the time of every status record.
  std::shared_ptr<const Clock> clock;
  // Receives the one-line state after every status record, for the service manager; may be
  // empty.
  std::function<void(std::string_view line)> announce;
};

// loadValidConfig, the real cycle objects, the log output, the app's clock, and the state
// announced to systemd.
DaemonDeps realDaemonDeps(const App& app);

// `run`: idles until the configuration is valid, then runs the update loop. Returns 0 on every
// orderly end (signal, update installed); never waits for the self-update worker.
int runDaemon(const App& app, const Context& ctx);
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
