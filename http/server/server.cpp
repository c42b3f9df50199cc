#include "http/server/server.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "http/server/answer_head.hpp"
#include "http/server/caller_watch.hpp"
#include "http/server/connection_tracker.hpp"
#include "http/server/listen_address.hpp"
#include "http/server/target.hpp"
#include "http/wire/coarse_clock.hpp"
#include "http/wire/draining_read.hpp"
#include "http/wire/read_message.hpp"
#include "http/wire/text.hpp"
#include "http/wire/write_at_once.hpp"

namespace vantrel::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Room for a typical request head in one read.
constexpr std::size_t kFirstReadBytes = 4096;
// What an idle connection reads into: a small head in one read, and a small
// cost in memory for each connection held open.
constexpr std::size_t kIdleReadBytes = 512;
// A buffer larger than this is trimmed between requests.
constexpr std::size_t kMaxKeptBufferBytes = 64 * 1024;
// How much of an unread request body a closing connection swallows so that
// the caller sees the answer rather than a reset.
constexpr std::size_t kMaxDrainBytes = 1024 * 1024;
// The largest unread request body that is read and dropped after the answer
// so that the connection can be kept; a larger one ends the connection.
constexpr std::uint64_t kMaxDrainedBodyBytes = 16 * 1024;

constexpr auto kFirstAcceptBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);
// Connections taken at once when the listener wakes the accept loop.
constexpr int kAcceptBurst = 1024;
// How often a loop looks for connections over their time limit: limits are
// whole seconds, so a connection ends at most a second after its limit.
constexpr auto kSweepInterval = std::chrono::seconds(1);

// One line, one write: lines of concurrent connections never interleave.
void reportLine(std::string line) {
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  line += '\n';
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

std::string errorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = toLowerAscii(text[0]);
  return text;
}

std::string peerText(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "unknown peer";
  const auto address = peer.address();
  return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
         std::to_string(peer.port());
}

// The state of one connection that outlives its requests. Kept small: an idle
// connection holds only its socket, an empty buffer and its place in its
// loop's tracker.
struct Connection {
  Connection(tcp::socket s, ConnectionTracker& loopTracker)
      : socket(std::move(s)), tracker(loopTracker), tracked(socket) {
    tracker.add(tracked);
  }

  tcp::socket socket;
  beast::flat_buffer buffer;
  ConnectionTracker& tracker;
  TrackedConnection tracked;
};

Response refusal(bhttp::status status) {
  Response response{status, 11};
  response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  response.set(bhttp::field::connection, "close");
  response.body() = std::to_string(static_cast<unsigned>(status)) + " " +
                    std::string(bhttp::obsolete_reason(status));
  response.prepare_payload();
  return response;
}

// Which answer a failed read gets, if any: a caller that left or broke the
// connection gets none.
std::optional<bhttp::status> refusalFor(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) return bhttp::status::request_header_fields_too_large;
  if (ec == bhttp::error::body_limit) return bhttp::status::payload_too_large;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return std::nullopt;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
    return bhttp::status::bad_request;
  }
  return std::nullopt;
}

// Shuts the sending side, then swallows what the caller still sends (up to a
// bound) until it closes, so that an unread request body does not turn the
// close into a reset that could destroy the answer in flight.
asio::awaitable<void> closeGracefully(Connection& connection) {
  connection.tracked.enter(ConnectionPhase::closing);
  boost::system::error_code ignored;
  connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
  connection.buffer.clear();
  connection.buffer.shrink_to_fit();
  std::vector<char> scratch(4096);
  std::size_t drained = 0;
  while (drained < kMaxDrainBytes) {
    auto [ec, n] = co_await asyncReadSome(connection.socket, asio::buffer(scratch),
                                          FirstAttempt::always, kAwait);
    if (ec) break;
    drained += n;
  }
  connection.socket.close(ignored);
}

asio::awaitable<void> refuse(Connection& connection, bhttp::status status) {
  Response response = refusal(status);
  auto [ec, n] = co_await bhttp::async_write(connection.socket, response, kAwait);
  (void)n;
  if (!ec) co_await closeGracefully(connection);
}

