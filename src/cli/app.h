#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/notification.h"
#include "cli/instance.h"
#include "cli/systemd.h"
#include "core/config.h"
#include "core/cycle.h"
#include "core/cycle_schedule.h"
#include "core/locations.h"
#include "net/announcement_listener.h"
#include "net/authoritative_dns.h"
#include "net/network_watch.h"
#include "settings/settings.h"

namespace ombrelyte::cli {

// Starts the self-update worker in a thread of its own and returns at once with that thread
// (none for a worker that needs no thread). The worker closes the notification once, after it
// installed a new version, and ends within milliseconds of the context's cancellation.
using SelfUpdateStarter = std::function<std::thread(Context ctx, Notification updateInstalled)>;

// Everything a command needs from outside, made once when the program starts and handed to
// the command. Commands pass plain values from it to the layers below; tests build one with
// fakes in place of the factories.
struct App {
  BuildSettings settings;
  Locations locations;
  // The further instance whose files `locations` names (its unit is
  // ombrelyte-client@<instance>.service); empty for the plain service.
  std::string instance = {};
  Log log;

  // The update cycle for a configuration, its address cache read from the file now.
  std::function<std::unique_ptr<UpdateCycle>(const Config&)> buildCycle;
  // Every systemctl run of `status` and `configure`.
  SystemctlRunner systemctl;
  // The daemon's self-update worker.
  SelfUpdateStarter startSelfUpdate;
  // The daemon's watch on the network for a configuration's families; none watches nothing.
  std::function<Result<std::unique_ptr<net::NetworkWatch>>(const Config&)> watchNetwork;
  // The daemon's listener for its gateways' announcements (with IPv4 and a watch only); none
  // hears nothing.
  std::function<Result<std::unique_ptr<net::AnnouncementListener>>()> listenForAnnouncements;

  // The daemon's questions to the host name's authoritative name servers; none checks no
  // record.
  std::function<std::unique_ptr<net::AuthoritativeDns>()> openAuthoritativeDns;

  // Every wait of the daemon and the self-update worker, and the time of every result and
  // status record.
  std::shared_ptr<const Clock> clock;
  // The daemon's draws: when a change-started cycle starts within its spread, and where the
  // regular cycle after it lies.
  UniformSource random;
  // Who must own the hooks directory and its hooks for the daemon to run them, and for
  // `status` to list them as run: root, but for tests.
  uid_t hookOwner = 0;
};

// The program's real App: the update cycle over HTTPS, systemctl from PATH, the self-update
// worker of this installation and the real clock with the build's minute, all configured from
// the given settings and target.
// Only the daemon that releaseChecker names for `target` looks for releases; the others log
// who does.
App realApp(const BuildSettings& settings, Target target, Log log);

}  // namespace ombrelyte::cli
