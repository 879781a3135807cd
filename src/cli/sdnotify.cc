/*
 * Sends state messages to the service manager as single datagrams, opening and closing a socket
 * for each one, so no connection is kept between calls. The free functions build the text and
 * share one sender; ServiceStatusLine holds the two halves of the status line and resends the
 * whole line, because a new STATUS= replaces the previous one.
 */
#include "cli/sdnotify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/fd.h"

namespace ombrelyte::cli {
namespace {

void sendToServiceManager(std::string_view message) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr) return;
  const std::string_view name(env);
  if (name.empty() || (name.front() != '/' && name.front() != '@')) return;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path needs room for its terminating NUL; an abstract name is counted by length alone.
  const bool abstract = name.front() == '@';
  // Linux gives sun_path 108 bytes: a path may have 107 characters, an abstract name 108 including
  // its '@'.
  if (name.size() + (abstract ? 0 : 1) > sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (abstract) address.sun_path[0] = '\0';
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));

  const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return;
  (void)::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address), length);
}

}  // namespace

void notifyReady() { sendToServiceManager("READY=1"); }

void notifyStopping() { sendToServiceManager("STOPPING=1"); }

void notifyStatus(std::string_view line) {
  std::string message = "STATUS=";
  for (const char c : line) message += (c == '\n' || c == '\r') ? ' ' : c;
  sendToServiceManager(message);
}

void ServiceStatusLine::show(std::string line) {
  line_ = std::move(line);
  send();
}

void ServiceStatusLine::showRecordDiffers(bool differs) {
  // The flag starts as false, so a first "does not differ" sends nothing.
  if (differs == differs_) return;
  differs_ = differs;
  send();
}

void ServiceStatusLine::send() const {
  notifyStatus(line_ + (differs_ ? " — DNS-Eintrag weicht ab" : ""));
}

}  // namespace ombrelyte::cli