bool expectsContinue(const Message& message) {
  return message.version() >= 11 &&
         equalsIgnoreCaseAscii(message[bhttp::field::expect], "100-continue");
}

// RFC 9112 §3.2: a request with more than one Host is refused.
bool hasOneHostAtMost(const Message& header) {
  const auto [first, last] = header.equal_range(bhttp::field::host);
  return first == last || std::next(first) == last;
}

// Besides Content-Length, the only framing taken is one "chunked" coding on
// HTTP/1.1, without a Content-Length beside it (RFC 9112 §6.1, §6.3). Beast
// would read a body of another coding list as empty and serve the bytes
// behind the head as the next request, where a proxy in front may have seen
// them as this request's body.
bool hasSoundFraming(const Message& header) {
  std::size_t codings = 0;
  bool chunked = false;
  for (const auto& field : header) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    std::string_view list = field.value();
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      const std::string_view coding = trimSpace(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (coding.empty()) continue;
      ++codings;
      chunked = equalsIgnoreCaseAscii(coding, "chunked");
    }
  }
  if (codings == 0) return true;
  return codings == 1 && chunked && header.version() >= 11 &&
         header.find(bhttp::field::content_length) == header.end();
}

// What became of a request's body.
struct BodyState {
  enum class Stage { unread, complete, failed };
  Stage stage = Stage::complete;
  std::optional<bhttp::status> refusal;  // what a failed body is answered with, if anything
};

using Parser = bhttp::request_parser<BoundedStringBody>;

// Reads the rest of the body, when the handler asks for it: only then does
// a caller that sent "Expect: 100-continue" get its go-ahead.
asio::awaitable<bool> receiveBody(Connection& connection, Parser& parser, CallerWatch& watch,
                                  bool watched, BodyState& body) {
  // What the watch read aside belongs to the body.
  watch.stop();
  if (expectsContinue(parser.get())) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(connection.socket, asio::buffer(kContinue), kAwait);
    (void)n;
    if (ec) {
      body.stage = BodyState::Stage::failed;
      co_return false;
    }
  }
  const auto ec =
      co_await readMessage(connection.socket, connection.buffer, parser, ReadStage::message);
  if (ec) {
    body.stage = BodyState::Stage::failed;
    body.refusal = refusalFor(ec);
    co_return false;
  }
  body.stage = BodyState::Stage::complete;
  if (watched) watch.start();
  co_return true;
}

// Whether the request's body, sized by its head and within the limit, came
// whole with the head, as a small form's does.
bool cameWithHead(const Parser& parser, const beast::flat_buffer& buffer,
                  const ServerOptions& options) {
  if (parser.is_done() || expectsContinue(parser.get())) return false;
  const auto length = parser.content_length();
  const auto remaining = parser.content_length_remaining();
  return length && remaining && *length <= options.maxBodyBytes && *remaining <= buffer.size();
}

// Whether the unread body of an answered request is read and dropped, so
// that the connection can go on, rather than the connection closed.
bool drainable(Parser& parser) {
  const auto remaining = parser.content_length_remaining();
  return !expectsContinue(parser.get()) && remaining && *remaining <= kMaxDrainedBodyBytes;
}

