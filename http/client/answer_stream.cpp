/*
 * Hands out the body of an upstream answer, either in parts that go through the parser or straight
 * from the connection's socket to the caller's. A caller may take parts with next and then try
 * moveTo, whose null result means nothing was touched, so next can carry on. Once a move begins,
 * the connection leaves the stream for good, and next reports only the end or the failure. Nothing
 * resets failed_ or moved_.
 */
#include "http/client/answer_stream.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>

#include "http/client/chunk_framing.hpp"
#include "http/client/exchange.hpp"
#include "http/client/splice_bytes.hpp"
#include "http/wire/read_message.hpp"

namespace vantrel::http {

namespace beast = boost::beast;

namespace {
constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);
constexpr std::size_t kPartReadSize = 64 << 10;
// Below this a pipe costs more than copying the bytes.
constexpr std::uint64_t kMinSplicedBytes = 256 << 10;
}  // namespace

AnswerStream::AnswerStream(std::unique_ptr<Connection> connection,
                           std::unique_ptr<AnswerParser> parser,
                           std::shared_ptr<ExchangeState> state,
                           boost::asio::cancellation_slot cancellation, ConnectionPool& pool,
                           std::string method, std::string url)
    : connection_(std::move(connection)),
      parser_(std::move(parser)),
      state_(std::move(state)),
      cancellation_(cancellation),
      pool_(pool),
      method_(std::move(method)),
      url_(std::move(url)) {
  connection_->buffer.reserve(kPartReadSize);
}

// The state is shared and can outlive the stream, so the handler in the slot and the pointer to
// the socket are cleared before the connection goes.
AnswerStream::~AnswerStream() {
  if (cancellation_.is_connected()) cancellation_.clear();
  state_->socket = nullptr;
}

std::optional<std::uint64_t> AnswerStream::remaining() const {
  if (parser_->chunked()) return std::nullopt;
  const auto length = parser_->content_length_remaining();
  if (!length) return std::nullopt;
  // Adds what was parsed but not yet handed out to what the parser has yet to see: of 1000 bytes
  // with 300 parsed and waiting, 700 + 300 are left.
  return *length + parser_->get().body().size();
}

boost::asio::awaitable<std::expected<std::string_view, std::string>> AnswerStream::next() {
  part_.clear();
  if (moved_) co_return std::string_view();
  if (failed_ || state_->canceled) {
    failed_ = true;
    co_return std::unexpected(
        failure(method_, url_, state_->canceled ? "context canceled" : "the answer was cut").error);
  }
  auto& body = parser_->get().body();
  if (body.empty() && !parser_->is_done()) {
    // The cancellation closes the socket that is being read.
    const SocketInUse inUse(*state_, connection_->socket);
    const auto ec = co_await readMessage(connection_->socket, connection_->buffer, *parser_,
                                         ReadStage::message, kPartReadSize, 1);
    if (ec) {
      failed_ = true;
      const std::string cause =
          state_->canceled ? "context canceled" : "reading the answer: " + ec.message();
      co_return std::unexpected(failure(method_, url_, cause).error);
    }
  }
  // The parser appends to the body it refers to; what it holds is taken out.
  part_.swap(body);
  // The connection is released with the last part, not a call later, because the view returned
  // lies in part_ and needs no connection. The following call finds the body empty and the parser
  // done, skips the read and returns an empty view, which marks the end.
  if (parser_->is_done() && connection_ != nullptr) {
    if (parser_->keep_alive()) pool_.put(std::move(connection_));
    connection_.reset();
  }
  co_return std::string_view(part_);
}

BodySource::Moved AnswerStream::failed(Moved::End end, std::string cause) {
  failed_ = true;
  return Moved{.end = end, .error = failure(method_, url_, std::move(cause)).error};
}

boost::asio::awaitable<std::optional<BodySource::Moved>> AnswerStream::moveTo(
    boost::asio::ip::tcp::socket& sink, bool chunkedToSink) {
  // Parsed bytes still waiting in the body would be overtaken by moved ones, so next has to hand
  // them out first.
  if (failed_ || moved_ || state_->canceled || connection_ == nullptr ||
      !parser_->get().body().empty()) {
    co_return std::nullopt;
  }
  // With a known length, a move needs at least 256 KiB left and some of it not yet buffered: 300
  // KiB left with 64 KiB buffered qualifies, 200 KiB left does not. The buffer test also keeps the
  // later subtraction of the buffered bytes above zero.
  const auto length = parser_->content_length_remaining();
  if (parser_->chunked()) {
    // ChunkFraming can start only inside a chunk or right after its data, so the parser must have
    // read a first chunk-size line.
    if (!parser_->chunkBegun()) co_return std::nullopt;
  } else if (!length || *length < kMinSplicedBytes || connection_->buffer.size() >= *length) {
    co_return std::nullopt;
  }
  SplicePipe pipe;
  if (!pipe.open()) co_return std::nullopt;

  // From here on the parser is behind: the connection carries no other answer.
  std::unique_ptr<Connection> connection = std::move(connection_);
  // The cancellation closes the socket the bytes come from.
  const SocketInUse inUse(*state_, connection->socket);
  if (parser_->chunked()) {
    co_return co_await moveChunked(*connection, pipe, sink, chunkedToSink);
  }
  // What was read past the head already is the start of the body: it goes
  // first, then the rest straight from the socket.
  const std::size_t buffered = connection->buffer.size();
  if (buffered > 0) {
    auto [ec, n] = co_await boost::asio::async_write(sink, connection->buffer.data(), kAwait);
    (void)n;
    if (ec) co_return failed(Moved::End::sinkFailed, "writing the answer: " + ec.message());
  }
  co_return moved(co_await spliceBytes(pipe, connection->socket, sink, *length - buffered));
}

