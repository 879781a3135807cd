#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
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

// Everything the child does between fork and exec, made ready before the fork: in the child
// of a threaded process only async-signal-safe calls may follow, as another thread may have
// held a lock (of malloc, say) at the moment of the fork.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // Standard output, and standard error when merged.
  int outputFd = -1;
  bool mergeError = true;
  int heldFd = -1;
  // The opened file to run, which the child holds right after heldFd; path names it there.
  int executableFd = -1;
  const char* workingDirectory = nullptr;
  int cgroupFd = -1;
  // The parent's process id when the child is to die with it, 0 otherwise.
  pid_t parent = 0;
  // Gets the errno of a start that failed; closed by the exec, so the parent reads its end.
  int errorFd = -1;
  // When valid, the child is a keeper (see runKeeper) that gets its stop through this pipe's
  // read end and hands the program's wait status back through statusFd.
  int stopFd = -1;
  int statusFd = -1;
};

std::vector<char*> pointersTo(const std::string& first, const std::vector<std::string>& rest) {
  std::vector<char*> out;
  if (!first.empty()) out.push_back(const_cast<char*>(first.c_str()));
  for (const auto& s : rest) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

void writeAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

[[noreturn]] void failStart(const ChildPlan& plan, int error) {
  writeAll(plan.errorFd, &error, sizeof error);
  ::_exit(127);
}

// Default handlers and the mask from before the stop signals were blocked.
void resetSignals() {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &defaults, nullptr);
  }
  ::sigprocmask(SIG_SETMASK, &originalSignalMask(), nullptr);
}

// Closes every descriptor from `from` on but `keep`.
void closeFrom(int from, int keep) {
  if (keep >= from) {
    if (keep > from) ::close_range(static_cast<unsigned>(from), static_cast<unsigned>(keep - 1), 0);
    from = keep + 1;
  }
  ::close_range(static_cast<unsigned>(from), ~0U, 0);
}

// Standard input from the null device, standard output (and error, when merged) into the
// pipe or the output descriptor, the held descriptor as 3 and the executable after it, nothing
// else inherited; a group of its own; then the program.
[[noreturn]] void execProgram(const ChildPlan& plan) {
  ::setpgid(0, 0);
  const int null = ::open("/dev/null", O_RDONLY);
  if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) failStart(plan, errno);
  if (null != STDIN_FILENO) ::close(null);
  if (::dup2(plan.outputFd, STDOUT_FILENO) < 0) failStart(plan, errno);
  if (plan.mergeError) {
    if (::dup2(plan.outputFd, STDERR_FILENO) < 0) failStart(plan, errno);
  } else {
    const int sink = ::open("/dev/null", O_WRONLY);
    if (sink < 0 || ::dup2(sink, STDERR_FILENO) < 0) failStart(plan, errno);
    if (sink != STDERR_FILENO) ::close(sink);
  }
  int next = STDERR_FILENO + 1;
  // The descriptors before each one are in place already, so its number may be overwritten;
  // on the same number only its close-on-exec flag goes.
  for (const int fd : {plan.heldFd, plan.executableFd}) {
    if (fd < 0) continue;
    if (fd == next) {
      ::fcntl(next, F_SETFD, 0);
    } else if (::dup2(fd, next) < 0) {
      failStart(plan, errno);
    }
    ++next;
  }
  closeFrom(next, plan.errorFd);
  if (plan.workingDirectory != nullptr && ::chdir(plan.workingDirectory) != 0) {
    failStart(plan, errno);
  }
  ::execve(plan.path, plan.argv, plan.envp);
  failStart(plan, errno);
}

// A copy of `fd` above `below` when the descriptors set up before it in the child would
// overwrite it first; `copy` holds it. Returns the number to hand on, -1 when the copy failed.
int keepAbove(int fd, int below, UniqueFd& copy) {
  if (fd < 0 || fd >= below) return fd;
  copy.reset(::fcntl(fd, F_DUPFD_CLOEXEC, below));
  return copy.get();
}

// SIGKILL to each of this process's children that is alive now.
void killChildren() {
  const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[4096];
  pid_t pid = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
      } else if (pid > 0) {
        ::kill(pid, SIGKILL);
        pid = 0;
      }
    }
  }
  if (pid > 0) ::kill(pid, SIGKILL);
  ::close(fd);
}

// The keeper is a child subreaper between the caller and the program: whatever the program
// starts comes back to it when its parent ends, whichever process group or session it moved
// to, and is ended with the run. So only the program's own descendants can ever be its
// children; the caller's other children (an installer and what that leaves running) are never
// touched, and what comes back is reaped here rather than by whoever is PID 1.
//
// The run ends when the program exits, when the caller writes to or closes the stop pipe
// (also by dying), then every child left is killed and reaped until none comes back.
[[noreturn]] void runKeeper(const ChildPlan& plan) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t program = ::fork();
  if (program < 0) failStart(plan, errno);
  if (program == 0) {
    ::close(plan.stopFd);
    ::close(plan.statusFd);
    execProgram(plan);
  }
  // Only the stop pipe and the status pipe stay open here: the program's exec alone must end
  // the caller's read of the error pipe, and the output pipe must close with the program's
  // side of it.
  if (::dup2(plan.stopFd, STDIN_FILENO) < 0 || ::dup2(plan.statusFd, STDOUT_FILENO) < 0) {
    ::kill(program, SIGKILL);
    failStart(plan, errno);
  }
  closeFrom(STDERR_FILENO, -1);
  const int end = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
  int status = 0;
  bool ended = false;
  for (;;) {
    pollfd polls[2] = {{STDIN_FILENO, POLLIN, 0}, {end, POLLIN, 0}};
    // Without a pidfd (kernels before 5.3) the program's end is looked for every 10 ms.
    const int ready = ::poll(polls, 2, end >= 0 ? -1 : 10);
    if (ready < 0 && errno != EINTR) break;
    if (polls[0].revents != 0) break;
    if (::waitpid(program, &status, WNOHANG) == program) {
      ended = true;
      break;
    }
  }
  if (!ended) {
    ::kill(-program, SIGKILL);
    ::kill(program, SIGKILL);
  }
  for (;;) {
    killChildren();
    int childStatus = 0;
    const pid_t reaped = ::waitpid(-1, &childStatus, 0);
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped < 0) break;
    if (reaped == program) status = childStatus;
  }
  writeAll(STDOUT_FILENO, &status, sizeof status);
  ::_exit(0);
}

