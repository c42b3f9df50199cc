#pragma once

// Blocking loopback helpers for the server tests: a raw HTTP/1.x client that
// writes exactly the bytes a test gives it, and a capture of standard error.
// Every wait is bounded by kWaitBound so that a broken server fails a test
// instead of hanging it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::http::testing {

inline constexpr std::chrono::seconds kWaitBound{20};

struct RawResponse {
  std::string version;  // "HTTP/1.1"
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

class LoopbackClient {
 public:
  // Connects to 127.0.0.1 (or ::1) on `port`; fd() is -1 when that fails.
  explicit LoopbackClient(std::uint16_t port, bool ipv6 = false) {
    open(ipv6 ? AF_INET6 : AF_INET);
    if (fd_ < 0) return;
    int rc = -1;
    if (ipv6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port);
      address.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (rc != 0) close();
  }

  // A socket that is not connected yet; connect() later.
  static LoopbackClient unconnected() { return LoopbackClient(); }

  bool connectTo(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  ~LoopbackClient() { close(); }
  LoopbackClient(LoopbackClient&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}
  LoopbackClient& operator=(LoopbackClient&&) = delete;

  int fd() const { return fd_; }
  bool connected() const { return fd_ >= 0; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends `bytes` and the end of the stream in one segment, so that they
  // arrive together.
  bool sendWithTheEnd(std::string_view bytes) {
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    if (!send(bytes)) return false;
    return ::shutdown(fd_, SHUT_WR) == 0;
  }

  // The next response; nothing when the connection ends (or the bound
  // passes) before a whole one arrived. A response to HEAD has no body.
  std::optional<RawResponse> read(bool toHead = false) {
    std::size_t headEnd;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawResponse response;
    const std::string head = pending_.substr(0, headEnd);
    pending_.erase(0, headEnd + 4);

    std::size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    response.version = statusLine.substr(0, statusLine.find(' '));
    if (statusLine.size() < 12) return std::nullopt;
    response.status = static_cast<unsigned>(std::stoul(statusLine.substr(9, 3)));
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line =
          head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      response.headers.emplace_back(std::move(name), std::move(value));
    }
    if (toHead || response.status / 100 == 1 || response.status == 204 || response.status == 304) {
      return response;
    }
    if (const auto length = response.header("content-length")) {
      const std::size_t size = std::stoul(*length);
      while (pending_.size() < size) {
        if (!fill()) return std::nullopt;
      }
      response.body = pending_.substr(0, size);
      pending_.erase(0, size);
      return response;
    }
    while (fill()) {
    }
    response.body = std::move(pending_);
    pending_.clear();
    return response;
  }

  // True when the server closes the connection (end of stream or reset)
  // with no further bytes.
  bool closedByServer() {
    if (!pending_.empty()) return false;
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    if (n == 0) return true;
    return n < 0 && errno == ECONNRESET;
  }

  void shutdownSending() { ::shutdown(fd_, SHUT_WR); }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  LoopbackClient() { open(AF_INET); }

  // Every wait on the socket is bounded, whenever it is connected.
  void open(int family) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval bound{static_cast<time_t>(kWaitBound.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  bool fill() {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
};

// Sends standard error into a pipe for the capture's life.
class StderrCapture {
 public:
  StderrCapture() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(pipe_[1], STDERR_FILENO);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

  // Reads until `text` was written, or the bound passes; gives all read.
  std::string waitFor(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (captured_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd readable{pipe_[0], POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[4096];
      const ssize_t n = ::read(pipe_[0], chunk, sizeof chunk);
      if (n <= 0) break;
      captured_.append(chunk, static_cast<std::size_t>(n));
    }
    return captured_;
  }

 private:
  int pipe_[2];
  int saved_ = -1;
  std::string captured_;
};

}  // namespace vantrel::http::testing
