#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "base/duration.h"
#include "base/fd.h"
#include "base/signal_mask.h"

extern char** environ;

namespace ombrelyte {
namespace {

// What the child gets at its start: its standard descriptors and signal state.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The argument and environment arrays posix_spawn takes, pointing into the ProcessSpec they
// were made from.
struct ChildArguments {
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// How the wait for the child ended.
struct Collected {
  bool timedOut = false;
  bool cancelled = false;
  bool pipeOpen = true;
};

int waitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A descriptor that becomes readable when the child ends: its pidfd, or on kernels without
// pidfds (before 5.3) an eventfd that a thread blocked in waitpid writes to.
class ChildEnd {
 public:
  explicit ChildEnd(pid_t pid)
      : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
    if (pidfd_.valid()) return;
    waiter_ = std::make_shared<Waiter>();
    waiter_->event.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    thread_ = std::thread([pid, waiter = waiter_] {
      waiter->status = waitForExit(pid);
      const std::uint64_t one = 1;
      (void)!::write(waiter->event.get(), &one, sizeof one);
    });
  }
  ~ChildEnd() {
    if (thread_.joinable()) thread_.detach();
  }
  ChildEnd(const ChildEnd&) = delete;
  ChildEnd& operator=(const ChildEnd&) = delete;

  // Without either descriptor only the deadline or the cancellation ends the wait.
  int fd() const { return pidfd_.valid() ? pidfd_.get() : waiter_->event.get(); }

  // Reaps the child and returns its wait status.
  int reap() {
    if (!thread_.joinable()) return waitForExit(pid_);
    thread_.join();
    return waiter_->status;
  }

 private:
  struct Waiter {
    UniqueFd event;
    int status = 0;
  };
  pid_t pid_;
  UniqueFd pidfd_;
  std::shared_ptr<Waiter> waiter_;
  std::thread thread_;
};

// An eventfd that turns readable when the context is cancelled; invalid without a context.
class CancelEvent {
 public:
  explicit CancelEvent(const std::optional<Context>& context) {
    if (!context) return;
    event_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    subscription_ = context->done().subscribe([fd = event_.get()] {
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }
  int fd() const { return event_.get(); }

 private:
  UniqueFd event_;
  Notification::Subscription subscription_;
};

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Appends what the pipe holds right now, up to `limit` bytes of output in all; false once
// the pipe is at its end or broken.
bool readAvailable(int fd, ProcessResult& result, std::size_t limit) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const std::size_t room = limit - std::min(limit, result.output.size());
      result.output.append(buf, std::min(room, static_cast<std::size_t>(n)));
      result.outputBytes += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// Rounded up: poll's milliseconds must not end the wait before the deadline, or a child would
// be killed a fraction of a millisecond short of its limit.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
}

Result<std::string> resolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  std::optional<std::string> found = findProgram(program);
  if (!found) return std::unexpected(Error{std::strerror(ENOENT)});
  return std::move(*found);
}

// Standard input from the null device, standard output (and error, when merged) into the
// pipe or the output descriptor, the held descriptor as 3 and the executable after it, nothing
// else inherited. Returns the executable's number in the child, -1 without one.
int redirectStandardStreams(SpawnSetup& setup, const ProcessSpec& spec, int outputFd, int heldFd,
                            int executableFd) {
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, outputFd, STDOUT_FILENO);
  if (spec.standardError == ProcessSpec::StandardError::kMerged || spec.outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, outputFd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  int next = STDERR_FILENO + 1;
  // The descriptors before each one are in place already, so its number may be overwritten;
  // on the same number the action only clears its close-on-exec flag.
  if (heldFd >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, heldFd, next);
    ++next;
  }
  int executable = -1;
  if (executableFd >= 0) {
    executable = next;
    posix_spawn_file_actions_adddup2(&setup.actions, executableFd, next);
    ++next;
  }
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, next);
  if (!spec.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, spec.workingDirectory.c_str());
  }
  return executable;
}

// A copy of `fd` above `below` when the descriptors set up before it in the child would
// overwrite it first; `copy` holds it. Returns the number to hand on, -1 when the copy failed.
int keepAbove(int fd, int below, UniqueFd& copy) {
  if (fd < 0 || fd >= below) return fd;
  copy.reset(::fcntl(fd, F_DUPFD_CLOEXEC, below));
  return copy.get();
}

// Default handlers, the mask from before the stop signals were blocked, a group of its own.
void resetSignalsAndGroup(SpawnSetup& setup) {
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &originalSignalMask());
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(
      &setup.attr,
      static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP));
}

ChildArguments childArguments(const ProcessSpec& spec) {
  ChildArguments a;
  a.argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& arg : spec.args) a.argv.push_back(const_cast<char*>(arg.c_str()));
  a.argv.push_back(nullptr);
  for (const auto& e : spec.environment) a.envp.push_back(const_cast<char*>(e.c_str()));
  a.envp.push_back(nullptr);
  return a;
}

