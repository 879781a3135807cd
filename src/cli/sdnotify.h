#pragma once

#include <string>
#include <string_view>

namespace ombrelyte::cli {

// Messages to the service manager over the NOTIFY_SOCKET datagram protocol.
//
// Contract: when NOTIFY_SOCKET names a socket ("/path" or "@abstract-name"), one datagram is
// sent to it; when it is unset, empty or names anything else, nothing happens. Failures
// (no listener, a name too long) are swallowed: the caller never learns about them and a
// process outside systemd behaves exactly as without these calls.

// Tells the service manager that start-up is complete ("READY=1").
void notifyReady();

// Tells the service manager that the service is shutting down ("STOPPING=1"): the daemon's
// orderly end, whether on a signal or after an installed update.
void notifyStopping();

// Sets the one-line state that `systemctl status` shows ("STATUS=..."). Line breaks in the
// text become blanks, since the protocol separates its fields by line.
void notifyStatus(std::string_view line);

// The daemon's STATUS= line: the last record's state and message, and whether the host name's
// record at its authoritative name servers differs from what was pushed. Sent whenever either
// changes.
class ServiceStatusLine {
 public:
  void show(std::string line);
  void showRecordDiffers(bool differs);

 private:
  void send() const;

  std::string line_;
  bool differs_ = false;
};

}  // namespace ombrelyte::cli
