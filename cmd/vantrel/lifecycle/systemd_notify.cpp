#include "cmd/vantrel/lifecycle/systemd_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace vantrel {

std::expected<void, std::string> notifyServiceManager(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return {};
  return notifyServiceManagerAt(name, state);
}

std::expected<void, std::string> notifyServiceManagerAt(std::string_view socketName,
                                                        std::string_view state) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const bool abstract = socketName.starts_with('@');
  if (!abstract && !socketName.starts_with('/')) {
    return std::unexpected("NOTIFY_SOCKET is neither a path nor an abstract name");
  }
  if (socketName.size() > sizeof address.sun_path) {
    return std::unexpected("NOTIFY_SOCKET is longer than a socket name can be");
  }
  std::memcpy(address.sun_path, socketName.data(), socketName.size());
  // An abstract name starts with a zero byte and is as long as given, with
  // no terminator; a path is terminated when there is room for it.
  if (abstract) address.sun_path[0] = '\0';
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size() +
                             (!abstract && socketName.size() < sizeof address.sun_path ? 1 : 0));

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  const int sendError = errno;
  ::close(fd);
  if (sent < 0) {
    return std::unexpected("send to " + std::string(socketName) + ": " + std::strerror(sendError));
  }
  return {};
}

}  // namespace vantrel
