#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantrel::http {

// Which io_context a connection's socket is registered with.
using LoopId = const void*;
LoopId loopOf(const boost::asio::any_io_executor& executor);

// One upstream connection and what was read on it beyond the last answer.
struct Connection {
  explicit Connection(const boost::asio::any_io_executor& executor);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  boost::asio::ip::tcp::socket socket;
  LoopId loop;
  std::string group;  // the only requests it carries (OutgoingRequest::connectionGroup)
  boost::beast::flat_buffer buffer;
  std::chrono::steady_clock::time_point idleSince;
};

// Idle connections, the most recently used first out. A connection serves
// only exchanges on the io_context that opened it, and only requests of its
// group. Before a connection is handed out it is checked for bytes or an end
// of stream that arrived while it was idle: those would be read as the start
// of the next answer. While a loop keeps idle connections, it looks at them
// all every second (`kSweepEvery`), traffic or not, and closes those the
// server closed or wrote to and those idle past `idleLifetime`: a service
// at rest holds no socket its peer has given up.
class ConnectionPool {
 public:
  static constexpr auto kSweepEvery = std::chrono::seconds(1);

  ConnectionPool(std::size_t maxIdle, std::chrono::milliseconds idleLifetime);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  std::size_t idleCount() const { return count_.load(std::memory_order_relaxed); }

  // The most recently used idle connection of `group` on `loop`, if any.
  std::unique_ptr<Connection> take(LoopId loop, std::string_view group);
  // Keeps a connection whose last answer ended exactly where its bytes did.
  // Called on the connection's own loop.
  void put(std::unique_ptr<Connection> connection);

 private:
  // The idle connections of one loop. Its lock is taken only by that loop's
  // thread, so it is never contended.
  struct Shard {
    std::mutex mutex;
    std::deque<std::unique_ptr<Connection>> idle;
    // Armed while `idle` is not empty; made on the loop's executor with the
    // first connection put back.
    std::unique_ptr<boost::asio::steady_timer> sweeper;
    bool sweeping = false;
  };
  Shard& shardOf(LoopId loop);
  void armSweep(const std::shared_ptr<Shard>& shard, const boost::asio::any_io_executor& executor);
  void sweep(Shard& shard);

  const std::size_t maxIdle_;
  const std::chrono::milliseconds idleLifetime_;
  const std::uint64_t id_;  // unique for the process's life, unlike an address
  std::mutex shardsMutex_;  // only to find or add a loop's shard
  // Shared with the sweeps in flight, which must not outlive them.
  std::unordered_map<LoopId, std::shared_ptr<Shard>> shards_;
  std::atomic<std::size_t> count_ = 0;
};

// The pooled connections of the whole process, for the metrics: read
// rarely, so counted where it costs the requests nothing.
struct PooledConnectionFigures {
  std::int64_t open = 0;  // made and not yet destroyed, idle or in use
  std::int64_t idle = 0;  // waiting in a pool
};
PooledConnectionFigures pooledConnectionFigures();

// What an exchange shares with its cancellation and its connect timer. Only
// touched on the exchange's executor.
struct ExchangeState {
  bool canceled = false;
  bool dialing = false;
  bool timedOut = false;
  boost::asio::ip::tcp::socket* socket = nullptr;  // the socket in use, if any
  boost::asio::ip::tcp::resolver* resolver = nullptr;

  // Ends whatever the exchange waits for; a closed socket also fails the
  // operations that a composed read has yet to start.
  void abort();
};

// Keeps `state.socket` pointing at the socket in use while this lives.
class SocketInUse {
 public:
  SocketInUse(ExchangeState& state, boost::asio::ip::tcp::socket& socket) : state_(state) {
    state_.socket = &socket;
  }
  ~SocketInUse() { state_.socket = nullptr; }
  SocketInUse(const SocketInUse&) = delete;
  SocketInUse& operator=(const SocketInUse&) = delete;

 private:
  ExchangeState& state_;
};

}  // namespace vantrel::http