// Writes an answer whose body is still arriving: its first part, then each
// part as it comes. The caller learns the length when the peer announced it,
// else the body goes chunked (or, to an HTTP/1.0 caller, ends with the
// connection). False when the body could not be relayed whole: the caller
// must then see the connection end, so that a cut answer never passes for a
// whole one.
asio::awaitable<bool> relayArriving(Connection& connection, Response& response, BodySource& rest,
                                    bool& keepAlive) {
  response.erase(bhttp::field::content_length);
  response.erase(bhttp::field::transfer_encoding);
  const std::optional<std::uint64_t> remaining = rest.remaining();
  const bool chunked = !remaining && response.version() >= 11;
  if (remaining) {
    response.content_length(response.body().size() + *remaining);
  } else if (chunked) {
    response.set(bhttp::field::transfer_encoding, "chunked");
  } else {
    keepAlive = false;
  }
  response.keep_alive(keepAlive);
  const std::string head = answerHead(response);

  static constexpr std::string_view kLineEnd = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  std::string_view part = response.body();
  for (bool first = true;; first = false) {
    if (first || !part.empty()) {
      // The head goes with the first part, in one write when it fits.
      const bool framed = chunked && !part.empty();
      char sizeLine[24];
      const int sizeLength = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", part.size());
      const std::array<asio::const_buffer, 4> chunk{
          asio::buffer(head.data(), first ? head.size() : 0),
          asio::buffer(sizeLine, framed ? static_cast<std::size_t>(sizeLength) : 0),
          asio::buffer(part), asio::buffer(kLineEnd.data(), framed ? kLineEnd.size() : 0)};
      boost::system::error_code ec;
      const std::size_t sent = writeAtOnce(connection.socket, chunk, ec);
      if (!ec && sent < asio::buffer_size(chunk)) {
        ec = co_await writeRest(connection.socket, chunk, sent);
      }
      if (ec) co_return false;
    }
    if (first) {
      // The rest may go from socket to socket unread, framing and all.
      if (const auto moved = co_await rest.moveTo(connection.socket, chunked)) {
        co_return moved->end == BodySource::Moved::End::whole;
      }
    }
    auto next = co_await rest.next();
    if (!next) co_return false;
    if (next->empty()) break;
    part = *next;
  }
  if (chunked) {
    auto [ec, n] = co_await asio::async_write(connection.socket, asio::buffer(kLastChunk), kAwait);
    (void)n;
    if (ec) co_return false;
  }
  co_return true;
}

