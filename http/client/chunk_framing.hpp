#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantrel::http {

// The framing of a chunked body read from the middle on, for a body whose
// data goes past the parser: it reads chunk-size lines, the CRLF after each
// chunk's data and the trailer section, and says how many data bytes come
// next. Extensions and trailer fields are read and dropped. Lines are bounded,
// so that a peer cannot make it hold more than a few kilobytes.
class ChunkFraming {
 public:
  // What comes next in the body.
  struct Step {
    enum class Kind { data, needMore, end, bad } kind = Kind::needMore;
    std::uint64_t dataBytes = 0;  // for data: the chunk's bytes, all of them still to come
  };

  // Starts inside a chunk with `dataLeft` bytes of it still to come, or, with
  // none, where the CRLF that ends a chunk's data is next.
  explicit ChunkFraming(std::uint64_t dataLeft) : dataLeft_(dataLeft) {}

  // Reads framing from the front of `input` and sets `consumed` to what it
  // took. data: the caller passes on `dataBytes` bytes of data, then calls
  // again with what follows them; needMore: more input is needed, the bytes
  // not consumed coming first; end: the body ended with its trailer section;
  // bad: not chunked framing, or a line past its bound.
  Step advance(std::string_view input, std::size_t& consumed);

  // Longest chunk-size line (extensions included) and trailer section taken.
  static constexpr std::size_t kMaxLine = 4096;
  static constexpr std::size_t kMaxTrailers = 8192;

 private:
  enum class State { data, dataEnd, size, trailers, end, failed };
  Step bad();

  State state_ = State::data;
  std::uint64_t dataLeft_;
  std::size_t trailerBytes_ = 0;
};

}  // namespace vantrel::http
