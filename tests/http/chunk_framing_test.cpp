/*
 * Drives ChunkFraming over hand-written chunked bodies and compares the data sizes and the outcome
 * it reports with an expected list. walk plays the reader: it offers the pending bytes, drops what
 * was consumed, and passes over the chunk data itself, since the parser announces data without
 * taking it. Each input is run in several piece sizes, so that a result that depends on where the
 * input is split shows up.
 */
#include "http/client/chunk_framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::http {
namespace {

// Runs framing over `input` fed `piece` bytes at a time, skipping the data
// it announces; gives the data sizes in order, then "end" or "bad" (or
// "more" when the input ran out first).
std::vector<std::string> walk(std::uint64_t dataLeft, const std::string& input, std::size_t piece) {
  // dataLeft is what remains of the chunk in which the input starts: 3 for "abc", or 0 when it
  // starts at the CRLF that closes a chunk.
  ChunkFraming framing(dataLeft);
  std::vector<std::string> seen;
  std::string pending;
  std::size_t fed = 0;
  std::uint64_t skip = 0;
  for (;;) {
    if (skip > 0) {
      if (pending.empty()) {
        if (fed == input.size()) break;
        pending.append(input, fed, piece);
        // append stops at the end of the input by itself; fed needs the same clamp to land exactly
        // on input.size(), which the end checks compare with.
        fed += std::min(piece, input.size() - fed);
      }
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip, pending.size()));
      pending.erase(0, n);
      skip -= n;
      continue;
    }
    std::size_t consumed = 0;
    const auto step = framing.advance(pending, consumed);
    // Bytes not consumed stay at the front and are offered again together with the next piece.
    pending.erase(0, consumed);
    switch (step.kind) {
      case ChunkFraming::Step::Kind::data:
        seen.push_back(std::to_string(step.dataBytes));
        skip = step.dataBytes;
        continue;
      case ChunkFraming::Step::Kind::end:
        seen.push_back("end");
        return seen;
      case ChunkFraming::Step::Kind::bad:
        seen.push_back("bad");
        return seen;
      case ChunkFraming::Step::Kind::needMore:
        if (fed == input.size()) {
          seen.push_back("more");
          return seen;
        }
        pending.append(input, fed, piece);
        fed += std::min(piece, input.size() - fed);
        continue;
    }
  }
  seen.push_back("more");
  return seen;
}

TEST(ChunkFraming, ReadsFramingFromTheMiddleOfABodyOnAndRefusesWhatIsNotChunked) {
  // The rest of this body is well formed, so only the length of the size line can get it refused.
  const std::string longLine =
      "1;" + std::string(ChunkFraming::kMaxLine, 'e') + "\r\nx\r\n0\r\n\r\n";
  std::string longTrailers = "\r\n0\r\n";
  while (longTrailers.size() < ChunkFraming::kMaxTrailers + 20) longTrailers += "X-T: 1\r\n";
  longTrailers += "\r\n";
  struct Case {
    const char* name;
    std::uint64_t dataLeft;
    std::string input;
    std::vector<std::string> expected;
  };
  // Sizes are expected in decimal: "A" is 10 and "00aB" is 10 * 16 + 11 = 171.
  const std::vector<Case> cases = {
      {"inside a chunk, then more chunks",
       3,
       "abc\r\n5\r\nhello\r\nA\r\n0123456789\r\n0\r\n\r\n",
       {"3", "5", "10", "end"}},
      {"between chunks", 0, "\r\n2\r\nhi\r\n0\r\n\r\n", {"2", "end"}},
      {"extensions and trailers are dropped",
       0,
       "\r\n2;a=b;c=\"d e\"\r\nhi\r\n0;last\r\nX-A: 1\r\nX-B: 2\r\n\r\n",
       {"2", "end"}},
      {"upper-case hex and leading zeros",
       0,
       "\r\n00aB\r\n" + std::string(0xab, 'x') + "\r\n0\r\n\r\n",
       {"171", "end"}},
      {"cut before the end", 0, "\r\n2\r\nhi\r\n", {"2", "more"}},
      {"no CRLF after the data", 2, "hiXX0\r\n\r\n", {"2", "bad"}},
      {"not hex", 0, "\r\nzz\r\n", {"bad"}},
      {"no size", 0, "\r\n;ext\r\n", {"bad"}},
      {"bare LF in the size line", 0, "\r\n2\nhi\r\n", {"bad"}},
      {"size past any answer", 0, "\r\n10000000000000\r\n", {"bad"}},
      {"size overflowing 64 bits", 0, "\r\nffffffffffffffffff\r\n", {"bad"}},
      {"endless size line", 0, "\r\n" + longLine, {"bad"}},
      {"endless trailers", 0, longTrailers, {"bad"}},
      {"bare CR in a trailer", 0, "\r\n0\r\nX-A: 1\r2\r\n\r\n", {"bad"}},
  };
  for (const auto& c : cases) {
    // Pieces of 1 split every CRLF, and the last size delivers everything at once.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.input.size()}) {
      EXPECT_EQ(walk(c.dataLeft, c.input, piece), c.expected) << c.name << ", pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace vantrel::http