// Reads the child's output (when there is a pipe, -1 otherwise) until the child ends, the
// deadline passes or the cancellation comes. Waiting for the child's end as well as on the
// pipe lets the run end when the child ends, even if something it started keeps the pipe open.
Collected collectOutput(const ChildEnd& child, int pipeReadEnd, int cancelFd,
                        std::chrono::steady_clock::time_point deadline, std::size_t outputLimit,
                        ProcessResult& result) {
  if (pipeReadEnd >= 0) ::fcntl(pipeReadEnd, F_SETFL, O_NONBLOCK);
  Collected c{.pipeOpen = pipeReadEnd >= 0};
  for (;;) {
    pollfd polls[3] = {
        {c.pipeOpen ? pipeReadEnd : -1, POLLIN, 0}, {child.fd(), POLLIN, 0}, {cancelFd, POLLIN, 0}};
    const int ready = ::poll(polls, 3, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // The limit has passed (or waiting itself broke): the child must not outlive it.
      c.timedOut = true;
      return c;
    }
    if (polls[0].revents != 0) c.pipeOpen = readAvailable(pipeReadEnd, result, outputLimit);
    if ((polls[1].revents & POLLIN) != 0) return c;
    if ((polls[2].revents & POLLIN) != 0) {
      c.cancelled = true;
      return c;
    }
  }
}

void killChild(pid_t pid) {
  ::kill(-pid, SIGKILL);
  // Also when the child has left its group.
  ::kill(pid, SIGKILL);
}

// A killed process lets go of its files a moment after the signal, and the rest of the group
// are not our children to reap: without this wait a caller that removes what the run used
// could still find it held. Bounded, as a member nobody reaps stays in the group as a zombie
// (whose files are already closed).
void awaitGroupGone(pid_t group) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void setEnd(ProcessResult& result, int status, const Collected& collected) {
  if (collected.cancelled) {
    result.end = ProcessResult::End::kCancelled;
  } else if (collected.timedOut) {
    result.end = ProcessResult::End::kTimedOut;
  } else if (WIFSIGNALED(status)) {
    result.end = ProcessResult::End::kSignalled;
    result.code = WTERMSIG(status);
  } else {
    result.code = WEXITSTATUS(status);
  }
}

}  // namespace

std::optional<std::string> findProgram(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  while (true) {
    const std::size_t colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

std::vector<std::string> environmentWith(
    std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : entries) {
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
        replaced = true;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : entries) {
    env.push_back(std::string(name) + "=" + std::string(value));
  }
  return env;
}

Result<ProcessResult> runProcess(const ProcessSpec& spec) {
  Result<std::string> program = spec.program;
  if (spec.executableFd < 0) program = resolveProgram(spec.program);
  if (!program) return std::unexpected(program.error());

  UniqueFd readEnd;
  UniqueFd writeEnd;
  if (spec.outputFd < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(systemError("pipe", errno));
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
  }

  // A descriptor among those set up before it in the child would be overwritten before it is
  // copied.
  UniqueFd heldCopy;
  const int heldFd = keepAbove(spec.heldFd, STDERR_FILENO + 1, heldCopy);
  UniqueFd executableCopy;
  const int executableFd =
      keepAbove(spec.executableFd, STDERR_FILENO + 1 + (heldFd >= 0 ? 1 : 0), executableCopy);
  if ((spec.heldFd >= 0 && heldFd < 0) || (spec.executableFd >= 0 && executableFd < 0)) {
    return std::unexpected(systemError("dup", errno));
  }

  SpawnSetup setup;
  const int executable = redirectStandardStreams(
      setup, spec, spec.outputFd >= 0 ? spec.outputFd : writeEnd.get(), heldFd, executableFd);
  resetSignalsAndGroup(setup);
  ChildArguments arguments = childArguments(spec);
  const CancelEvent cancel(spec.context);
  // The system's own way to a file that is already open: the very file, whatever its name
  // leads to by now.
  if (executable >= 0) program = "/proc/self/fd/" + std::to_string(executable);

  const auto deadline = std::chrono::steady_clock::now() + spec.limit;
  pid_t pid = 0;
  const int spawnError = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr,
                                       arguments.argv.data(), arguments.envp.data());
  writeEnd.reset();
  if (spawnError != 0) return std::unexpected(Error{std::strerror(spawnError)});

  ProcessResult result;
  ChildEnd child(pid);
  const Collected collected =
      collectOutput(child, readEnd.get(), cancel.fd(), deadline, spec.outputLimit, result);
  if (collected.cancelled && spec.onCancel == ProcessSpec::OnCancel::kLeaveRunning) {
    result.end = ProcessResult::End::kCancelled;
    return result;
  }
  // The child is reaped only after the kill, so its group cannot have been dissolved and its
  // number reused by then.
  const bool killed = collected.timedOut || collected.cancelled ||
                      spec.afterExit == ProcessSpec::AfterExit::kKillGroup;
  if (killed) killChild(pid);
  const int status = child.reap();
  if (killed) awaitGroupGone(pid);
  if (collected.pipeOpen) readAvailable(readEnd.get(), result, spec.outputLimit);
  setEnd(result, status, collected);
  return result;
}

std::string describeEnd(const ProcessResult& result, std::chrono::milliseconds limit) {
  switch (result.end) {
    case ProcessResult::End::kExited:
      return "Exit-Status " + std::to_string(result.code);
    case ProcessResult::End::kSignalled:
      return "durch Signal " + std::to_string(result.code) + " (" + ::strsignal(result.code) +
             ") beendet";
    case ProcessResult::End::kCancelled:
      return "mit dem Ende des Daemons abgebrochen";
    case ProcessResult::End::kTimedOut:
      break;
  }
  return "Zeitlimit von " + durationText(std::chrono::duration_cast<std::chrono::seconds>(limit)) +
         " überschritten, abgebrochen";
}

}  // namespace ombrelyte
