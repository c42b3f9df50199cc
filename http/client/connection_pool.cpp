#include "http/client/connection_pool.hpp"

#include <errno.h>
#include <sys/socket.h>

#include <optional>
#include <vector>

#include "http/wire/coarse_clock.hpp"
#include "http/wire/direct_syscall.hpp"

namespace vantrel::http {
namespace {

using boost::asio::ip::tcp;

// Room for a small answer in one read (Beast reads 512 bytes into an empty
// buffer); what a pooled connection keeps at most.
constexpr std::size_t kKeptBufferSize = 4 << 10;

std::atomic<std::uint64_t> nextPoolId = 1;

// Whether nothing arrived on an idle connection: no byte and no end of
// stream. A server may close an idle connection, and one that sends bytes
// nobody asked for (a late second answer, the tail of an answer whose
// Content-Length undercounted) would hand them to the next exchange as the
// start of its answer: the answer to another caller's query. Always asked of
// the socket itself: what the loop's reactor knows of it is only as fresh as
// the loop's last look at its poller, which under load is milliseconds old.
bool isQuiet(tcp::socket& socket) {
  char byte;
  const ssize_t n = recvDirect(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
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

ConnectionPool::ConnectionPool(std::size_t maxIdle, std::chrono::milliseconds idleLifetime)
    : maxIdle_(maxIdle), idleLifetime_(idleLifetime), id_(nextPoolId++) {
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
  if (shard == nullptr) shard = std::make_shared<Shard>();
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
    if (now - connection->idleSince < idleLifetime_ && isQuiet(connection->socket)) {
      return connection;
    }
    expired.push_back(std::move(connection));
  }
  return nullptr;
}

void ConnectionPool::put(std::unique_ptr<Connection> connection) {
  // Bytes that arrive after this are found when the connection is taken.
  if (connection->buffer.size() != 0) return;
  if (count_ >= maxIdle_) return;
  // An idle connection keeps only a small buffer, whatever its last answer
  // needed.
  if (connection->buffer.capacity() > kKeptBufferSize) {
    connection->buffer.shrink_to_fit();
    connection->buffer.reserve(kKeptBufferSize);
  }
  connection->idleSince = coarseSteadyNow();
  const auto executor = connection->socket.get_executor();
  const LoopId loop = connection->loop;
  Shard& shard = shardOf(connection->loop);
  {
    const std::lock_guard lock(shard.mutex);
    shard.idle.push_back(std::move(connection));
    ++count_;
  }
  if (!shard.sweeping) {
    std::shared_ptr<Shard> owner;
    {
      const std::lock_guard lock(shardsMutex_);
      owner = shards_.at(loop);
    }
    armSweep(owner, executor);
  }
}

void ConnectionPool::armSweep(const std::shared_ptr<Shard>& shard,
                              const boost::asio::any_io_executor& executor) {
  using LoopExecutor = boost::asio::io_context::executor_type;
  // Made on the loop's own executor type where there is one, so that the
  // wait can be left out of the loop's work: a pending sweep must not keep a
  // loop from ending (run() returns once nothing else is left to do).
  const LoopExecutor* loop = executor.target<LoopExecutor>();
  if (shard->sweeper == nullptr) {
    shard->sweeper = loop != nullptr ? std::make_unique<boost::asio::steady_timer>(*loop)
                                     : std::make_unique<boost::asio::steady_timer>(executor);
  }
  shard->sweeping = true;
  shard->sweeper->expires_after(kSweepEvery);
  std::optional<LoopExecutor> counted;
  if (loop != nullptr) counted = *loop;
  shard->sweeper->async_wait([this, weak = std::weak_ptr<Shard>(shard), executor,
                              loop = counted](const boost::system::error_code& ec) {
    if (loop) loop->on_work_started();  // given back when this handler returns
    const auto shard = weak.lock();
    if (ec || shard == nullptr) return;
    shard->sweeping = false;
    sweep(*shard);
    if (!shard->idle.empty()) armSweep(shard, executor);
  });
  if (loop != nullptr) loop->on_work_finished();
}

void ConnectionPool::sweep(Shard& shard) {
  std::vector<std::unique_ptr<Connection>> stale;  // closed outside the lock
  const auto now = coarseSteadyNow();
  const std::lock_guard lock(shard.mutex);
  auto& idle = shard.idle;
  for (auto at = idle.begin(); at != idle.end();) {
    if (now - (*at)->idleSince < idleLifetime_ && isQuiet((*at)->socket)) {
      ++at;
      continue;
    }
    stale.push_back(std::move(*at));
    at = idle.erase(at);
    --count_;
  }
}

void ExchangeState::abort() {
  if (resolver != nullptr) resolver->cancel();
  if (socket != nullptr) {
    boost::system::error_code ignored;
    socket->close(ignored);
  }
}

}  // namespace vantrel::http