// Reads one request from the connection, answers it and tells whether the
// connection goes on. Everything that lives only for one request lives in
// this frame, not in the connection's.
asio::awaitable<bool> exchange(Connection& connection, const Router& router,
                               const ServerOptions& options) {
  Parser parser;
  parser.header_limit(options.maxHeaderBytes);
  parser.body_limit(options.maxBodyBytes);

  const auto headEc =
      co_await readMessage(connection.socket, connection.buffer, parser, ReadStage::head);
  if (headEc) {
    if (const auto status = refusalFor(headEc)) co_await refuse(connection, *status);
    co_return false;
  }
  connection.tracked.enter(ConnectionPhase::busy);
  const Message& header = parser.get();
  if (header.version() / 10 != 1) {
    co_await refuse(connection, bhttp::status::http_version_not_supported);
    co_return false;
  }
  std::optional<std::string> path = decodeTargetPath(header.method_string(), header.target());
  if (!path || (header.version() >= 11 && header.find(bhttp::field::host) == header.end()) ||
      !hasOneHostAtMost(header) || !hasSoundFraming(header)) {
    co_await refuse(connection, bhttp::status::bad_request);
    co_return false;
  }

  const Handler* handler = router.find(header.method_string(), *path);
  if (handler != nullptr && cameWithHead(parser, connection.buffer, options)) {
    // Taken now: the bytes are here already, and the handler need not wait on
    // coroutines of its own to read them.
    MessageReading reading(connection.buffer, parser, ReadStage::message);
    if (reading.parseBuffered() && reading.error()) {
      if (const auto status = refusalFor(reading.error())) co_await refuse(connection, *status);
      co_return false;
    }
  }
  BodyState body;
  if (!parser.is_done()) body.stage = BodyState::Stage::unread;
  // Declared in this order so that the request goes first and the watch
  // before the signal it emits.
  asio::cancellation_signal leave;
  CallerWatch watch(connection.socket, connection.buffer, leave);
  BodyReader readBody;
  if (body.stage == BodyState::Stage::unread) {
    readBody = [&]() { return receiveBody(connection, parser, watch, handler != nullptr, body); };
  }
  Request request(parser.get(), std::move(*path), leave.slot(), std::move(readBody));
  request.setCaller(connection.socket);
  const unsigned version = header.version();
  bool keepAlive = header.keep_alive();
  const bool head = request.method() == "HEAD";

  std::optional<Answer> answer;
  try {
    if (handler != nullptr) {
      watch.start();
      answer = co_await (*handler)(request);
      // A body still arriving is relayed while the watch goes on: a caller
      // that leaves ends it.
      if (answer->rest == nullptr) watch.stop();
    } else {
      answer = router.answer(request);
    }
  } catch (const std::exception& e) {
    reportLine("http: fault while serving " + peerText(connection.socket) + " " +
               std::string(request.method()) + " " + request.path() + ": " + e.what());
    co_return false;
  } catch (...) {
    reportLine("http: fault while serving " + peerText(connection.socket) + " " +
               std::string(request.method()) + " " + request.path() + ": unknown exception");
    co_return false;
  }
  if (body.stage == BodyState::Stage::failed) {
    if (body.refusal) co_await refuse(connection, *body.refusal);
    co_return false;
  }
  if (!answer) co_return false;
  Response* const response = &answer->response;
  // A server that stops tells the caller to go elsewhere for the next one.
  if (connection.tracker.draining()) keepAlive = false;

  // A body nobody asked for is not buffered: a small one is read and dropped
  // after the answer, otherwise the connection ends with the answer.
  const bool drainBody = body.stage == BodyState::Stage::unread && keepAlive && drainable(parser);
  if (body.stage == BodyState::Stage::unread && !drainBody) keepAlive = false;

  response->version(version);
  if (answer->rest != nullptr) {
    // No route streams an answer to HEAD; should one, the connection ends.
    const bool relayed =
        !head && co_await relayArriving(connection, *response, *answer->rest, keepAlive);
    watch.stop();
    if (!relayed) {
      // Where the end of the connection is the end of the body (an HTTP/1.0
      // caller), with a reset: an orderly end would pass the cut answer for
      // a whole one. Otherwise the framing left unfinished says it is cut.
      boost::system::error_code ignored;
      if (!head && !response->has_content_length() && !response->chunked()) {
        connection.socket.set_option(asio::socket_base::linger(true, 0), ignored);
      }
      connection.socket.close(ignored);
      co_return false;
    }
  } else {
    const std::size_t size = response->body().size();
    if (head) response->body().clear();
    std::optional<std::string> wireHead = wholeAnswerHead(*response, size, keepAlive);
    if (!wireHead) {
      // An answer that frames itself: as its message prepares it.
      response->keep_alive(keepAlive);
      if (head) {
        response->content_length(size);
      } else {
        response->prepare_payload();
      }
      if (response->need_eof()) keepAlive = false;
      wireHead = answerHead(*response);
    }
    const std::array<asio::const_buffer, 2> whole{asio::buffer(*wireHead),
                                                  asio::buffer(response->body())};
    boost::system::error_code ec;
    const std::size_t sent = writeAtOnce(connection.socket, whole, ec);
    if (!ec && sent < asio::buffer_size(whole)) {
      ec = co_await writeRest(connection.socket, whole, sent);
    }
    if (ec) co_return false;
  }
  if (!keepAlive) {
    co_await closeGracefully(connection);
    co_return false;
  }
  if (drainBody) {
    // Timed as what a caller sends before a close is: a body that never
    // comes would otherwise hold the connection with no limit.
    connection.tracked.enter(ConnectionPhase::closing);
    const auto drainEc =
        co_await readMessage(connection.socket, connection.buffer, parser, ReadStage::message);
    if (drainEc) co_return false;
  }
  co_return true;
}

