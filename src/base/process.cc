#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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
  bool pipeOpen = true;
};

Error platformError(std::string_view what, int errnum) {
  return Error{std::string(what) + ": " + std::strerror(errnum)};
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Appends what the pipe holds right now, up to `limit` bytes of output in all; false once
// the pipe is at its end or broken.
bool readAvailable(int fd, std::string& output, std::size_t limit) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const std::size_t room = limit - std::min(limit, output.size());
      output.append(buf, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

int remainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
}

Result<std::string> resolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  std::optional<std::string> found = lookPath(program);
  if (!found) return std::unexpected(Error{std::strerror(ENOENT)});
  return std::move(*found);
}

// Standard input from the null device, standard output (and error, when merged) into the
// pipe, nothing else inherited.
void redirectStandardStreams(SpawnSetup& setup, const ProcessSpec& spec, int pipeWriteEnd) {
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, pipeWriteEnd, STDOUT_FILENO);
  if (spec.standardError == ProcessSpec::StandardError::kMerged) {
    posix_spawn_file_actions_adddup2(&setup.actions, pipeWriteEnd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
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

// Reads the child's output until the child ends or the deadline passes. Waiting on a pidfd
// as well as on the pipe lets the run end when the child ends, even if something it started
// keeps the pipe open.
Collected collectOutput(pid_t pid, int pipeReadEnd, std::chrono::steady_clock::time_point deadline,
                        std::size_t outputLimit, std::string& output) {
  const UniqueFd childFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ::fcntl(pipeReadEnd, F_SETFL, O_NONBLOCK);
  Collected c;
  for (bool ended = false; !ended;) {
    // Without a pidfd the end of the pipe stands for the end of the child.
    if (!c.pipeOpen && !childFd.valid()) break;
    pollfd polls[2] = {{c.pipeOpen ? pipeReadEnd : -1, POLLIN, 0}, {childFd.get(), POLLIN, 0}};
    const int ready = ::poll(polls, 2, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // The limit has passed (or waiting itself broke): the child must not outlive it.
      c.timedOut = true;
      break;
    }
    if (polls[0].revents != 0) c.pipeOpen = readAvailable(pipeReadEnd, output, outputLimit);
    if ((polls[1].revents & POLLIN) != 0) ended = true;
  }
  return c;
}

void killChild(pid_t pid) {
  ::kill(-pid, SIGKILL);
  // Also when the child has left its group.
  ::kill(pid, SIGKILL);
}

int waitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void setEnd(ProcessResult& result, int status, bool timedOut) {
  if (timedOut) {
    result.end = ProcessResult::End::kTimedOut;
  } else if (WIFSIGNALED(status)) {
    result.end = ProcessResult::End::kSignalled;
    result.code = WTERMSIG(status);
  } else {
    result.code = WEXITSTATUS(status);
  }
}

}  // namespace

std::optional<std::string> lookPath(std::string_view name) {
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
  const auto program = resolveProgram(spec.program);
  if (!program) return std::unexpected(program.error());

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(platformError("pipe", errno));
  const UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  SpawnSetup setup;
  redirectStandardStreams(setup, spec, writeEnd.get());
  resetSignalsAndGroup(setup);
  ChildArguments arguments = childArguments(spec);

  const auto deadline = std::chrono::steady_clock::now() + spec.limit;
  pid_t pid = 0;
  const int spawnError = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr,
                                       arguments.argv.data(), arguments.envp.data());
  writeEnd.reset();
  if (spawnError != 0) return std::unexpected(Error{std::strerror(spawnError)});

  ProcessResult result;
  const Collected collected =
      collectOutput(pid, readEnd.get(), deadline, spec.outputLimit, result.output);
  if (collected.timedOut) killChild(pid);
  const int status = waitForExit(pid);
  if (collected.pipeOpen) readAvailable(readEnd.get(), result.output, spec.outputLimit);
  setEnd(result, status, collected.timedOut);
  return result;
}

}  // namespace ombrelyte
