#include "http/client/pooled_client.hpp"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "http/client/answer_stream.hpp"
#include "http/client/connection_pool.hpp"
#include "http/client/content_decoding.hpp"
#include "http/client/exchange_guard.hpp"
#include "http/client/held_body.hpp"
#include "http/client/hop.hpp"
#include "http/client/splice_bytes.hpp"
#include "http/wire/bounded_string_body.hpp"
#include "http/wire/read_message.hpp"
#include "http/wire/text.hpp"
#include "http/wire/write_at_once.hpp"

namespace vantrel::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::uint32_t kMaxAnswerHead = 1 << 20;
constexpr std::uint64_t kBodyReadSize = 64 << 10;  // what Beast reads at most at once
// A body with at least this much still to come after the head is held in a
// pipe rather than read: below it, the copies saved cost less than the pipe's
// system calls.
constexpr std::size_t kMinHeldBytes = 64 << 10;

void setKeepAlive(tcp::socket& socket, std::chrono::seconds period) {
  if (period.count() <= 0) return;
  const int on = 1;
  const int seconds = static_cast<int>(period.count());
  const int fd = socket.native_handle();
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

}  // namespace

class PooledClient::Impl {
 public:
  Impl(std::string_view origin, ClientOptions options, Client& follower);

  asio::awaitable<Exchange> send(OutgoingRequest request, asio::cancellation_slot cancellation);

 private:
  using Parser = AnswerParser;
  struct ReadResult {
    error_code error;
    bool gotSome = false;   // some of the answer arrived before the error
    bool bodyRead = false;  // the body was read past the parser, whole
    // Read whole: the part of the body after `message.body()`, in a pipe.
    std::unique_ptr<BodySource> held;
  };

  // One request on one connection. Not complete: `retry` tells whether a
  // new connection may be tried, `cause` what went wrong.
  struct Attempt {
    bool complete = false;
    bool retry = false;
    std::string cause;
    // Complete: the answer. Else what arrived of it, if its head did.
    beast::http::response<BoundedStringBody> message;
    bool headArrived = false;
    // Complete: the rest of a body that outgrew what an exchange holds, or
    // (`restHeld`) the rest of a whole body held in a pipe.
    std::unique_ptr<BodySource> rest;
    bool restHeld = false;
  };

  // Settles a complete attempt: its connection goes back to the pool, or
  // with the parser to the rest of a body that is still arriving.
  void settle(Attempt& attempt, const OutgoingRequest& request,
              std::unique_ptr<Connection> connection, std::unique_ptr<Parser> parser,
              ReadResult& read, const std::shared_ptr<ExchangeState>& state,
              asio::cancellation_slot cancellation);
  // The exchange a complete answer makes, or the request a redirect asks for.
  std::variant<Exchange, OutgoingRequest> finish(Attempt& done, const OutgoingRequest& request,
                                                 SlotGuard& slotGuard) const;
  asio::awaitable<std::expected<void, std::string>> dial(
      Connection& connection, const std::shared_ptr<ExchangeState>& state);
  // Takes a body that came whole with the head, as a small answer's does,
  // without a coroutine of its own; false when it is still to be read.
  bool takeBufferedBody(Connection& connection, Parser& parser, ReadResult& result) const;
  // Reads the body after the head, where it did not come whole with it.
  asio::awaitable<void> readBody(Connection& connection, Parser& parser, ReadResult& result);
  // The largest body read whole into the answer's string.
  std::uint64_t inPlaceBound() const {
    return options_.streamAfterBytes == 0
               ? BoundedStringBody::kMaxReserve
               : std::min<std::uint64_t>(options_.streamAfterBytes, BoundedStringBody::kMaxReserve);
  }
  // Reads the `size` bytes of a body past the `buffered` ones into a pipe; false
  // when there is none to take them all, and then they are read as before.
  static asio::awaitable<bool> holdInPipe(Connection& connection, std::string& body,
                                          std::size_t size, ReadResult& result);
  // For a chunked body in a chunk whose data has a long stretch still to
  // come, and a body within `bound`: takes that stretch into a pipe, past the
  // parser. Null when the body is read as before.
  static asio::awaitable<std::unique_ptr<SplicePipe>> holdChunkInPipe(Connection& connection,
                                                                      Parser& parser,
                                                                      std::uint64_t bound,
                                                                      ReadResult& result);
  // The path and query of `url` when it belongs to this origin.
  std::optional<std::string_view> resourceOf(std::string_view url) const;
  std::expected<std::string, std::string> requestHead(const OutgoingRequest& request,
                                                      std::string_view path) const;