asio::awaitable<void> serveConnection(tcp::socket socket, ConnectionTracker& tracker,
                                      const Router& router, const ServerOptions& options) {
  Connection connection(std::move(socket), tracker);
  // The caller watch reads without waiting; the asynchronous operations do
  // not mind.
  boost::system::error_code nonBlockingEc;
  connection.socket.non_blocking(true, nonBlockingEc);
  if (nonBlockingEc) co_return;
  reportBytesLeftOnRead(connection.socket);
  for (bool first = true;; first = false) {
    // An answer that went out before the drain began said keep-alive; the
    // connection ends before the next request all the same, unless that
    // request is here already (pipelined, or sent right after the answer and
    // read with it): that one is answered, with "close", as the caller may
    // not be able to send it again (a POST).
    if (!first && tracker.draining() && connection.buffer.size() == 0) {
      co_await closeGracefully(connection);
      break;
    }
    if (connection.buffer.size() == 0) {
      // A new connection's first head is timed from the accept.
      if (!first) connection.tracked.enter(ConnectionPhase::idle);
      // Idle: hold only a small buffer while waiting for the next request.
      // A read, unlike a readiness wait, is queued without re-arming the
      // descriptor in epoll; after a short read it waits for the poller
      // without trying first: one system call less per request each.
      connection.buffer.shrink_to_fit();
      auto [ec, n] =
          co_await asyncReadSome(connection.socket, connection.buffer.prepare(kIdleReadBytes),
                                 FirstAttempt::skipIfDrained, kAwait);
      if (ec) break;
      connection.buffer.commit(n);
      if (!first) connection.tracked.enter(ConnectionPhase::head);
      // A larger head follows in reads of a typical head's size.
      if (n == kIdleReadBytes) connection.buffer.reserve(kFirstReadBytes);
    } else if (!first) {
      // A pipelined head: its time runs from now.
      connection.tracked.enter(ConnectionPhase::head);
    }
    if (!co_await exchange(connection, router, options)) break;
    // A large head or a burst of pipelined requests may have grown the
    // buffer; do not keep that for the connection's life.
    if (connection.buffer.capacity() > kMaxKeptBufferBytes) connection.buffer.shrink_to_fit();
  }
  boost::system::error_code ignored;
  connection.socket.close(ignored);
}

// Ends the connections of one loop that outstay their time limits.
asio::awaitable<void> sweepConnections(ConnectionTracker& tracker) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kSweepInterval);
    auto [ec] = co_await timer.async_wait(kAwait);
    if (ec) co_return;
    tracker.sweep(coarseSteadyNow());
  }
}

bool isPermanentAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::invalid_argument || ec == asio::error::not_socket ||
         ec == asio::error::operation_not_supported;
}

}  // namespace

class Server::Impl {
 public:
  Impl(const Router& router, ServerOptions options)
      : router_(router),
        options_(options),
        loops_(makeLoops(threadCount())),
        acceptor_(*loops_.front()) {
    for (const auto& loop : loops_) {
      keepRunning_.push_back(asio::make_work_guard(*loop));
      trackers_.push_back(std::make_unique<ConnectionTracker>(
          ConnectionLimits{options_.readHeaderTimeout, options_.idleTimeout}));
    }
  }

  ~Impl() {
    stop();
    joinThreads();
  }

  // One loop per CPU the process may run on: under taskset, a cpuset or a container's CPU
  // list that is fewer than the machine has, and more loops than CPUs only add switches.
  std::size_t threadCount() const {
    if (options_.threads > 0) return options_.threads;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
      return static_cast<std::size_t>(CPU_COUNT(&allowed));
    return std::max(1u, std::thread::hardware_concurrency());
  }

  std::expected<void, std::string> open(const ListenEndpoint& listen) {
    boost::system::error_code ec;
    tcp::endpoint endpoint = listen.endpoint;
    acceptor_.open(endpoint.protocol(), ec);
    if (ec && listen.allAddresses) {
      // No IPv6 on this host: all IPv4 addresses then.
      endpoint = tcp::endpoint(asio::ip::address_v4::any(), endpoint.port());
      acceptor_.open(endpoint.protocol(), ec);
    }
    if (ec) return std::unexpected("listen tcp " + listen.display + ": socket: " + errorText(ec));
    if (listen.allAddresses && endpoint.address().is_v6()) {
      acceptor_.set_option(asio::ip::v6_only(false), ec);
    }
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor_.bind(endpoint, ec);
    if (ec) return std::unexpected("listen tcp " + listen.display + ": bind: " + errorText(ec));
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected("listen tcp " + listen.display + ": listen: " + errorText(ec));
    // The accept loop takes waiting connections without waiting.
    acceptor_.non_blocking(true, ec);
    if (ec) return std::unexpected("listen tcp " + listen.display + ": " + errorText(ec));
    port_ = acceptor_.local_endpoint(ec).port();
    // A loop's poller (epoll, eventfd, timerfd) is made with the loop's
    // first socket. Made here, while descriptors are plentiful: made later,
    // for a loop's first connection just after another one took the last
    // descriptor, it would throw out of the accept loop and stop the server.
    for (const auto& loop : loops_) {
      try {
        const tcp::socket first(*loop);
      } catch (const boost::system::system_error& e) {
        return std::unexpected("listen tcp " + listen.display + ": event loop: " + e.what());
      }
    }
    return {};
  }

