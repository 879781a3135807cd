/*
 * Sends notifications through a real Unix datagram socket and compares the text that arrives. Each
 * test binds a FakeServiceManager, puts a socket name into NOTIFY_SOCKET, calls the notify
 * functions or a ServiceStatusLine, and reads the datagrams back in the order sent. The variable
 * belongs to the whole process, so the fixture clears it after each test. Datagrams queue until
 * receive() takes them: a message left unread would turn up in the next comparison.
 */
#include "cli/sdnotify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace ombrelyte::cli {
namespace {

// A datagram socket standing in for the service manager, bound to a path in a fresh temporary
// directory or to an abstract name.
class FakeServiceManager {
 public:
  explicit FakeServiceManager(bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = 0;
    if (abstract) {
      name_ = "@ombrelyte-notify-test-" + std::to_string(::getpid());
      // An abstract name begins with a NUL byte, which the zeroed address already holds. The '@'
      // is only its written form, so the copy skips one byte on both sides.
      std::memcpy(address.sun_path + 1, name_.data() + 1, name_.size() - 1);
      // The length stops at the last byte of the name. With sizeof(address) the trailing NULs
      // would count as part of an abstract name and bind a different one.
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    } else {
      std::string pattern = (std::filesystem::temp_directory_path() / "sdnotify-XXXXXX").string();
      // mkdtemp fills in the XXXXXX in place, so it needs the string's own writable buffer.
      dir_ = ::mkdtemp(pattern.data());
      name_ = dir_ + "/notify";
      std::memcpy(address.sun_path, name_.c_str(), name_.size() + 1);
      length = static_cast<socklen_t>(sizeof(address));
    }
    // Kept for the tests to assert, because ASSERT_TRUE returns from its function and cannot be
    // used in a constructor.
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }
  ~FakeServiceManager() {
    ::close(fd_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  const std::string& name() const { return name_; }
  bool bound() const { return bound_; }

  // The next datagram, or none when nothing arrives within the wait.
  std::optional<std::string> receive(int waitMs = 1000) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout gives 0 and an error -1; both read as no datagram.
    if (::poll(&p, 1, waitMs) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::string dir_;
  std::string name_;
};

class SdNotifyTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }
};

TEST_F(SdNotifyTest, ReadyReachesAPathSocket) {
  FakeServiceManager manager(/*abstract=*/false);
  ASSERT_TRUE(manager.bound());
  ::setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
  notifyReady();
  EXPECT_EQ(manager.receive(), "READY=1");
}

TEST_F(SdNotifyTest, StatusReachesAnAbstractSocketAsOneLine) {
  FakeServiceManager manager(/*abstract=*/true);
  ASSERT_TRUE(manager.bound());
  ::setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
  notifyStatus("ok — DynDNS aktualisiert: 203.0.113.7.");
  EXPECT_EQ(manager.receive(), "STATUS=ok — DynDNS aktualisiert: 203.0.113.7.");
  // The line feed and the final CR and LF each become one space, hence the two at the end. Left as
  // it was, READY=1 would stand on a line of its own and count as a second assignment.
  notifyStatus("erste Zeile\nREADY=1\r\n");
  EXPECT_EQ(manager.receive(), "STATUS=erste Zeile READY=1  ");
}

TEST_F(SdNotifyTest, UnusableOrMissingSocketIsIgnored) {
  FakeServiceManager manager(/*abstract=*/false);
  ASSERT_TRUE(manager.bound());
  const std::string directory = std::filesystem::path(manager.name()).parent_path().string();
  const std::optional<std::string> cases[] = {
      std::nullopt,
      "",
      "notify",                       // neither a path nor an abstract name
      directory + "/nobody-listens",  // no socket there
      "/" + std::string(200, 'x'),    // longer than a socket address
      "vsock:2:1234",                 // a transport this client does not speak
  };
  for (const auto& value : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    if (value) {
      ::setenv("NOTIFY_SOCKET", value->c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
    notifyReady();
    notifyStatus("ok");
    EXPECT_EQ(manager.receive(/*waitMs=*/0), std::nullopt);
  }
}

TEST_F(SdNotifyTest, TheStatusLineNamesADifferingRecordAndIsSentOnlyWhenItChanges) {
  FakeServiceManager manager(/*abstract=*/true);
  ASSERT_TRUE(manager.bound());
  ::setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
  ServiceStatusLine line;
  line.show("[ok] DynDNS aktualisiert: 203.0.113.7.");
  EXPECT_EQ(manager.receive(), "STATUS=[ok] DynDNS aktualisiert: 203.0.113.7.");
  // Nothing has changed yet, so this sends nothing, and the next datagram is that of the call
  // below.
  line.showRecordDiffers(false);
  line.showRecordDiffers(true);
  EXPECT_EQ(manager.receive(),
            "STATUS=[ok] DynDNS aktualisiert: 203.0.113.7. — DNS-Eintrag weicht ab");
  line.showRecordDiffers(true);
  line.showRecordDiffers(false);
  EXPECT_EQ(manager.receive(), "STATUS=[ok] DynDNS aktualisiert: 203.0.113.7.");
  EXPECT_EQ(manager.receive(50), std::nullopt);
}

}  // namespace
}  // namespace ombrelyte::cli
