#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "core/hook_dir.h"
#include "core/hook_events.h"

namespace ombrelyte {

// How long one hook may run before its process group is killed.
inline constexpr std::chrono::milliseconds kHookTimeLimit = std::chrono::seconds(30);
// How much of one run's output reaches the log; the rest is counted.
inline constexpr std::size_t kHookOutputLimit = 4096;
// How many events wait at most; beyond that the oldest is dropped.
inline constexpr std::size_t kHookQueueLimit = 16;

struct HookRunnerOptions {
  // The hooks directory, read for every cycle's events (see scanHookDir).
  std::string dir;
  // Who must own the directory and its hooks: root, but for tests.
  uid_t owner = 0;
  std::chrono::milliseconds limit = kHookTimeLimit;
  Log log;
  // When not empty, a cgroup of ours (see hookCgroupParent) below which each hook runs in a
  // cgroup of its own, killed whole and removed when the hook ends.
  std::string cgroup = {};
};

// The cgroup below which hooks run: the one systemd delegated to the service, or "" where
// there is none. On the first call the daemon moves itself into its leaf "main" beside the
// hooks' (a cgroup with controllers enabled below it holds no processes of its own), and
// what a killed predecessor's hook left running is ended.
std::string hookCgroupParent();

// Why the hook's first line keeps the kernel from starting it as one would expect, as a German
// phrase: no "#!" in a file that is no ELF program, a "#!" interpreter that does not exist, or
// a "#!" line that ends in a carriage return (both with the hint at Windows line endings).
// Nothing when the line is sound or the file cannot be read (as for a normal user a hook of
// mode 0700).
std::optional<std::string> hookStartProblem(const FoundHook& hook);

// Runs the hooks for the events the daemon posts, in a thread of its own, one hook at a time,
// so that no hook can hold up a cycle or a stop.
//
// Contract: post never blocks on a hook. Events wait in a queue of at most kHookQueueLimit;
// a new "cycle" replaces one still waiting, and beyond the limit the oldest event is dropped
// with a WARN line. For each event every hook of the directory runs, in name order, with the
// directory read once per post, and the very file that read checked is what runs: a clean
// environment (PATH and LANG of the daemon, PATH's usual value without one, and the event's
// variables), standard input from the null device, working directory "/", a process group of
// its own that is killed after `limit`, and when the hook ends all it started is killed,
// whatever process group or session it moved to (in a cgroup of the hook's own where there is
// one), so nothing it started outlives it. Its output (standard output and error) is logged at
// INFO line by line behind "Hook <name>: ", up to kHookOutputLimit bytes per run and then the
// number of bytes left out; a run that fails is one WARN line. A file the rules skip is one
// WARN line until it changes. A hook that cannot start is named with what its first line lacks
// (see hookStartProblem) where the first line explains it. Cancelling the context or destroying the
// runner kills a running hook within milliseconds and drops what waits; the destructor returns once
// the thread has ended.
class HookRunner {
 public:
  HookRunner(const Context& ctx, HookRunnerOptions options);
  ~HookRunner();
  HookRunner(const HookRunner&) = delete;
  HookRunner& operator=(const HookRunner&) = delete;

  void post(const CycleEvents& events);

 private:
  struct Queued {
    HookEvent event;
    HookFacts facts;
    // Which post it came with: the directory is read again for the next post only.
    std::uint64_t post;
  };

  void stop();
  void serve();
  void warnSkipped(const HookDirScan& scan);
  void runHook(const FoundHook& hook, const Queued& item) const;

  const HookRunnerOptions options_;
  const std::vector<std::string> baseEnvironment_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Queued> queue_;
  std::uint64_t posts_ = 0;
  bool stopping_ = false;
  // Kills the running hook; cancelled with the daemon's context or by the destructor.
  CancelSource kill_;
  // What the last scan warned about, by name ("" for the directory): its reason.
  std::map<std::string, std::string> warned_;
  Notification::Subscription onCancel_;
  std::thread thread_;
};

}  // namespace ombrelyte
