/*
 * Finds a program in PATH and runs it for its standard output under a time limit. The run ties the
 * child to a pipe and /dev/null, then one poll loop drains the pipe and watches for the exit until
 * both have ended or the deadline passes. Small owner types release descriptors and spawn
 * attributes on each return, but the child has to be reaped explicitly on each path after a
 * successful spawn.
 */
#include "cli/command_output.h"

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

extern char** environ;

namespace ombrelyte::cli {
namespace {

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Falls back to -1, so a reset before the destructor runs cannot close the number twice, when it
  // may already belong to another file.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Frees the spawn attributes and file actions on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  // A copy would destroy the same attributes and actions twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// The regular-file test matters because a directory can pass the X_OK check too.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// With PATH "/usr/bin::bin:/sbin/" and the name "x" this tries /usr/bin/x, skips "" and "bin",
// then tries /sbin/x. An unset PATH finds nothing.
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

std::optional<std::string> captureOutput(const std::string& program,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds timeout) {
  int fds[2];
  // Both ends close at the child's exec; the copy that dup2 puts on standard output does not carry
  // the flag and stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Signal mask and ignored signals survive an exec, so the child gets an empty mask and default
  // handling of these three, whatever this process has set.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  // Group 0 makes the child the leader of a new group with its own pid as id, which the kill(-pid)
  // calls below rely on.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(
      &setup.attr,
      static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ) !=
      0) {
    return std::nullopt;
  }
  // While this process held a write end, the read below would never see the end of the output.
  writeEnd.reset();
  // Readable once the child has exited, so the wait below needs no sleeping re-checks.
  // Without it (kernels before 5.3) the exit is awaited once the output has ended.
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string output;
  bool outputEnded = false;
  bool childExited = false;
  char buffer[4096];
  while (!outputEnded || !childExited) {
    if (outputEnded && exited.get() < 0) {
      reap(pid);
      return output;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The group id is the child's pid: only what this run started is hit.
      ::kill(-pid, SIGKILL);
      reap(pid);
      return std::nullopt;
    }
    // poll ignores a negative descriptor and leaves its revents 0, so a side that has ended cannot
    // wake the loop again.
    pollfd pfds[2] = {{outputEnded ? -1 : readEnd.get(), POLLIN, 0},
                      {childExited ? -1 : exited.get(), POLLIN, 0}};
    // The cast cut off the fraction, so one millisecond is added: 5.7 ms left gives a wait of 6,
    // not a wake-up just before the deadline.
    const int ready = ::poll(pfds, 2, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno != EINTR) {
      ::kill(-pid, SIGKILL);
      reap(pid);
      return std::nullopt;
    }
    if (ready <= 0) continue;
    if (pfds[1].revents != 0) childExited = true;
    if (pfds[0].revents == 0) continue;
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      outputEnded = true;
      continue;
    }
    // Reading goes on past the limit so that the child never blocks on a full pipe. With 65000
    // bytes stored, a read of 4096 keeps 536; after that room is 0.
    const std::size_t room = kMaxCapturedOutput - output.size();
    output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
  reap(pid);
  return output;
}

}  // namespace ombrelyte::cli