[[noreturn]] void startChild(const ChildPlan& plan) {
  if (plan.parent != 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the line above would never send the signal.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  resetSignals();
  if (plan.cgroupFd >= 0) {
    const int procs = ::openat(plan.cgroupFd, "cgroup.procs", O_WRONLY | O_CLOEXEC);
    if (procs < 0 || ::write(procs, "0", 1) != 1) failStart(plan, errno);
    ::close(procs);
  }
  if (plan.stopFd >= 0) runKeeper(plan);
  execProgram(plan);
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

// A close-on-exec pipe whose ends lie above the descriptors the child sets up (0 to 3).
Result<std::pair<UniqueFd, UniqueFd>> highPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(systemError("pipe", errno));
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  constexpr int kAbove = 10;
  if (readEnd.get() < kAbove) readEnd.reset(::fcntl(fds[0], F_DUPFD_CLOEXEC, kAbove));
  if (writeEnd.get() < kAbove) writeEnd.reset(::fcntl(fds[1], F_DUPFD_CLOEXEC, kAbove));
  if (!readEnd.valid() || !writeEnd.valid()) return std::unexpected(systemError("dup", errno));
  return std::pair{std::move(readEnd), std::move(writeEnd)};
}

bool readExactly(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The errno the child sent before it gave up, or 0 once its exec has closed the pipe.
int readStartError(int fd) {
  int error = 0;
  return readExactly(fd, &error, sizeof error) ? error : 0;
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

  const bool keeper = spec.afterExit == ProcessSpec::AfterExit::kKillDescendants;
  auto errorPipe = highPipe();
  if (!errorPipe) return std::unexpected(errorPipe.error());
  std::pair<UniqueFd, UniqueFd> stopPipe;
  std::pair<UniqueFd, UniqueFd> statusPipe;
  if (keeper) {
    auto stop = highPipe();
    auto status = highPipe();
    if (!stop) return std::unexpected(stop.error());
    if (!status) return std::unexpected(status.error());
    stopPipe = std::move(*stop);
    statusPipe = std::move(*status);
  }
  // The system's own way to a file that is already open: the very file, whatever its name
  // leads to by now. Its number in the child follows the standard streams and the held one.
  const std::string path =
      executableFd < 0
          ? *program
          : "/proc/self/fd/" + std::to_string(STDERR_FILENO + 1 + (heldFd >= 0 ? 1 : 0));
  const std::vector<char*> argv = pointersTo(spec.program, spec.args);
  const std::vector<char*> envp = pointersTo({}, spec.environment);
  const ChildPlan plan{
      .path = path.c_str(),
      .argv = argv.data(),
      .envp = envp.data(),
      .outputFd = spec.outputFd >= 0 ? spec.outputFd : writeEnd.get(),
      .mergeError = spec.standardError == ProcessSpec::StandardError::kMerged || spec.outputFd >= 0,
      .heldFd = heldFd,
      .executableFd = executableFd,
      .workingDirectory = spec.workingDirectory.empty() ? nullptr : spec.workingDirectory.c_str(),
      .cgroupFd = spec.cgroupFd,
      .parent = spec.dieWithParent ? ::getpid() : 0,
      .errorFd = errorPipe->second.get(),
      .stopFd = stopPipe.first.get(),
      .statusFd = statusPipe.second.get(),
  };
  const CancelEvent cancel(spec.context);

  const auto deadline = std::chrono::steady_clock::now() + spec.limit;
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(systemError("fork", errno));
  if (pid == 0) startChild(plan);
  writeEnd.reset();
  errorPipe->second.reset();
  stopPipe.first.reset();
  statusPipe.second.reset();
  if (const int startError = readStartError(errorPipe->first.get()); startError != 0) {
    waitForExit(pid);
    return std::unexpected(Error{std::strerror(startError)});
  }

  ProcessResult result;
  ChildEnd child(pid);
  const Collected collected =
      collectOutput(child, readEnd.get(), cancel.fd(), deadline, spec.outputLimit, result);
  if (keeper) {
    // Closing the stop pipe makes the keeper end the run; once it has ended, all the program
    // started is gone and reaped.
    stopPipe.second.reset();
    child.reap();
    int status = 0;
    if (!readExactly(statusPipe.first.get(), &status, sizeof status)) status = 0;
    if (collected.pipeOpen) readAvailable(readEnd.get(), result, spec.outputLimit);
    setEnd(result, status, collected);
    return result;
  }
  if (collected.cancelled && spec.onCancel == ProcessSpec::OnCancel::kLeaveRunning) {
    result.end = ProcessResult::End::kCancelled;
    return result;
  }
  // The child is reaped only after the kill, so its group cannot have been dissolved and its
  // number reused by then.
  const bool killed = collected.timedOut || collected.cancelled;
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
