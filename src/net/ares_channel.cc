/*
 * Wraps a c-ares channel so that a caller's own event loop can drive it. The caller collects
 * descriptors with addFds and the latest wake-up time with deadline, waits, then calls process,
 * which runs the query callbacks. Such a callback must not destroy the channel it runs on, since
 * process is still using it.
 */
#include "net/ares_channel.h"

#include <poll.h>

#include <mutex>
#include <utility>

namespace ombrelyte::net {
namespace {

constexpr int kTimeoutMs = 1500;
constexpr int kTries = 2;

// The library's process-wide set-up, once, before the first channel.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

}  // namespace

Result<AresChannel> AresChannel::open(bool authoritative, const std::string& resolvConf) {
  initLibrary();
  ares_options options{};
  options.resolvconf_path = const_cast<char*>(resolvConf.c_str());
  options.flags = ARES_FLAG_NOSEARCH | (authoritative ? ARES_FLAG_NORECURSE : 0);
  options.timeout = kTimeoutMs;
  options.tries = kTries;
  // Name servers' addresses come from DNS; the hosts file is no authority on them.
  options.lookups = const_cast<char*>("b");
  ares_channel raw = nullptr;
  // The mask tells the library which option fields to read; a field set above without its bit here
  // would be ignored.
  const int status = ares_init_options(&raw, &options,
                                       ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES |
                                           ARES_OPT_LOOKUPS | ARES_OPT_RESOLVCONF);
  if (status != ARES_SUCCESS) return fail(ares_strerror(status));
  return AresChannel(raw);
}

// The source is left null, so its destructor does nothing and the channel is destroyed once.
AresChannel::AresChannel(AresChannel&& other) noexcept
    : channel_(std::exchange(other.channel_, nullptr)) {}

AresChannel::~AresChannel() {
  if (channel_ != nullptr) ares_destroy(channel_);
}

void AresChannel::addFds(std::vector<WaitFd>& fds) const {
  ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
  const int bits = ares_getsock(channel_, sockets, ARES_GETSOCK_MAXNUM);
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    // Only slots with a bit set hold a usable socket; the rest of the array is left alone.
    if (ARES_GETSOCK_READABLE(bits, i) || ARES_GETSOCK_WRITABLE(bits, i)) {
      fds.push_back({.fd = sockets[i], .writable = ARES_GETSOCK_WRITABLE(bits, i) != 0});
    }
  }
}

std::optional<SteadyTime> AresChannel::deadline() const {
  timeval left{};
  // The library reports the time left, or null with no query pending. The result is a fixed point
  // in time: 1 s and 500000 µs left give now plus 1.5 s.
  if (ares_timeout(channel_, nullptr, &left) == nullptr) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::seconds(left.tv_sec) +
         std::chrono::microseconds(left.tv_usec);
}

void AresChannel::process() const {
  std::vector<WaitFd> watched;
  addFds(watched);
  std::vector<pollfd> fds;
  for (const WaitFd& w : watched) {
    fds.push_back({.fd = w.fd,
                   .events = static_cast<short>(POLLIN | (w.writable ? POLLOUT : 0)),
                   .revents = 0});
  }
  // Readiness is polled afresh with a zero wait, so the caller need not pass on what its own wait
  // found.
  if (!fds.empty() && poll(fds.data(), fds.size(), 0) > 0) {
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      // An error or a hang-up is the reading side's to find out.
      const bool read = (p.revents & ~POLLOUT) != 0;
      const bool write = (p.revents & POLLOUT) != 0;
      ares_process_fd(channel_, read ? p.fd : ARES_SOCKET_BAD, write ? p.fd : ARES_SOCKET_BAD);
    }
  }
  // Runs even when no socket was ready, since a query whose server stays silent moves on only
  // through its time-out.
  ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
}

}  // namespace ombrelyte::net
