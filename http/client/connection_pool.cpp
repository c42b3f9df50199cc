#include "http/client/connection_pool.hpp"

#include <errno.h>
#include <sys/socket.h>

#include <vector>

#include "http/wire/coarse_clock.hpp"
#include "http/wire/draining_read.hpp"

namespace vantrel::http {
namespace {

using boost::asio::ip::tcp;

// Kept-alive connections unused for longer are closed rather than reused:
// servers drop idle connections after a while.
constexpr auto kIdleLifetime = std::chrono::seconds(90);
// Idle connections checked for a close or stray bytes each time one is put
// back: enough to keep pace with a steady load. A connection is looked at at
// most once a second, so that a busy pool costs next to no system calls here.
constexpr int kOldestLookedAtPerPut = 2;
constexpr auto kSweepAfter = std::chrono::seconds(1);
// Room for a small answer in one read (Beast reads 512 bytes into an empty
// buffer); what a pooled connection keeps at most.
constexpr std::size_t kKeptBufferSize = 4 << 10;

std::atomic<std::uint64_t> nextPoolId = 1;

// Whether nothing arrived on an idle connection: no byte and no end of
// stream. A server may close an idle connection, and one that sends bytes
// nobody asked for (a late second answer, the tail of an answer whose
// Content-Length undercounted) would hand them to the next exchange as the
// start of its answer: the answer to another caller's query.
bool isQuiet(tcp::socket& socket) {
  // Known without a system call when the answer's last read took all there
  // was and the loop's poller has reported nothing on the socket since:
  // nearly every time under load. What arrived after the loop last asked its
  // poller is missed, as bytes that come just after a look at the socket
  // would be; an idle loop waits on its poller, so there that is nothing.
  if (drainedSinceLastRead(socket)) return true;
  char byte;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// A connection is made for a new upstream connection only, not per request.
std::atomic<std::int64_t> openConnections = 0;

// Every pool alive, so that the idle connections can be counted when asked.
struct LivePools {
  std::mutex mutex;
  std::vector<const ConnectionPool*> pools;
};
LivePools& livePools() {
  static LivePools* const instance = new LivePools;  // outlives every pool
  return *instance;
}

}  // namespace

LoopId loopOf(const boost::asio::any_io_executor& executor) {
  return &boost::asio::query(executor, boost::asio::execution::context);
}

Connection::Connection(const boost::asio::any_io_executor& executor)
    : socket(executor), loop(loopOf(executor)) {
  buffer.reserve(kKeptBufferSize);
  openConnections.fetch_add(1, std::memory_order_relaxed);
}

Connection::~Connection() { openConnections.fetch_sub(1, std::memory_order_relaxed); }

PooledConnectionFigures pooledConnectionFigures() {
  PooledConnectionFigures figures{.open = openConnections.load(std::memory_order_relaxed),
                                  .idle = 0};
  LivePools& live = livePools();
  const std::lock_guard lock(live.mutex);
  for (const ConnectionPool* pool : live.pools) {
    figures.idle += static_cast<std::int64_t>(pool->idleCount());
  }
  return figures;
}

ConnectionPool::ConnectionPool(std::size_t maxIdle) : maxIdle_(maxIdle), id_(nextPoolId++) {
  LivePools& live = livePools();
  const std::lock_guard lock(live.mutex);
  live.pools.push_back(this);
}

ConnectionPool::~ConnectionPool() {
  LivePools& live = livePools();
  const std::lock_guard lock(live.mutex);
  std::erase(live.pools, this);
}

ConnectionPool::Shard& ConnectionPool::shardOf(LoopId loop) {
  // A loop runs on one thread: the thread remembers its shard, so that the
  // shared map is looked up (under its lock) once per thread and pool.
  struct Remembered {
    std::uint64_t pool = 0;
    LoopId loop = nullptr;
    Shard* shard = nullptr;
  };
  thread_local Remembered remembered;
  if (remembered.pool == id_ && remembered.loop == loop) return *remembered.shard;
  const std::lock_guard lock(shardsMutex_);
  auto& shard = shards_[loop];
  if (shard == nullptr) shard = std::make_unique<Shard>();
  remembered = Remembered{id_, loop, shard.get()};
  return *shard;
}

std::unique_ptr<Connection> ConnectionPool::take(LoopId loop, std::string_view group) {
  std::vector<std::unique_ptr<Connection>> expired;  // closed outside the lock
  const auto now = coarseSteadyNow();
  Shard& shard = shardOf(loop);
  const std::lock_guard lock(shard.mutex);
  auto& idle = shard.idle;
  // Under one group's load its connection is the last one put back; other
  // groups' connections are passed over, never handed out.
  for (auto at = idle.end(); at != idle.begin();) {
    --at;
    if ((*at)->group != group) continue;
    auto connection = std::move(*at);
    at = idle.erase(at);
    --count_;
    if (now - connection->idleSince < kIdleLifetime && isQuiet(connection->socket)) {
      return connection;
    }
    expired.push_back(std::move(connection));
  }
  return nullptr;
}

void ConnectionPool::put(std::unique_ptr<Connection> connection) {
  // Bytes that arrive after this are found when the connection is taken.
  if (connection->buffer.size() != 0) return;
  // An idle connection keeps only a small buffer, whatever its last answer
  // needed.
  if (connection->buffer.capacity() > kKeptBufferSize) {
    connection->buffer.shrink_to_fit();
    connection->buffer.reserve(kKeptBufferSize);
  }
  const auto now = coarseSteadyNow();
  connection->idleSince = now;
  connection->checkedAt = now;
  std::vector<std::unique_ptr<Connection>> stale;  // closed outside the lock
  Shard& shard = shardOf(connection->loop);
  const std::lock_guard lock(shard.mutex);
  auto& idle = shard.idle;
  // Taking is last in, first out, so the oldest connections are looked at
  // here: one that the server closed (or wrote to) meanwhile would
  // otherwise hold its descriptor until the pool drains that far.
  for (int looked = 0; looked < kOldestLookedAtPerPut && !idle.empty(); ++looked) {
    auto& oldest = idle.front();
    if (now - oldest->checkedAt < kSweepAfter) break;
    if (now - oldest->idleSince < kIdleLifetime && isQuiet(oldest->socket)) {
      oldest->checkedAt = now;
      break;
    }
    stale.push_back(std::move(oldest));
    idle.pop_front();
    --count_;
  }
  if (count_ >= maxIdle_) {
    stale.push_back(std::move(connection));
    return;
  }
  idle.push_back(std::move(connection));
  ++count_;
}

void ExchangeState::abort() {
  if (resolver != nullptr) resolver->cancel();
  if (socket != nullptr) {
    boost::system::error_code ignored;
    socket->close(ignored);
  }
}

}  // namespace vantrel::http
