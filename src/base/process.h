#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace ombrelyte {

// The first executable regular file called `name` in the directories of PATH. Relative
// entries (also the empty one, which would mean the working directory) are skipped, so a
// command run as root never comes from wherever the operator happens to stand.
std::optional<std::string> findProgram(std::string_view name);

struct ProcessSpec {
  enum class StandardError { kMerged, kDiscarded };
  enum class OnCancel { kKill, kLeaveRunning };
  enum class AfterExit { kLeaveGroup, kKillDescendants };

  // Found with findProgram unless it contains a "/"; only the child's name (its argv[0]) when
  // executableFd is given.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // The complete environment of the child, as "NAME=value" entries.
  std::vector<std::string> environment;
  // After this long the child and its process group are killed.
  std::chrono::milliseconds limit{0};
  // Merged: into the output, in the order written. Discarded: to the null device.
  StandardError standardError = StandardError::kMerged;
  // Output beyond this many bytes is still read, so the child never blocks on a full pipe,
  // but dropped: a runaway child cannot make us hold all it writes.
  std::size_t outputLimit = 0;
  // When valid, standard output and standard error both go to this descriptor instead of a
  // pipe, and nothing is captured. A child that writes to a file never dies of a reader that
  // went away.
  int outputFd = -1;
  // When valid, the child has this descriptor as its descriptor 3, so that what it holds (a
  // lock) lasts as long as the child and whatever the child leaves running, however the
  // caller ends.
  int heldFd = -1;
  // When valid, the child runs this opened file (an O_PATH descriptor will do) rather than
  // whatever a path names by the time it starts, as fexecve does. The child keeps it open as its
  // next descriptor after the held one, without close-on-exec: a script's interpreter opens the
  // script again through /proc/self/fd.
  int executableFd = -1;
  // Cancelling it ends the run within milliseconds: the child and its process group are
  // killed (kKill), or left to run on and never waited for (kLeaveRunning).
  std::optional<Context> context = std::nullopt;
  OnCancel onCancel = OnCancel::kKill;
  // What the child leaves running when it exits: left alone, or killed, so that nothing it
  // started outlives the run. Killed means everything that descends from it, in its process
  // group or not: the child runs below a keeper, a child subreaper of its own, to which all
  // the child leaves behind comes back. Such a run is ended on a cancel whatever onCancel says,
  // and returns only once all of it has been killed and reaped.
  AfterExit afterExit = AfterExit::kLeaveGroup;
  // When not empty, the child starts in this directory instead of the caller's.
  std::string workingDirectory = {};
  // When valid, a cgroup directory that the child (and with kKillDescendants its keeper) joins
  // before anything of the program runs.
  int cgroupFd = -1;
  // The child gets SIGKILL when the caller dies, even from SIGKILL, so that no limit is left
  // behind unkept. The kernel sends it when the calling thread ends, not the process: only for
  // a run whose thread waits for its end (onCancel kKill).
  bool dieWithParent = false;
};

struct ProcessResult {
  enum class End { kExited, kSignalled, kTimedOut, kCancelled };
  End end = End::kExited;
  // The exit status, or the signal that ended the child.
  int code = 0;
  // The first outputLimit bytes the child wrote.
  std::string output;
  // How many bytes it wrote in all, those beyond outputLimit included.
  std::size_t outputBytes = 0;
};

// Runs a program to its end and captures its output.
//
// Contract: standard input is the null device; standard output (and standard error, when
// merged) go to one pipe, or both to spec.outputFd. The child runs in a process group of its
// own, so a signal to the caller's group (a Ctrl-C in a terminal) does not reach it, and it
// starts with the signal mask the process had before it blocked its stop signals and with
// default signal handlers. Descriptors other than 0, 1 and 2 (and 3, from spec.heldFd, and the
// copy of spec.executableFd) are not inherited. Returns once the child has ended (kExited,
// kSignalled), the limit has passed (kTimedOut: the group, or with kKillDescendants all the
// child started, was killed and has let go of its files) or the context was cancelled
// (kCancelled: killed the same way or left running, as asked); output still written by
// programs it left running is not waited for. The error case is only "could not be started",
// with the platform's text (a program findProgram does not find is "No such file or
// directory").
Result<ProcessResult> runProcess(const ProcessSpec& spec);

// How a run that did not end with exit status 0 ended, in the words of the failure texts.
std::string describeEnd(const ProcessResult& result, std::chrono::milliseconds limit);

// This process's environment without any entry of the given names, followed by the given
// entries, so that they win over inherited ones.
std::vector<std::string> environmentWith(
    std::initializer_list<std::pair<std::string_view, std::string_view>> entries);

}  // namespace ombrelyte
