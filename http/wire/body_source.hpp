#pragma once

#include <boost/asio/awaitable.hpp>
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
};

}  // namespace vantrel::http
