#include "cli/secret.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <functional>

#include "base/text.h"
#include "cli/output.h"
#include "cli/stdin_reader.h"

namespace ombrelyte::cli {
namespace {

// The terminal state a terminating signal puts back while hidden input is under way. Only
// written while no handler that reads it is installed.
int interruptedFd = -1;
termios interruptedAttrs{};

constexpr std::array kTerminatingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restoreTerminalAndDie(int sig) {
  ::ioctl(interruptedFd, TCSETS, &interruptedAttrs);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

// While it lives, a terminating signal restores the terminal as it was at construction and
// then takes its default course; afterwards the previous dispositions are back.
class RestoreTerminalOnSignal {
 public:
  explicit RestoreTerminalOnSignal(int fd) {
    if (::ioctl(fd, TCGETS, &interruptedAttrs) != 0) return;
    interruptedFd = fd;
    struct sigaction action {};
    action.sa_handler = restoreTerminalAndDie;
    sigemptyset(&action.sa_mask);
    for (int sig : kTerminatingSignals) sigaddset(&action.sa_mask, sig);
    for (std::size_t i = 0; i < kTerminatingSignals.size(); ++i) {
      ::sigaction(kTerminatingSignals[i], &action, &previous_[i]);
    }
    active_ = true;
  }
  RestoreTerminalOnSignal(const RestoreTerminalOnSignal&) = delete;
  RestoreTerminalOnSignal& operator=(const RestoreTerminalOnSignal&) = delete;
  ~RestoreTerminalOnSignal() {
    if (!active_) return;
    for (std::size_t i = 0; i < kTerminatingSignals.size(); ++i) {
      ::sigaction(kTerminatingSignals[i], &previous_[i], nullptr);
    }
  }

 private:
  bool active_ = false;
  std::array<struct sigaction, kTerminatingSignals.size()> previous_{};
};

// Puts the terminal attributes back as they were before echo was switched off.
using RestoreStep = std::function<void()>;

// Switches echo off on the terminal at `fd` and leaves every other attribute (line editing,
// canonical input, signals) as it was. Nothing when `fd` is no terminal or the change was
// refused; the terminal is then unchanged.
std::optional<RestoreStep> disableEcho(int fd) {
  termios saved{};
  if (::ioctl(fd, TCGETS, &saved) != 0) return std::nullopt;
  termios silent = saved;
  silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::ioctl(fd, TCSETS, &silent) != 0) return std::nullopt;
  return RestoreStep([fd, saved] { ::ioctl(fd, TCSETS, &saved); });
}

// Runs the restore step and ends the hidden line on every way out of readSecret.
class EndHiddenInput {
 public:
  explicit EndHiddenInput(RestoreStep restore) : restore_(std::move(restore)) {}
  EndHiddenInput(const EndHiddenInput&) = delete;
  EndHiddenInput& operator=(const EndHiddenInput&) = delete;
  ~EndHiddenInput() {
    restore_();
    writeStdout("\n");
  }

 private:
  RestoreStep restore_;
};

}  // namespace

std::string readLine() {
  const std::optional<std::string> line = stdinReader().readRawLine();
  if (!line) return "";
  return std::string(trimSpace(*line));
}

std::optional<std::string> readSecret(const std::string& prompt) {
  const RestoreTerminalOnSignal onSignal(STDIN_FILENO);
  std::optional<RestoreStep> restore = disableEcho(STDIN_FILENO);
  if (!restore) return std::nullopt;
  const EndHiddenInput end(std::move(*restore));
  writeStdout(prompt);
  return readLine();
}

}  // namespace ombrelyte::cli
