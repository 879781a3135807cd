/*
 * Runs hook programs on a background thread, one after another, for the events that post puts into
 * a queue. serve takes out one event at a time, scans the hooks directory when the event belongs
 * to a new post, and hands each hook to runHook, which starts the checked file, logs its output
 * and warns on failure. The queue, the post counter and the stop flag are shared under mu_, while
 * the scan and warned_ are used by the thread alone. stop wakes a waiting thread and cancels a
 * running hook.
 */
#include "core/hook_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/cgroup.h"
#include "base/duration.h"
#include "base/fd.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"

namespace ombrelyte {
namespace {

constexpr std::string_view kDefaultPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// PATH and LANG of the daemon; nothing else of its environment reaches a hook.
std::vector<std::string> hookBaseEnvironment() {
  // An empty PATH counts as unset and gets the default, whereas LANG is passed on even when empty.
  const char* path = std::getenv("PATH");
  std::vector<std::string> env{"PATH=" +
                               std::string(path != nullptr && *path != '\0' ? path : kDefaultPath)};
  if (const char* lang = std::getenv("LANG"); lang != nullptr) {
    env.push_back("LANG=" + std::string(lang));
  }
  return env;
}

// Why a run counts as failed; nothing for a clean exit or a stop.
std::optional<std::string> failure(const Result<ProcessResult>& run,
                                   std::chrono::milliseconds limit) {
  if (!run) return run.error().message;
  using enum ProcessResult::End;
  if (run->end == kCancelled || (run->end == kExited && run->code == 0)) return std::nullopt;
  // The whole group goes, not only the hook: the text says so.
  if (run->end == kTimedOut) {
    // The cast cuts off fractions: a limit of 1500 ms is reported as one second.
    return "Zeitlimit von " +
           durationText(std::chrono::duration_cast<std::chrono::seconds>(limit)) +
           " überschritten, Prozessgruppe beendet";
  }
  return describeEnd(*run, limit);
}

void logOutput(const Log& log, const std::string& name, const ProcessResult& run) {
  const std::string prefix = "Hook " + name + ": ";
  std::string_view rest = run.output;
  // "a\nb" gives two log lines and "a\n" one, since nothing is left after its newline. Without a
  // newline, end is npos and substr takes the whole rest.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    log.info(prefix + escapeControl(rest.substr(0, end)));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // outputBytes counts what the hook wrote, output holds what was kept: 5000 bytes written and
  // 4096 kept report 904 as dropped.
  if (run.outputBytes > run.output.size()) {
    log.info(prefix + "… (weitere " + std::to_string(run.outputBytes - run.output.size()) +
             " Bytes Ausgabe verworfen)");
  }
}

// The hooks' cgroup: one at a time runs.
std::string hookCgroupOf(const std::string& parent) { return joinPath(parent, "hook"); }

// As much of a file as the kernel reads to find its "#!" line.
constexpr std::size_t kFirstLineLimit = 256;

// Two literals, because a hex escape takes in every hex digit that follows: written as one, the E
// would become part of the escape.
constexpr std::string_view kElfMagic =
    "\x7f"
    "ELF";

constexpr std::string_view kCrHint = "Windows-Zeilenenden?";

}  // namespace

std::optional<std::string> hookStartProblem(const FoundHook& hook) {
  // The scan's descriptor is an O_PATH one, which reads nothing; its link in /proc opens the
  // very same file.
  const UniqueFd file(::open(("/proc/self/fd/" + std::to_string(hook.file.get())).c_str(),
                             O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return std::nullopt;
  std::string head(kFirstLineLimit, '\0');
  ssize_t n = -1;
  do {
    n = ::pread(file.get(), head.data(), head.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  // Cuts off the zero bytes a short file leaves in the buffer, so they cannot end up in the
  // interpreter's name. An empty file becomes an empty string and is reported as lacking "#!".
  head.resize(static_cast<std::size_t>(n));
  if (head.starts_with(kElfMagic)) return std::nullopt;
  if (!head.starts_with("#!")) return "erste Zeile ohne #! (etwa #!/bin/sh)";
  std::string_view line(head);
  // For "#!/bin/sh\n" the newline is at 9, so 7 characters from offset 2 give "/bin/sh". Without a
  // newline, npos - 2 is still larger than the text and substr takes the rest.
  line = line.substr(2, line.find('\n') - 2);
  const bool endsInCr = line.ends_with('\r');
  const std::size_t from = line.find_first_not_of(" \t");
  if (from == std::string_view::npos) return "#!-Zeile ohne Interpreter";
  // In "#! /bin/sh -e" the name starts at 1 of the cut line and the next blank is at 8, which
  // gives the 7 characters "/bin/sh".
  const std::string interpreter(line.substr(from, line.find_first_of(" \t", from) - from));
  struct stat st {};
  // Only these two errors prove that the interpreter is missing; others, such as EACCES, leave it
  // open and must not be reported as missing.
  if (::stat(interpreter.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return "Interpreter " + escapeControl(interpreter) + " fehlt" +
           (endsInCr ? " (" + std::string(kCrHint) + ")" : "");
  }
  // Reached when an argument stands between interpreter and CR, as in "#!/bin/sh -e\r". In
  // "#!/bin/sh\r" the CR belongs to the interpreter's name, which the check above normally finds
  // missing.
  if (endsInCr) return "#!-Zeile endet mit CR (" + std::string(kCrHint) + ")";
  return std::nullopt;
}

std::string hookCgroupParent() {
  // The static runs the lambda once per process, and its result stays: an empty answer is not
  // tried again.
  static const std::string kParent = [] {
    const std::optional<std::string> delegated = delegatedCgroup();
    if (!delegated || !joinCgroup(joinPath(*delegated, "main"))) return std::string();
    (void)removeCgroup(hookCgroupOf(*delegated));
    return *delegated;
  }();
  return kParent;
}

// Members are built in the order the header declares them, so onCancel_ and thread_ must stay last
// there: both call into this object, and the thread may use the queue at once.
HookRunner::HookRunner(const Context& ctx, HookRunnerOptions options)
    : options_(std::move(options)),
      baseEnvironment_(hookBaseEnvironment()),
      onCancel_(ctx.done().subscribe([this] { stop(); })),
      thread_([this] { serve(); }) {}

// stop has to come before join, or serve would go on waiting for events and join would not return.
HookRunner::~HookRunner() {
  stop();
  thread_.join();
}

void HookRunner::stop() {
  {
    // Setting the flag under the lock keeps serve from checking it, missing the notification and
    // then going to sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  kill_.cancel();
}

void HookRunner::post(const CycleEvents& events) {
  std::vector<HookEvent> dropped;
  {
    std::lock_guard lock(mu_);
    // The first post gets number 1, so it differs from the 0 serve starts with and leads to a
    // scan.
    const std::uint64_t post = ++posts_;
    for (HookEvent event : events.events) {
      if (event == HookEvent::kCycle) {
        std::erase_if(queue_, [](const Queued& q) { return q.event == HookEvent::kCycle; });
      }
      queue_.push_back({.event = event, .facts = events.facts, .post = post});
      // With 16 events waiting, a kFailed makes 17 and the front one goes. A kCycle that has just
      // replaced a waiting one does not make the queue longer.
      if (queue_.size() > kHookQueueLimit) {
        dropped.push_back(queue_.front().event);
        queue_.pop_front();
      }
    }
  }
  wake_.notify_one();
  // Logged after the lock is released, so that writing the lines does not hold up serve.
  for (HookEvent event : dropped) {
    options_.log.warn("Hooks im Rückstand — Ereignis " + std::string(hookEventName(event)) +
                      " verworfen.");
  }
}

void HookRunner::serve() {
  HookDirScan scan;
  std::uint64_t scannedFor = 0;
  for (;;) {
    Queued item;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    // Events of one post share its scan and the descriptors in it, which must stay open until the
    // last of them has run.
    if (item.post != scannedFor) {
      scan = scanHookDir(options_.dir, options_.owner);
      scannedFor = item.post;
      warnSkipped(scan);
    }
    for (const FoundHook& hook : scan.hooks) {
      // Asked before each hook, so that a stop during one hook keeps the next from starting.
      if (kill_.context().cancelled()) return;
      runHook(hook, item);
    }
  }
}

void HookRunner::warnSkipped(const HookDirScan& scan) {
  std::map<std::string, std::string> now;
  if (scan.dir == HookDirScan::Dir::kRefused) now.emplace("", scan.refusal);
  for (const SkippedHook& s : scan.skipped) now.emplace(s.name, s.reason);
  for (const auto& [name, reason] : now) {
    const auto before = warned_.find(name);
    if (before != warned_.end() && before->second == reason) continue;
    if (name.empty()) {
      options_.log.warn("Hook-Verzeichnis " + options_.dir + " übersprungen: " + reason + ".");
    } else {
      options_.log.warn("Hook " + joinPath(options_.dir, escapeControl(name)) +
                        " übersprungen: " + reason + ".");
    }
  }
  // Replaced, not merged: a name whose problem is gone drops out, and is warned about again should
  // the problem return.
  warned_ = std::move(now);
}

void HookRunner::runHook(const FoundHook& hook, const Queued& item) const {
  const std::string& name = hook.name;
  std::vector<std::string> environment = baseEnvironment_;
  for (std::string& v : hookVariables(item.event, item.facts)) environment.push_back(std::move(v));
  // Without a cgroup the keeper of the run alone ends what the hook leaves running.
  UniqueFd cgroup;
  const std::string cgroupDir = options_.cgroup.empty() ? "" : hookCgroupOf(options_.cgroup);
  if (!cgroupDir.empty() && makeEmptyCgroup(cgroupDir)) {
    cgroup.reset(::open(cgroupDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  // The file the scan checked, not what the name leads to by now.
  const auto run = runProcess({.program = joinPath(options_.dir, name),
                               .args = {},
                               .environment = std::move(environment),
                               .limit = options_.limit,
                               .outputLimit = kHookOutputLimit,
                               .executableFd = hook.file.get(),
                               .context = kill_.context(),
                               .afterExit = ProcessSpec::AfterExit::kKillDescendants,
                               .workingDirectory = "/",
                               .cgroupFd = cgroup.get()});
  // Must follow the run, as the hook's processes live in this cgroup. The next run creates it
  // afresh under the same name.
  if (!cgroupDir.empty()) (void)removeCgroup(cgroupDir);
  if (run) logOutput(options_.log, name, *run);
  auto why = failure(run, options_.limit);
  // The kernel's "No such file or directory" or "Exec format error" names neither the
  // interpreter nor the line; the first line does.
  if (!run) {
    // Replaces the system's message only when the first line explains the failure; a hook that did
    // start keeps the reason from failure.
    if (auto problem = hookStartProblem(hook)) why = std::move(problem);
  }
  if (why) {
    options_.log.warn("Hook " + name + " (" + std::string(hookEventName(item.event)) +
                      ") fehlgeschlagen: " + *why + ".");
  }
}

}  // namespace ombrelyte
