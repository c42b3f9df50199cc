#include "http/client/answer_stream.hpp"

#include "http/client/exchange.hpp"
#include "http/wire/read_message.hpp"

namespace vantrel::http {

namespace {
constexpr std::size_t kPartReadSize = 64 << 10;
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

}  // namespace vantrel::http
