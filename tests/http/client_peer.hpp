#pragma once

// A stand-in HTTP peer for the client tests: a plain TCP server on loopback
// that records every request exactly as it arrived and answers through a
// handler, which may also stall, send part of an answer, or wait for the
// client to hang up. Every wait is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vantrel::http::testing {

using namespace std::chrono_literals;

struct ReceivedRequest {
  int connection = 0;  // 1 for the first connection the peer accepted
  std::string requestLine;
  std::vector<std::pair<std::string, std::string>> headers;  // in order of arrival
  std::string body;

  std::string method() const { return requestLine.substr(0, requestLine.find(' ')); }
  std::string target() const {
    const auto first = requestLine.find(' ');
    // The target lies between the first and the last space: in "GET /a HTTP/1.1" these are at 3
    // and 6, which leaves the two characters "/a".
    return requestLine.substr(first + 1, requestLine.rfind(' ') - first - 1);
  }
  bool has(std::string_view name) const {
    for (const auto& header : headers) {
      if (equalNoCase(header.first, name)) return true;
    }
    return false;
  }
  // Returns the first match when a name is repeated, and an empty string when it is missing; has()
  // tells a missing header from an empty one.
  std::string header(std::string_view name) const {
    for (const auto& header : headers) {
      if (equalNoCase(header.first, name)) return header.second;
    }
    return {};
  }
  static bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // The casts matter because tolower is undefined for negative values, which a plain char may
      // hold.
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  }
};

// An answer with a Content-Length.
inline std::string answer(int status, std::string_view body,
                          std::vector<std::string> extraHeaders = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  // The length is taken from the body, so the client can tell where the answer ends while the
  // connection stays open for its next request.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& header : extraHeaders) out += header + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

class PeerConnection {
 public:
  PeerConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns writing to a
      // closed connection into an error, where SIGPIPE would end the test program; on an error the
      // rest is dropped quietly.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Waits until the client closes its end; false when `limit` passes first
  // or the peer stops. Bytes the client sends meanwhile are dropped.
  bool waitForClose(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!stopping_ && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // Short polls keep the wait responsive to the stop flag and to the limit even when the
      // client sends nothing.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      // Zero is an end of stream and a negative result an error such as a reset; both count as the
      // client having gone.
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closedByClient_ = true;
        return true;
      }
    }
    return false;
  }

  // Ends the connection after the handler returns.
  void close() { closeAfter_ = true; }

  // Ends the stream towards the client now, as a server that drops an idle
  // connection does; what the client sends can still be read.
  void endStream() { ::shutdown(fd_, SHUT_WR); }

  // Ends the connection with a reset rather than an end of stream.
  void reset() {
    // Lingering for zero seconds makes the later close() in serve() discard unsent data and send a
    // reset.
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    closeAfter_ = true;
  }

  bool closeAfter() const { return closeAfter_; }
  bool closedByClient() const { return closedByClient_; }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  bool closeAfter_ = false;
  bool closedByClient_ = false;
};

class Peer {
 public:
  using Handler = std::function<void(const ReceivedRequest&, PeerConnection&)>;

  // Once this returns, the port is known and listening, so a client may connect at once; the
  // backlog holds it until the accept thread gets there.
  explicit Peer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;  // any free port
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
      throw std::runtime_error("bind/listen failed");
    }
    // Port 0 let the system choose, so the actual port has to be read back from the socket.
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, when the listener is ready and the members declared after acceptor_ have been
    // constructed too.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~Peer() {
    stopping_ = true;
    // The accept thread goes first, so that no connection thread can be added once the list is
    // taken below.
    acceptor_.join();
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      // The list is moved out under the lock but joined without it: a connection thread may still
      // need mutex_ to record something, and joining it with the lock held would deadlock.
      threads.swap(connectionThreads_);
    }
    // This waits for handlers that are still running, so whatever a handler refers to must outlive
    // the Peer.
    for (auto& thread : threads) thread.join();
    ::close(listener_);
  }

  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view pathAndQuery) const {
    return origin() + std::string(pathAndQuery);
  }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  int closedByClient() const {
    std::lock_guard lock(mutex_);
    return closedByClient_;
  }

  // Bounded waits for what the tests watch for.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    // The condition is checked before waiting, so requests that came earlier count as well; false
    // means the limit passed first.
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  }
  bool waitForClosedByClient(int count, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return closedByClient_ >= count; });
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      const int index = ++connections_;
      // The thread is stored while the lock is held and stays in the list after it finishes, until
      // the destructor joins it.
      connectionThreads_.emplace_back([this, fd, index] { serve(fd, index); });
    }
  }

  // Reads up to the end of one request; false when the client closed or
  // the peer stops.
  bool readRequest(int fd, std::string& buffer, ReceivedRequest& request, bool& clientClosed) {
    // Kept across the reads of one call so that the head is parsed only once, however many pieces
    // the body comes in.
    std::size_t headEnd = std::string::npos;
    std::size_t bodyLength = 0;
    while (!stopping_) {
      if (headEnd == std::string::npos) {
        headEnd = buffer.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
          parseHead(std::string_view(buffer).substr(0, headEnd), request);
          const std::string length = request.header("Content-Length");
          bodyLength = length.empty() ? 0 : std::stoul(length);
        }
      }
      // The 4 is the blank line's "\r\n\r\n": a head of 60 bytes with a Content-Length of 5 is
      // complete at 69 bytes.
      if (headEnd != std::string::npos && buffer.size() >= headEnd + 4 + bodyLength) {
        request.body = buffer.substr(headEnd + 4, bodyLength);
        // Only this request is removed; bytes of a following one stay in the caller's buffer for
        // the next call.
        buffer.erase(0, headEnd + 4 + bodyLength);
        return true;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        clientClosed = true;
        return false;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return false;
  }

  static void parseHead(std::string_view head, ReceivedRequest& request) {
    std::size_t lineEnd = head.find("\r\n");
    request.requestLine = std::string(head.substr(0, lineEnd));
    while (lineEnd != std::string_view::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      // The head comes without its closing blank line, so for the last header lineEnd is npos and
      // substr simply runs to the end.
      const std::string_view line = head.substr(start, lineEnd - start);
      const auto colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
  }

  void serve(int fd, int index) {
    std::string buffer;
    while (!stopping_) {
      ReceivedRequest request;
      request.connection = index;
      bool clientClosed = false;
      if (!readRequest(fd, buffer, request, clientClosed)) {
        if (clientClosed) noteClosedByClient();
        break;
      }
      {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so a test can see a request whose answer is still
        // being held back.
        requests_.push_back(request);
      }
      changed_.notify_all();
      PeerConnection connection(fd, stopping_);
      handler_(request, connection);
      // A hang-up is noticed either here, by waitForClose() in the handler, or by readRequest()
      // above. Both paths leave the loop, so a connection is counted at most once.
      if (connection.closedByClient()) {
        noteClosedByClient();
        break;
      }
      if (connection.closeAfter()) break;
    }
    ::close(fd);
  }

  void noteClosedByClient() {
    {
      std::lock_guard lock(mutex_);
      ++closedByClient_;
    }
    changed_.notify_all();
  }

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the loops read it without taking mutex_.
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  // Guards the four members after changed_; mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::list<std::thread> connectionThreads_;
  std::vector<ReceivedRequest> requests_;
  int connections_ = 0;
  int closedByClient_ = 0;
};

}  // namespace vantrel::http::testing