  const ClientOptions options_;
  Client& follower_;
  Origin origin_;
  std::string originText_;   // as given
  std::string hostHeader_;   // as the URL writes host and port
  std::string dialHost_;     // for the resolver: no brackets around an IPv6 address
  std::string dialService_;  // the port as text
  std::optional<asio::ip::address> address_;  // when the host is an IP address
  std::string originError_;  // set when `origin` is not one: all goes to the follower
  ConnectionPool pool_;
};

PooledClient::Impl::Impl(std::string_view origin, ClientOptions options, Client& follower)
    : options_(options),
      follower_(follower),
      pool_(options.maxIdleConnections, options.idleLifetime) {
  auto target = parseTarget(origin);
  if (!target) {
    originError_ = target.error();
    return;
  }
  if (target->origin.scheme != "http" || !target->url.encoded_path().empty() ||
      target->url.has_query() || target->url.has_userinfo()) {
    originError_ = "not a plain-HTTP origin";
    return;
  }
  origin_ = target->origin;
  originText_ = origin;
  hostHeader_ = target->url.encoded_host_and_port();
  dialHost_ = target->url.host_type() == boost::urls::host_type::ipv6
                  ? target->url.host_ipv6_address().to_string()
                  : std::string(target->url.host());
  dialService_ = std::to_string(origin_.port);
  error_code ec;
  const auto address = asio::ip::make_address(dialHost_, ec);
  if (!ec) address_ = address;
}

namespace {

// Whether every byte is visible ASCII and none is '#'. Without a branch per
// byte, so that the compiler checks many bytes at once: every request's URL
// passes through here.
bool isVisibleWithoutFragment(std::string_view text) {
  unsigned char outside = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    outside |= static_cast<unsigned char>(static_cast<unsigned char>(c - 0x21) > 0x7e - 0x21) |
               static_cast<unsigned char>(c == '#');
  }
  return outside == 0;
}

}  // namespace

std::optional<std::string_view> PooledClient::Impl::resourceOf(std::string_view url) const {
  // The URLs of this origin as the Prometheus client writes them need no
  // parsing: the origin text, then the path and query, in visible ASCII so
  // that nothing in them can end the request line.
  if (url.starts_with(originText_) && url.size() > originText_.size() &&
      url[originText_.size()] == '/') {
    const std::string_view resource = url.substr(originText_.size());
    if (isVisibleWithoutFragment(resource)) return resource;
    // A fragment ('#') is not sent: such a URL is parsed below.
    static constexpr auto kVisible = [] {
      std::array<bool, 256> visible{};
      for (int c = 0x21; c < 0x7f; ++c) visible[c] = c != '#';
      return visible;
    }();
    const auto outside = std::ranges::find_if_not(
        resource, [](char c) { return kVisible[static_cast<unsigned char>(c)]; });
    if (*outside != '#') return std::nullopt;
  }
  const auto target = parseTarget(url);
  if (!target || target->origin != origin_) return std::nullopt;
  // Path and query end the URL but for its fragment.
  const std::string_view sent = url.substr(0, url.find('#'));
  const std::size_t length = target->url.encoded_target().size();
  if (length == 0 || sent[sent.size() - length] != '/') return std::nullopt;
  return sent.substr(sent.size() - length);
}

