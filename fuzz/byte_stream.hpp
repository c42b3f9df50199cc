// What a socket hands over: the fuzz input cut into reads of varying size, so
// that a parser sees its input split at every kind of place and has to resume.
// The cuts follow from the input itself, which keeps every run repeatable.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::fuzz {

class ByteStream {
 public:
  explicit ByteStream(std::string_view bytes) : rest_(bytes) {
    // FNV-1a of the input seeds the cuts.
    std::uint64_t h = 0xcbf29ce484222325u;
    for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
    state_ = h | 1;
  }

  bool atEnd() const { return rest_.empty(); }

  // The next read: from one byte to a few kilobytes, mostly small.
  std::string_view read() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    const unsigned shift = static_cast<unsigned>(state_ % 13);  // up to 4 KiB
    const std::size_t size =
        1 + static_cast<std::size_t>((state_ >> 8) % (std::size_t{1} << shift));
    const std::string_view piece = rest_.substr(0, size);
    rest_.remove_prefix(piece.size());
    return piece;
  }

 private:
  std::string_view rest_;
  std::uint64_t state_;
};

// The outcome of one read that a parser call threw out of: Beast's fields
// container throws for a field over its size cap, and a body may throw when
// it cannot reserve room. The service takes these as a refused message.
struct Thrown {
  std::string what;
};

// Reads from `stream` into `buffer` and feeds `parser` until it has the
// header (`headerOnly`) or the whole message, as Beast's read operations do:
// each put consumes what it can, the rest stays in the buffer for the next
// read, and the end of the stream is reported with put_eof once the parser
// has seen some bytes. Gives the error code, or Thrown when a parser call
// threw.
template <class Parser>
std::optional<Thrown> readMessagePart(Parser& parser, ByteStream& stream, std::string& buffer,
                                      bool headerOnly, boost::system::error_code& ec) {
  namespace bhttp = boost::beast::http;
  ec = {};
  for (;;) {
    if (headerOnly ? parser.is_header_done() : parser.is_done()) return std::nullopt;
    bool needMore = buffer.empty();
    if (!needMore) {
      std::size_t used = 0;
      try {
        used = parser.put(boost::asio::buffer(buffer), ec);
      } catch (const std::exception& e) {
        return Thrown{e.what()};
      }
      buffer.erase(0, used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        needMore = true;
      } else if (ec) {
        return std::nullopt;
      } else if (used == 0) {
        needMore = true;
      }
    }
    if (!needMore) continue;
    if (stream.atEnd()) {
      if (!parser.got_some()) {
        ec = bhttp::error::end_of_stream;
        return std::nullopt;
      }
      try {
        parser.put_eof(ec);
      } catch (const std::exception& e) {
        return Thrown{e.what()};
      }
      if (!ec && !(headerOnly ? parser.is_header_done() : parser.is_done())) {
        ec = bhttp::error::partial_message;
      }
      return std::nullopt;
    }
    buffer += stream.read();
  }
}

}  // namespace vantrel::fuzz
