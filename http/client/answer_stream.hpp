#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <memory>
#include <string>

#include "http/client/answer_parser.hpp"
#include "http/client/connection_pool.hpp"
#include "http/client/splice_bytes.hpp"
#include "http/wire/body_source.hpp"

namespace vantrel::http {

// The rest of an upstream answer, read from its connection as the caller
// takes it. The exchange's cancellation stays assigned to it: emitting it
// closes the connection and fails the pending read. An answer read to its
// end gives its connection back to the pool; one abandoned closes it.
class AnswerStream final : public BodySource {
 public:
  AnswerStream(std::unique_ptr<Connection> connection, std::unique_ptr<AnswerParser> parser,
               std::shared_ptr<ExchangeState> state, boost::asio::cancellation_slot cancellation,
               ConnectionPool& pool, std::string method, std::string url);
  ~AnswerStream() override;
  AnswerStream(const AnswerStream&) = delete;
  AnswerStream& operator=(const AnswerStream&) = delete;

  std::optional<std::uint64_t> remaining() const override;
  boost::asio::awaitable<std::expected<std::string_view, std::string>> next() override;
  // The body's data moves through a pipe (a chunked body's framing is read
  // here, and written anew when the sink is chunked); the connection is
  // closed after, since its parser never saw those bytes.
  boost::asio::awaitable<std::optional<Moved>> moveTo(boost::asio::ip::tcp::socket& sink,
                                                      bool chunkedToSink) override;

 private:
  boost::asio::awaitable<Moved> moveChunked(Connection& connection, SplicePipe& pipe,
                                            boost::asio::ip::tcp::socket& sink, bool chunkedToSink);
  // Reads what arrived into the connection's buffer; the error when none can be.
  static boost::asio::awaitable<std::optional<boost::system::error_code>> readMore(
      Connection& connection);
  // How a move ended, with the error line's text.
  Moved moved(const SpliceOutcome& outcome);
  Moved failed(Moved::End end, std::string cause);

  std::unique_ptr<Connection> connection_;
  std::unique_ptr<AnswerParser> parser_;
  std::shared_ptr<ExchangeState> state_;
  boost::asio::cancellation_slot cancellation_;
  ConnectionPool& pool_;
  std::string method_;
  std::string url_;
  std::string part_;  // the part handed out last
  bool failed_ = false;
  bool moved_ = false;  // the rest went by moveTo
};

}  // namespace vantrel::http