std::expected<std::string, std::string> PooledClient::Impl::requestHead(
    const OutgoingRequest& request, std::string_view path) const {
  std::string head;
  head.reserve(request.method.size() + path.size() + hostHeader_.size() + 80);
  head += request.method;
  head += ' ';
  head += path.empty() || path.front() != '/' ? "/" : "";
  head += path;
  head += " HTTP/1.1\r\nHost: ";
  head += hostHeader_;
  head += "\r\nUser-Agent: ";
  head += userAgent();
  head += "\r\n";
  for (const auto& [name, value] : request.headers) {
    if (!isHeaderName(name)) return std::unexpected("invalid header field name \"" + name + "\"");
    if (!isHeaderValue(value)) {
      return std::unexpected("invalid header field value for \"" + name + "\"");
    }
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (request.method == "POST") {
    if (!request.formBody.empty()) head += "Content-Type: application/x-www-form-urlencoded\r\n";
    head += "Content-Length: ";
    head += std::to_string(request.formBody.size());
    head += "\r\n";
  }
  head += "\r\n";
  // The body goes with the head, in the same write.
  if (request.method == "POST") head += request.formBody;
  return head;
}

asio::awaitable<std::expected<void, std::string>> PooledClient::Impl::dial(
    Connection& connection, const std::shared_ptr<ExchangeState>& state) {
  const auto executor = co_await asio::this_coro::executor;
  const std::string where = "connect to " + hostHeader_;
  asio::steady_timer timer(executor);
  state->dialing = true;
  state->timedOut = false;
  if (options_.connectTimeout.count() > 0) {
    timer.expires_after(options_.connectTimeout);
    timer.async_wait([state](error_code ec) {
      if (ec || !state->dialing) return;
      state->timedOut = true;
      state->abort();
    });
  }
  const auto timeoutText = [&] {
    return where + ": timed out after " + std::to_string(options_.connectTimeout.count()) + " ms";
  };

  std::vector<tcp::endpoint> endpoints;
  if (address_) {
    endpoints.emplace_back(*address_, origin_.port);
  } else {
    tcp::resolver resolver(executor);
    state->resolver = &resolver;
    auto [ec, results] = co_await resolver.async_resolve(dialHost_, dialService_, kAwait);
    state->resolver = nullptr;
    if (state->timedOut) co_return std::unexpected(timeoutText());
    if (ec) co_return std::unexpected("lookup " + dialHost_ + ": " + ec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  const SocketInUse inUse(*state, connection.socket);
  // The condition stops a timed-out or canceled dial from going on to the
  // next address, for which the range connect would open a new socket. It
  // is a named object holding a plain pointer: written as a temporary that
  // owned the state inside the co_await expression, GCC 12's build lost a
  // reference to the state (a use-after-free under load).
  const ExchangeState* const watched = state.get();
  const auto stillWanted = [watched](const error_code&, const tcp::endpoint&) {
    return !watched->timedOut && !watched->canceled;
  };
  auto [ec, endpoint] =
      co_await asio::async_connect(connection.socket, endpoints, stillWanted, kAwait);
  state->dialing = false;
  timer.cancel();
  if (state->timedOut) co_return std::unexpected(timeoutText());
  if (ec) co_return std::unexpected(where + ": " + ec.message());
  error_code ignored;
  connection.socket.set_option(tcp::no_delay(true), ignored);
  setKeepAlive(connection.socket, options_.tcpKeepAlive);
  reportBytesLeftOnRead(connection.socket);
  co_return std::expected<void, std::string>{};
}

bool PooledClient::Impl::takeBufferedBody(Connection& connection, Parser& parser,
                                          ReadResult& result) const {
  if (parser.is_done()) return true;
  const auto length = parser.content_length();
  if (!length || *length > inPlaceBound() || connection.buffer.size() < *length) return false;
  // Straight into the answer's string rather than through the parser: one
  // copy of every byte less. Bytes past the body stay in the buffer.
  const auto size = static_cast<std::size_t>(*length);
  parser.get().body().assign(static_cast<const char*>(connection.buffer.data().data()), size);
  connection.buffer.consume(size);
  result.bodyRead = true;
  return true;
}

asio::awaitable<void> PooledClient::Impl::readBody(Connection& connection, Parser& parser,
                                                   ReadResult& result) {
  std::unique_ptr<SplicePipe> pipe;  // chunk data held past the parser
  if (!parser.is_done()) {
    const auto length = parser.content_length();
    if (length && *length <= inPlaceBound()) {
      // Read straight into the answer's string rather than through the
      // connection's buffer and the parser: one copy of every byte less.
      // The parser stays after the head; bytes past the body stay unread.
      std::string& body = parser.get().body();
      const std::size_t size = static_cast<std::size_t>(*length);
      const std::size_t buffered = std::min(connection.buffer.size(), size);
      // An encoded body is decoded here, so it must be read.
      if (size - buffered >= kMinHeldBytes &&
          parser.get().find(beast::http::field::content_encoding) == parser.get().end() &&
          co_await holdInPipe(connection, body, size, result)) {
        co_return;
      }
      // Sized without being zeroed: every byte is written below before it is
      // read, and a short read cuts the string to what arrived. The size is
      // the captured one: GCC 12 hands the operation the grown capacity.
      body.reserve(size);
      body.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
      asio::buffer_copy(asio::buffer(body.data(), buffered), connection.buffer.data());
      connection.buffer.consume(buffered);
      for (std::size_t got = buffered; got < size;) {
        const auto [ec, n] =
            co_await asyncReadSome(connection.socket, asio::buffer(body.data() + got, size - got),
                                   FirstAttempt::always, kAwait);
        got += n;
        if (ec) {
          body.resize(got);  // what arrived, as a failed exchange reports it
          result.error = ec == asio::error::eof ? beast::http::error::partial_message : ec;
          co_return;
        }
      }
      result.bodyRead = true;
      co_return;
    }
    if (!length && parser.chunked() &&
        parser.get().find(beast::http::field::content_encoding) == parser.get().end()) {
      pipe = co_await holdChunkInPipe(connection, parser, inPlaceBound(), result);
      if (result.error) co_return;
    }
  }
  // A read takes as much as the buffer has room for, at least 512 bytes: room
  // for the body (or a good part of it) saves many small reads.
  if (!parser.is_done()) {
    const auto length = parser.content_length_remaining();
    connection.buffer.reserve(
        std::min<std::uint64_t>(length.value_or(kBodyReadSize), kBodyReadSize));
  }
  result.error = co_await readMessage(connection.socket, connection.buffer, parser,
                                      ReadStage::message, kBodyReadSize, options_.streamAfterBytes);
  if (pipe != nullptr) {
    // Nothing came after the held bytes: the body ends with them. Else they
    // were read back (a body that then goes on past its first part, too).
    if (parser.held() > 0 && !result.error && parser.is_done()) {
      result.held = std::make_unique<HeldBody>(std::move(pipe), parser.held());
      parser.forgetHeld();
    } else if (parser.readBackHeld()) {
      keepSplicePipe(std::move(pipe));
    }
  }
}

asio::awaitable<std::unique_ptr<SplicePipe>> PooledClient::Impl::holdChunkInPipe(
    Connection& connection, Parser& parser, std::uint64_t bound, ReadResult& result) {
  // The parser takes what came with the head: a chunk's size line and the
  // start of its data, perhaps more.
  while (connection.buffer.size() > 0 && !parser.is_done()) {
    error_code ec;
    const std::size_t used = putBytes(parser, connection.buffer.data(), ec);
    connection.buffer.consume(used);
    if (ec == beast::http::error::need_more || used == 0) break;
    if (ec) {
      result.error = ec;
      co_return nullptr;
    }
  }
  const std::uint64_t left = parser.chunkDataLeft();
  if (parser.is_done() || !parser.chunkBegun() || left < kMinHeldBytes ||
      connection.buffer.size() != 0 || parser.get().body().size() + left > bound) {
    co_return nullptr;
  }
  auto pipe = takeSplicePipe();
  if (!pipe->open() || pipe->capacity() < left) {
    keepSplicePipe(std::move(pipe));
    co_return nullptr;
  }
  const FillOutcome fill = co_await fillPipe(*pipe, connection.socket, left);
  if (fill.error || fill.pipeFull) {
    // What the pipe took is the chunk's data: it goes through the parser, as
    // if read, and the body goes on as before.
    std::string taken;
    if (!readPipeInto(*pipe, taken, static_cast<std::size_t>(fill.filled))) {
      result.error = beast::http::error::partial_message;
      co_return nullptr;
    }
    keepSplicePipe(std::move(pipe));
    for (std::size_t at = 0; at < taken.size();) {
      error_code ec;
      const std::size_t used =
          putBytes(parser, asio::buffer(taken.data() + at, taken.size() - at), ec);
      at += used;
      if ((ec && ec != beast::http::error::need_more) || used == 0) {
        result.error = ec ? ec : beast::http::error::bad_chunk;
        co_return nullptr;
      }
    }
    if (fill.error) {
      result.error =
          fill.error == asio::error::eof ? beast::http::error::partial_message : fill.error;
    }
    co_return nullptr;
  }
  // The parser is told of the held bytes by placeholders, which it drops.
  parser.holdNext(*pipe, left);
  static constexpr std::array<char, 64 << 10> kPlaceholders{};
  for (std::uint64_t put = 0; put < left;) {
    error_code ec;
    const std::size_t used = putBytes(
        parser,
        asio::buffer(kPlaceholders.data(), static_cast<std::size_t>(std::min<std::uint64_t>(
                                               left - put, kPlaceholders.size()))),
        ec);
    put += used;
    if ((ec && ec != beast::http::error::need_more) || used == 0) {
      parser.forgetHeld();
      result.error = ec ? ec : beast::http::error::bad_chunk;
      co_return nullptr;
    }
  }
  co_return pipe;
}

asio::awaitable<bool> PooledClient::Impl::holdInPipe(Connection& connection, std::string& body,
                                                     std::size_t size, ReadResult& result) {
  const std::size_t buffered = std::min(connection.buffer.size(), size);
  const std::size_t rest = size - buffered;
  auto pipe = takeSplicePipe();
  if (!pipe->open() || pipe->capacity() < rest) {
    keepSplicePipe(std::move(pipe));
    co_return false;
  }
  // Copied straight from the buffer: resizing first would zero it all.
  body.assign(static_cast<const char*>(connection.buffer.data().data()), buffered);
  connection.buffer.consume(buffered);
  const FillOutcome fill = co_await fillPipe(*pipe, connection.socket, rest);
  if (!fill.error && !fill.pipeFull) {
    result.held = std::make_unique<HeldBody>(std::move(pipe), rest);
    result.bodyRead = true;
    co_return true;
  }
  // What is in the pipe joins the body, which goes on as if read here (a
  // failed exchange reports what arrived); the pipe, read empty, is kept.
  if (!readPipeInto(*pipe, body, static_cast<std::size_t>(fill.filled))) {
    result.error = beast::http::error::partial_message;
    co_return true;
  }
  keepSplicePipe(std::move(pipe));
  if (fill.error) {
    result.error =
        fill.error == asio::error::eof ? beast::http::error::partial_message : fill.error;
    co_return true;
  }
  // No slot left in the pipe: the rest is read into the body.
  const std::size_t got = body.size();
  body.resize(size);
  for (std::size_t at = got; at < size;) {
    const auto [ec, n] = co_await asyncReadSome(
        connection.socket, asio::buffer(body.data() + at, size - at), FirstAttempt::always, kAwait);
    at += n;
    if (ec) {
      body.resize(at);
      result.error = ec == asio::error::eof ? beast::http::error::partial_message : ec;
      co_return true;
    }
  }
  result.bodyRead = true;
  co_return true;
}

// One coroutine runs the whole exchange but for reading the answer: under
// load, every coroutine frame that an answer resumes has left the CPU's
// caches while hundreds of other exchanges ran, so each frame less in the
// chain is a cache miss less per request.
asio::awaitable<Exchange> PooledClient::Impl::send(OutgoingRequest request,
                                                   asio::cancellation_slot cancellation) {
  try {
    const auto resource = originError_.empty() && request.redirectsFollowed == 0
                              ? resourceOf(request.url)
                              : std::nullopt;
    if (!resource) co_return co_await follower_.send(std::move(request), cancellation);
    auto head = requestHead(request, *resource);
    if (!head) co_return failure(request.method, request.url, head.error());

    const auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<ExchangeState>();
    if (cancellation.is_connected()) {
      cancellation.assign([state, executor](asio::cancellation_type) {
        asio::dispatch(executor, [state] {
          state->canceled = true;
          state->abort();
        });
      });
    }
    SlotGuard slotGuard(cancellation);

    // A request that fails on a reused connection may go once more, on a new
    // connection.
    Attempt done;
    for (bool mayReuse = true; !state->canceled; mayReuse = false) {
      if (!mayReuse) done = Attempt{};  // clears what the first attempt left
      auto connection = mayReuse ? pool_.take(loopOf(executor), request.connectionGroup) : nullptr;
      const bool reused = connection != nullptr;
      if (!reused) {
        connection = std::make_unique<Connection>(executor);
        connection->group = request.connectionGroup;
        auto dialed = co_await dial(*connection, state);
        if (!dialed) {
          done.cause = std::move(dialed.error());
          break;
        }
      }

      const SocketInUse inUse(*state, connection->socket);
      error_code writeError;
      const std::size_t sent = writeAtOnce(connection->socket, asio::buffer(*head), writeError);
      // Sent in one go, the request left right after the look into the
      // socket, with no turn of the loop between.
      const bool sentAtOnce = sent == head->size();
      if (!writeError && sent < head->size()) {
        writeError = co_await writeRest(connection->socket, asio::buffer(*head), sent);
      }
      if (writeError) {
        done.retry = reused;
        done.cause = "sending the request: " + writeError.message();
        if (!done.retry) break;
        continue;
      }
      auto parser = std::make_unique<Parser>();
      ReadResult read;
      // Interim answers (1xx but 101) come before the real one.
      for (bool interim = false;; interim = true) {
        if (interim) parser = std::make_unique<Parser>();
        parser->body_limit(boost::none);  // past streamAfterBytes the rest is handed on, not held
        parser->header_limit(kMaxAnswerHead);
        parser->skip(request.method == "HEAD");
        // The first read may wait for the poller at once: a reused connection
        // was found empty (no end of stream, no reset, no stray byte) just
        // before the request went out, and the loop has not taken an event
        // from its poller since. Read here rather than by readMessage, whose
        // frame would be one more to resume.
        MessageReading reading(connection->buffer, *parser, ReadStage::head);
        for (auto first = interim                ? FirstAttempt::always
                          : reused && sentAtOnce ? FirstAttempt::never
                                                 : FirstAttempt::skipIfDrained;
             !reading.parseBuffered(); first = FirstAttempt::always) {
          const auto [ec, n] =
              co_await asyncReadSome(connection->socket, reading.room(), first, kAwait);
          if (reading.takeRead(ec, n)) break;
        }
        read.error = reading.error();
        read.gotSome = read.gotSome || parser->got_some();
        if (read.error) break;
        const unsigned status = parser->get().result_int();
        if (status < 100 || status >= 200 || status == 101) break;
      }
      if (!read.error && !takeBufferedBody(*connection, *parser, read)) {
        co_await readBody(*connection, *parser, read);
      }
      done.headArrived = parser->is_header_done();
      if (!read.error) {
        settle(done, request, std::move(connection), std::move(parser), read, state, cancellation);
        break;
      }
      done.message = parser->release();
      done.retry = reused && !read.gotSome;
      done.cause = "reading the answer: " + read.error.message();
      if (!done.retry) break;
    }

    if (!done.complete) {
      Exchange failed =
          failure(request.method, request.url, state->canceled ? "context canceled" : done.cause);
      if (done.headArrived) {
        failed.status = done.message.result_int();
        failed.body = std::move(done.message.body());
      }
      co_return failed;
    }
    auto outcome = finish(done, request, slotGuard);
    if (auto* next = std::get_if<OutgoingRequest>(&outcome)) {
      co_return co_await follower_.send(std::move(*next), cancellation);
    }
    co_return std::move(std::get<Exchange>(outcome));
  } catch (const std::exception& e) {
    co_return failure(request.method, request.url, e.what());
  }
}

void PooledClient::Impl::settle(Attempt& attempt, const OutgoingRequest& request,
                                std::unique_ptr<Connection> connection,
                                std::unique_ptr<Parser> parser, ReadResult& read,
                                const std::shared_ptr<ExchangeState>& state,
                                asio::cancellation_slot cancellation) {
  attempt.complete = true;
  if (!read.bodyRead && !parser->is_done()) {
    // The body outgrew what an exchange holds: its first part goes now, the
    // rest as it arrives, read from this connection by whoever takes it.
    attempt.message.base() = parser->get().base();
    attempt.message.body().swap(parser->get().body());
    attempt.rest = std::make_unique<AnswerStream>(std::move(connection), std::move(parser), state,
                                                  cancellation, pool_, request.method, request.url);
    return;
  }
  // False too for a body that ends with the stream.
  const bool keepAlive = parser->keep_alive();
  attempt.message = parser->release();
  if (read.held != nullptr) {
    attempt.rest = std::move(read.held);
    attempt.restHeld = true;
  }
  // Bytes behind the answer mean the answer and the connection disagree on
  // where the answer ends: such a connection is never reused.
  if (keepAlive && connection->buffer.size() == 0) {
    state->socket = nullptr;  // no longer this exchange's to close
    pool_.put(std::move(connection));
  }
}

std::variant<Exchange, OutgoingRequest> PooledClient::Impl::finish(Attempt& done,
                                                                   const OutgoingRequest& request,
                                                                   SlotGuard& slotGuard) const {
  const std::string_view method = request.method;
  const std::string_view url = request.url;
  auto& message = done.message;
  const long status = message.result_int();
  const auto location = message.find(beast::http::field::location);
  if (isRedirect(status) && options_.maxRedirects >= 0 && location != message.end() &&
      !location->value().empty()) {
    const auto current = parseTarget(url);
    if (!current) return failure(method, url, current.error());
    auto redirect =
        followRedirect(method, *current, status, std::string_view(location->value()), 0,
                       RedirectRules{options_.maxRedirects, options_.postBecomesGetOnRedirect});
    if (!redirect) return std::move(redirect.error());
    done.rest.reset();  // the body of a redirect is not read
    OutgoingRequest next = request;
    next.method = std::move(redirect->method);
    if (next.method != "POST") next.formBody.clear();
    next.url = redirect->target.url.buffer();
    next.redirectsFollowed = 1;
    return next;
  }

  Exchange exchange;
  exchange.status = status;
  const auto coding = message.find(beast::http::field::content_encoding);
  if (coding == message.end()) {
    exchange.body = std::move(message.body());
    if (done.rest != nullptr) {
      exchange.rest = std::move(done.rest);
      // The rest still arriving clears it; one held whole needs no cancellation.
      if (!done.restHeld) slotGuard.release();
    }
    return exchange;
  }
  if (done.rest != nullptr) {
    // Encodings are never asked for; one sent regardless is decoded only
    // while it fits what an exchange holds.
    Exchange failed = failure(method, url, "an encoded answer too large to decode");
    failed.status = status;
    return failed;
  }
  auto decoded = decodeContent(std::string_view(coding->value()), std::move(message.body()));
  if (!decoded) {
    Exchange failed = failure(method, url, decoded.error());
    failed.status = status;
    return failed;
  }
  exchange.body = std::move(*decoded);
  return exchange;
}

PooledClient::PooledClient(std::string_view origin, ClientOptions options, Client& follower)
    : impl_(std::make_unique<Impl>(origin, options, follower)) {}

PooledClient::~PooledClient() = default;

asio::awaitable<Exchange> PooledClient::send(OutgoingRequest request,
                                             asio::cancellation_slot cancellation) {
  return impl_->send(std::move(request), cancellation);
}

}  // namespace vantrel::http
