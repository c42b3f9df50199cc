#include "http/client/answer_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/client/exchange.hpp"
#include "http/client/splice_bytes.hpp"
#include "http/wire/read_message.hpp"

namespace vantrel::http {

namespace {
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

AnswerStream::~AnswerStream() {
  if (cancellation_.is_connected()) cancellation_.clear();
  state_->socket = nullptr;
}

std::optional<std::uint64_t> AnswerStream::remaining() const {
  if (parser_->chunked()) return std::nullopt;
  const auto length = parser_->content_length_remaining();
  if (!length) return std::nullopt;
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
  if (parser_->is_done() && connection_ != nullptr) {
    if (parser_->keep_alive()) pool_.put(std::move(connection_));
    connection_.reset();
  }
  co_return std::string_view(part_);
}

boost::asio::awaitable<std::optional<BodySource::Moved>> AnswerStream::moveTo(
    boost::asio::ip::tcp::socket& sink) {
  if (failed_ || moved_ || state_->canceled || connection_ == nullptr || parser_->chunked() ||
      !parser_->get().body().empty()) {
    co_return std::nullopt;
  }
  const auto length = parser_->content_length_remaining();
  if (!length || *length < kMinSplicedBytes || connection_->buffer.size() >= *length) {
    co_return std::nullopt;
  }
  SplicePipe pipe;
  if (!pipe.open()) co_return std::nullopt;

  // From here on the parser is behind: the connection carries no other answer.
  std::unique_ptr<Connection> connection = std::move(connection_);
  const auto failed = [this](Moved::End end, std::string cause) {
    failed_ = true;
    return Moved{.end = end, .error = failure(method_, url_, std::move(cause)).error};
  };
  // What was read past the head already is the start of the body: it goes
  // first, then the rest straight from the socket.
  const std::size_t buffered = connection->buffer.size();
  if (buffered > 0) {
    auto [ec, n] = co_await boost::asio::async_write(
        sink, connection->buffer.data(), boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n;
    if (ec) co_return failed(Moved::End::sinkFailed, "writing the answer: " + ec.message());
  }
  SpliceOutcome outcome;
  {
    // The cancellation closes the socket the bytes come from.
    const SocketInUse inUse(*state_, connection->socket);
    outcome = co_await spliceBytes(pipe, connection->socket, sink, *length - buffered);
  }
  if (outcome.sinkFailed) {
    co_return failed(Moved::End::sinkFailed, "writing the answer: " + outcome.error.message());
  }
  if (outcome.error) {
    co_return failed(
        Moved::End::sourceFailed,
        state_->canceled ? "context canceled" : "reading the answer: " + outcome.error.message());
  }
  moved_ = true;
  co_return Moved{};
}

}  // namespace vantrel::http