  void run() {
    asio::co_spawn(*loops_.front(), acceptLoop(), [this](std::exception_ptr error) {
      if (error) fail("accept loop ended by an exception");
    });
    // Also without limits: a drain bounds how long a closing connection lingers.
    for (std::size_t i = 0; i < loops_.size(); ++i) {
      asio::co_spawn(*loops_[i], sweepConnections(*trackers_[i]), asio::detached);
    }
    for (const auto& loop : loops_) {
      threads_.emplace_back([this, &loop = *loop] { runThread(loop); });
    }
  }

  std::uint16_t port() const { return port_; }

  std::string wait() {
    joinThreads();
    std::lock_guard lock(mutex_);
    return failure_;
  }

  void stop() {
    for (const auto& loop : loops_) loop->stop();
  }

  void drain(std::chrono::milliseconds grace) {
    if (drainRequested_.exchange(true)) return;
    asio::post(*loops_.front(), [this, grace] {
      // On the accept loop's thread: once the listener is closed here, no
      // connection is taken any more, and every one taken is counted.
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      draining_ = true;
      for (std::size_t i = 0; i < loops_.size(); ++i) {
        asio::post(*loops_[i], [this, i] { trackers_[i]->beginDrain(); });
      }
      if (open_ == 0) finishDrain();
      asio::co_spawn(*loops_.front(), cutAfter(grace), asio::detached);
    });
  }

  std::size_t requestsCut() const { return cut_; }

 private:
  // One event loop per thread: a connection lives on one loop, so its
  // handlers never run concurrently and need no strand. The hint of one
  // thread lets a loop queue what its own thread posts without its lock
  // (other threads, such as libcurl's, still post under the lock).
  static std::vector<std::unique_ptr<asio::io_context>> makeLoops(std::size_t count) {
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (std::size_t i = 0; i < count; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
    return loops;
  }

  void runThread(asio::io_context& loop) {
    for (;;) {
      try {
        loop.run();
        return;
      } catch (const std::exception& e) {
        reportLine(std::string("http: fault in the event loop: ") + e.what());
      } catch (...) {
        reportLine("http: fault in the event loop");
      }
    }
  }

  void joinThreads() {
    std::lock_guard lock(joinMutex_);
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  void fail(std::string text) {
    {
      std::lock_guard lock(mutex_);
      if (failure_.empty()) failure_ = std::move(text);
    }
    stop();
  }

  void finishDrain() {
    if (!drainEnded_.exchange(true)) stop();
  }

  // When the grace period is over, each loop ends what it still serves.
  asio::awaitable<void> cutAfter(std::chrono::milliseconds grace) {
    asio::steady_timer timer(co_await asio::this_coro::executor, grace);
    auto [ec] = co_await timer.async_wait(kAwait);
    if (ec) co_return;
    loopsToCut_ = loops_.size();
    for (std::size_t i = 0; i < loops_.size(); ++i) {
      asio::post(*loops_[i], [this, i] {
        cut_ += trackers_[i]->cutAll();
        if (--loopsToCut_ == 0) finishDrain();
      });
    }
  }

  void connectionEnded() {
    if (open_.fetch_sub(1) == 1 && draining_) finishDrain();
  }

  // The loop that takes the next connection: each in turn.
  std::size_t nextLoop() {
    const std::size_t loop = nextLoop_;
    nextLoop_ = (nextLoop_ + 1) % loops_.size();
    return loop;
  }

  void serve(tcp::socket socket, std::size_t loop) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto executor = socket.get_executor();
    ++open_;
    asio::co_spawn(executor,
                   serveConnection(std::move(socket), *trackers_[loop], router_, options_),
                   [this](std::exception_ptr error) {
                     connectionEnded();
                     if (!error) return;
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       reportLine(std::string("http: connection ended by a fault: ") + e.what());
                     } catch (...) {
                       reportLine("http: connection ended by a fault");
                     }
                   });
  }

