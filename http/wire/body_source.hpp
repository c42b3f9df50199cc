#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::http {

// The rest of a body that is still arriving when its first part is handed
// on: a client gives it for an answer too large to hold, the server writes it
// to the caller as it comes. Whoever holds it owns the connection it reads
// from; destroying it before the end abandons that connection.
class BodySource {
 public:
  virtual ~BodySource() = default;

  // The bytes still to come, when the sender announced them.
  virtual std::optional<std::uint64_t> remaining() const = 0;

  // The next part of the body, valid until the next call; empty at the end.
  // An error value, naming the exchange, when the body cannot be read whole.
  virtual boost::asio::awaitable<std::expected<std::string_view, std::string>> next() = 0;

  // How moveTo ended.
  struct Moved {
    enum class End { whole, sinkFailed, sourceFailed } end = End::whole;
    std::string error;  // for sourceFailed, as next() gives it
  };

  // Moves all that is still to come to `sink` without copying it through
  // this process, when the source can, and ends the body there: as its
  // remaining() bytes when it announced them, else in chunks when
  // `chunkedToSink`, else as the bytes until the connection ends. Nothing
  // when it cannot, and nothing has moved then: the caller goes on with next().
  virtual boost::asio::awaitable<std::optional<Moved>> moveTo(boost::asio::ip::tcp::socket& sink,
                                                              bool chunkedToSink) {
    (void)sink;
    (void)chunkedToSink;
    co_return std::nullopt;
  }
};

}  // namespace vantrel::http