// Only a clean outcome sets moved_, after which next returns an empty part. A cancellation is
// named only for a failed source, as it is the source's socket that it closes.
BodySource::Moved AnswerStream::moved(const SpliceOutcome& outcome) {
  if (outcome.sinkFailed) {
    return failed(Moved::End::sinkFailed, "writing the answer: " + outcome.error.message());
  }
  if (outcome.error) {
    return failed(Moved::End::sourceFailed, state_->canceled
                                                ? "context canceled"
                                                : "reading the answer: " + outcome.error.message());
  }
  moved_ = true;
  return Moved{};
}

boost::asio::awaitable<std::optional<boost::system::error_code>> AnswerStream::readMore(
    Connection& connection) {
  auto [ec, n] =
      co_await connection.socket.async_read_some(connection.buffer.prepare(kPartReadSize), kAwait);
  connection.buffer.commit(n);
  if (!ec) co_return std::nullopt;
  // More input is asked for only while the body is unfinished, so a peer that closes here has cut
  // it short.
  co_return ec == boost::asio::error::eof ? beast::http::error::partial_message : ec;
}

boost::asio::awaitable<BodySource::Moved> AnswerStream::moveChunked(
    Connection& connection, SplicePipe& pipe, boost::asio::ip::tcp::socket& sink,
    bool chunkedToSink) {
  // The connection's buffer holds what the parser has yet to see: framing
  // and data. Data already read is gathered and written in parts of up to
  // 64 KiB; a long stretch of a chunk still to come is spliced, a short one read.
  ChunkFraming framing(parser_->chunkDataLeft());
  beast::flat_buffer& buffer = connection.buffer;
  std::string out;
  bool chunkOpen = false;  // a chunk went to the sink without its closing CRLF
  // Spliced bytes bypass this string, so it has to be written out before each splice to keep the
  // body in order.
  const auto flush = [&]() -> boost::asio::awaitable<boost::system::error_code> {
    if (out.empty()) co_return boost::system::error_code{};
    auto [ec, n] = co_await boost::asio::async_write(sink, boost::asio::buffer(out), kAwait);
    (void)n;
    out.clear();
    co_return ec;
  };
  const auto sinkFailed = [this](const boost::system::error_code& ec) {
    return failed(Moved::End::sinkFailed, "writing the answer: " + ec.message());
  };
  for (;;) {
    std::size_t consumed = 0;
    const ChunkFraming::Step step = framing.advance(
        std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()), consumed);
    buffer.consume(consumed);
    switch (step.kind) {
      case ChunkFraming::Step::Kind::bad:
        co_return failed(
            Moved::End::sourceFailed,
            "reading the answer: " + beast::error_code(beast::http::error::bad_chunk).message());
      case ChunkFraming::Step::Kind::needMore:
        // What is gathered goes out before the wait, so that a slow peer does not hold back data
        // already here.
        if (const auto ec = co_await flush()) co_return sinkFailed(ec);
        if (const auto ec = co_await readMore(connection)) {
          co_return moved(SpliceOutcome{.error = *ec});
        }
        continue;
      case ChunkFraming::Step::Kind::end:
        // The last chunk is written only once the source's body is known to be whole, so a move
        // that fails leaves the sink's chunked body unfinished. The source's trailer fields are
        // not passed on.
        if (chunkedToSink) out += chunkOpen ? "\r\n0\r\n\r\n" : "0\r\n\r\n";
        if (const auto ec = co_await flush()) co_return sinkFailed(ec);
        co_return moved(SpliceOutcome{});
      case ChunkFraming::Step::Kind::data:
        // The first step may cover just the rest of a chunk: 4000 bytes left of 5000 go out under
        // a new size line, fa0. The size line takes at most 2 + 16 + 2 characters and a null, 21
        // of the 24.
        if (chunkedToSink) {
          char sizeLine[24];
          const int size =
              std::snprintf(sizeLine, sizeof sizeLine, "%s%llx\r\n", chunkOpen ? "\r\n" : "",
                            static_cast<unsigned long long>(step.dataBytes));
          out.append(sizeLine, static_cast<std::size_t>(size));
          chunkOpen = true;
        }
        // With 64 KiB buffered of a 1 MiB chunk, the gathered bytes reach the limit and are
        // flushed, and the other 960 KiB are spliced. With 30 KiB buffered of 100 KiB, the second
        // pass finds the buffer empty, flushes, and reads more.
        for (std::uint64_t left = step.dataBytes; left > 0;) {
          if (buffer.size() > 0) {
            const auto taken =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            out.append(static_cast<const char*>(buffer.data().data()), taken);
            buffer.consume(taken);
            left -= taken;
            // If bytes of the chunk are left, the buffer is now empty, so a splice from the socket
            // skips none. A chunk that ends below the limit stays gathered and is joined by the
            // next.
            if (out.size() < kPartReadSize) continue;
          }
          if (const auto ec = co_await flush()) co_return sinkFailed(ec);
          if (left >= kMinSplicedBytes) {
            const SpliceOutcome outcome = co_await spliceBytes(pipe, connection.socket, sink, left);
            if (outcome.error) co_return moved(outcome);
            left = 0;
          } else if (left > 0 && buffer.size() == 0) {
            if (const auto ec = co_await readMore(connection)) {
              co_return moved(SpliceOutcome{.error = *ec});
            }
          }
        }
        continue;
    }
  }
}

}  // namespace vantrel::http