  asio::awaitable<void> acceptLoop() {
    auto backoff = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstAcceptBackoff);
    asio::steady_timer pause(*loops_.front());
    for (;;) {
      const std::size_t loop = nextLoop();
      auto [ec, socket] = co_await acceptor_.async_accept(*loops_[loop], kAwait);
      // An accept that completed just before the drain closed the listener
      // resumes after it: that connection goes as those still in the
      // listener's backlog go, uncounted by a drain that may have ended.
      if (draining_) co_return;
      if (!ec) {
        backoff = kFirstAcceptBackoff;
        serve(std::move(socket), loop);
        // Take the connections already waiting as well. One accept per trip
        // through a busy loop's queue left the last of 512 callers opening
        // at once waiting 1.6 s for their first answer.
        for (int taken = 0; taken < kAcceptBurst; ++taken) {
          boost::system::error_code more;
          const std::size_t next = nextLoop();
          tcp::socket waiting = acceptor_.accept(*loops_[next], more);
          if (more) break;  // none left, or an error the next wait reports
          serve(std::move(waiting), next);
        }
        continue;
      }
      if (isPermanentAcceptError(ec)) {
        fail("accept tcp " + std::to_string(port_) + ": " + errorText(ec));
        co_return;
      }
      // Out of descriptors or memory, or a connection aborted before it was
      // taken: the listener itself is fine, so try again shortly.
      reportLine("http: accept error: " + errorText(ec) + "; retrying in " +
                 std::to_string(backoff.count()) + "ms");
      pause.expires_after(backoff);
      co_await pause.async_wait(kAwait);
      backoff = std::min(backoff * 2,
                         std::chrono::duration_cast<std::chrono::milliseconds>(kMaxAcceptBackoff));
    }
  }

  const Router& router_;
  ServerOptions options_;
  // One per loop. Declared before the loops: connections still open when the
  // server goes leave their tracker as the loops destroy them.
  std::vector<std::unique_ptr<ConnectionTracker>> trackers_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning_;
  tcp::acceptor acceptor_;
  std::size_t nextLoop_ = 0;  // only the accept loop touches it
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  std::mutex joinMutex_;
  std::mutex mutex_;
  std::string failure_;
  std::atomic<std::size_t> open_ = 0;  // connections taken and not yet ended
  std::atomic<bool> drainRequested_ = false;
  std::atomic<bool> draining_ = false;  // the listener is closed
  std::atomic<bool> drainEnded_ = false;
  std::atomic<std::size_t> loopsToCut_ = 0;
  std::atomic<std::size_t> cut_ = 0;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

std::expected<std::unique_ptr<Server>, std::string> Server::start(const std::string& listenAddress,
                                                                  const Router& router,
                                                                  ServerOptions options) {
  const auto listen = resolveListenAddress(listenAddress);
  if (!listen) return std::unexpected(listen.error());
  auto impl = std::make_unique<Impl>(router, options);
  if (auto opened = impl->open(*listen); !opened) return std::unexpected(opened.error());
  impl->run();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->port(); }

std::string Server::wait() { return impl_->wait(); }

void Server::stop() { impl_->stop(); }

void Server::drain(std::chrono::milliseconds grace) { impl_->drain(grace); }

std::size_t Server::requestsCut() const { return impl_->requestsCut(); }

std::string serve(const std::string& listenAddress, const Router& router, ServerOptions options) {
  auto server = Server::start(listenAddress, router, options);
  if (!server) return server.error();
  std::string failure = (*server)->wait();
  return failure.empty() ? "server stopped" : failure;
}

}  // namespace vantrel::http
