#include "cmd/vantrel/lifecycle/systemd_notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "tests/cli/temp_dir.hpp"

namespace vantrel {
namespace {

// A datagram socket standing for the service manager's, bound to `name`
// ("@" in front: an abstract name).
class ManagerSocket {
 public:
  explicit ManagerSocket(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name.starts_with('@')) address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~ManagerSocket() { ::close(fd_); }

  bool bound() const { return bound_; }

  // The next datagram, waited for up to a bound.
  std::optional<std::string> received() {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) return std::nullopt;
    char buffer[256];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(SystemdNotify, ReachesAPathAndAnAbstractName) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "notify").string();
  const std::string abstract = "@vantrel-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    ManagerSocket manager(name);
    ASSERT_TRUE(manager.bound()) << name;
    ASSERT_TRUE(notifyServiceManagerAt(name, "READY=1").has_value()) << name;
    EXPECT_EQ(manager.received(), "READY=1") << name;
  }
}

TEST(SystemdNotify, TheVariableNamesTheSocketAndItsAbsenceIsNoFailure) {
  const std::string abstract = "@vantrel-notify-env-" + std::to_string(::getpid());
  ManagerSocket manager(abstract);
  ASSERT_TRUE(manager.bound());
  ::setenv("NOTIFY_SOCKET", abstract.c_str(), 1);
  EXPECT_TRUE(notifyServiceManager("STOPPING=1").has_value());
  EXPECT_EQ(manager.received(), "STOPPING=1");
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(notifyServiceManager("READY=1").has_value());
}

TEST(SystemdNotify, UnusableNamesAreErrors) {
  testing::TempDir dir;
  for (const std::string& name :
       {std::string("relative/notify"), (dir.path() / "nobody-listens").string(),
        "/" + std::string(200, 'x')}) {
    EXPECT_FALSE(notifyServiceManagerAt(name, "READY=1").has_value()) << name;
  }
}

}  // namespace
}  // namespace vantrel
