/*
 * Follows a chunked body's framing with a state machine that is never given the data to handle. A
 * call runs through as many states as the input allows and stops at data, at the end, at malformed
 * framing or for want of input. Whatever it consumed counts even when it asks for more, so the
 * caller drops those bytes before calling again.
 */
#include "http/client/chunk_framing.hpp"

#include "http/wire/text.hpp"

namespace vantrel::http {
namespace {

// A chunk size past this is no answer anyone sends; it also keeps the
// arithmetic far from overflow.
constexpr std::uint64_t kMaxChunkSize = std::uint64_t{1} << 48;

// The chunk size at the front of a chunk-size line (without its CRLF); false
// when the line is not `1*HEXDIG [ BWS ";" extensions ]`.
bool parseSizeLine(std::string_view line, std::uint64_t& size) {
  std::size_t i = 0;
  size = 0;
  for (; i < line.size() && hexValue(line[i]) >= 0; ++i) {
    size = size * 16 + static_cast<std::uint64_t>(hexValue(line[i]));
    if (size > kMaxChunkSize) return false;
  }
  if (i == 0) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i < line.size() && line[i] != ';') return false;
  for (; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 && c != '\t') return false;  // a bare CR or LF, or another control byte
    if (c == 0x7f) return false;
  }
  return true;
}

}  // namespace

ChunkFraming::Step ChunkFraming::bad() {
  state_ = State::failed;
  return Step{.kind = Step::Kind::bad};
}

ChunkFraming::Step ChunkFraming::advance(std::string_view input, std::size_t& consumed) {
  consumed = 0;
  for (;;) {
    const std::string_view rest = input.substr(consumed);
    switch (state_) {
      case State::data:
        if (dataLeft_ == 0) {
          state_ = State::dataEnd;
          continue;
        }
        {
          const Step step{.kind = Step::Kind::data, .dataBytes = dataLeft_};
          // The state moves on before the caller has passed the data along, so the next input must
          // start after those bytes, at the chunk's CRLF.
          dataLeft_ = 0;
          state_ = State::dataEnd;
          return step;
        }
      case State::dataEnd:
        if (rest.size() < 2) return Step{};
        if (rest[0] != '\r' || rest[1] != '\n') return bad();
        consumed += 2;
        state_ = State::size;
        continue;
      case State::size: {
        const std::size_t eol = rest.find("\r\n");
        if (eol == std::string_view::npos) {
          if (rest.size() > kMaxLine) return bad();
          return Step{};
        }
        if (eol > kMaxLine) return bad();
        std::uint64_t size = 0;
        if (!parseSizeLine(rest.substr(0, eol), size)) return bad();
        consumed += eol + 2;
        if (size == 0) {
          state_ = State::trailers;
          continue;
        }
        dataLeft_ = size;
        state_ = State::data;
        continue;
      }
      case State::trailers: {
        const std::size_t eol = rest.find("\r\n");
        const std::size_t seen = eol == std::string_view::npos ? rest.size() : eol;
        // The bound covers the whole section: the finished lines with their CRLFs plus the line at
        // hand, even if it is still incomplete.
        if (trailerBytes_ + seen > kMaxTrailers) return bad();
        if (eol == std::string_view::npos) return Step{};
        for (const char c : rest.substr(0, eol)) {
          if (c == '\r' || c == '\n') return bad();
        }
        consumed += eol + 2;
        trailerBytes_ += eol + 2;
        // An empty line closes the section. After a chunk's data, the shortest ending takes 2
        // bytes for the CRLF, 3 for the zero size line and 2 for this line.
        if (eol == 0) {
          state_ = State::end;
          return Step{.kind = Step::Kind::end};
        }
        continue;
      }
      case State::end:
        return Step{.kind = Step::Kind::end};
      case State::failed:
        return Step{.kind = Step::Kind::bad};
    }
  }
}

}  // namespace vantrel::http
