/*
 * Checks decodeContent against bodies that zlib compresses here on the fly, pairing each coding
 * with either the text it has to give back or the exact error message.
 */
#include "http/client/content_decoding.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace vantrel::http {
namespace {

// `text` compressed by zlib with the given window bits: 31 gives gzip, 15
// the zlib wrapping that HTTP calls "deflate".
std::string compressed(const std::string& text, int windowBits) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // A single deflate call with Z_FINISH ends the stream only if all output fits, so the buffer is
  // the zlib bound plus 32 spare bytes and is cut to total_out afterwards.
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST(DecodeContent, CodingsAndBrokenStreams) {
  std::string large;
  // 20000 copies of 39 bytes make 780000 bytes that compress well, so the decoded text is far
  // larger than the body.
  for (int i = 0; i < 20000; ++i) large += R"({"metric":{"job":"x"},"value":[1,"2"]},)";
  const std::string gzip = compressed(large, 31);
  struct Case {
    std::string coding;
    std::string body;
    std::string decoded;  // empty with an error
    std::string error;
  };
  // Coding names are matched without regard to case or outer blanks, bytes after the end of the
  // gzip stream are ignored, and a half stream and an empty one fail alike.
  const Case cases[] = {
      {"", "plain", "plain", ""},
      {"identity", "plain", "plain", ""},
      {"gzip", gzip, large, ""},
      {" GZIP ", gzip, large, ""},
      {"x-gzip", gzip, large, ""},
      {"deflate", compressed(large, 15), large, ""},
      {"gzip", gzip + "trailing", large, ""},
      {"br", "x", "", "unsupported Content-Encoding \"br\""},
      {"gzip", "not gzip at all", "", "decoding the gzip answer: incorrect header check"},
      {"gzip", gzip.substr(0, gzip.size() / 2), "",
       "decoding the gzip answer: unexpected end of compressed data"},
      {"gzip", "", "", "decoding the gzip answer: unexpected end of compressed data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding + " / " + std::to_string(c.body.size()) + " bytes");
    const auto result = decodeContent(c.coding, c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, c.decoded);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace vantrel::http
