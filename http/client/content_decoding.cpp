/*
 * Undoes the compression of an answer body that is held whole in memory. The coding's name decides
 * whether the body passes through, is refused or goes to a zlib stream made for that one call.
 * Failures come back as text in the unexpected value, with the coding's name added to zlib's
 * reason.
 */
#include "http/client/content_decoding.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "http/wire/text.hpp"

namespace vantrel::http {
namespace {

// zlib's stream for gzip and zlib-wrapped data alike (the header tells).
class Inflater {
 public:
  Inflater() { ready_ = inflateInit2(&stream_, MAX_WBITS + 32) == Z_OK; }
  ~Inflater() {
    if (ready_) inflateEnd(&stream_);
  }
  // zlib's internal state points back at its z_stream, and a copy would also end the same state
  // twice.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  std::expected<std::string, std::string> run(std::string_view input) {
    if (!ready_) return std::unexpected(std::string("zlib could not start"));
    std::string out;
    // A guess that spares regrowth: 1000 input bytes start with 4096, 2000 with 8000, then 16000
    // if that fills up.
    out.resize(std::max<std::size_t>(input.size() * 4, 4096));
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    std::size_t produced = 0;
    std::size_t left = input.size();
    for (;;) {
      // zlib counts in uInt; a larger input goes in by parts.
      const auto inPart = static_cast<uInt>(std::min<std::size_t>(left, kMaxPart));
      stream_.avail_in = inPart;
      if (produced == out.size()) out.resize(out.size() * 2);
      const auto outPart =
          static_cast<uInt>(std::min<std::size_t>(out.size() - produced, kMaxPart));
      // Set anew each round because a resize may move the buffer; next_in is advanced by zlib
      // itself.
      stream_.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      stream_.avail_out = outPart;
      const int result = inflate(&stream_, Z_NO_FLUSH);
      produced += outPart - stream_.avail_out;
      left -= inPart - stream_.avail_in;
      if (result == Z_STREAM_END) break;
      // With no input left and output room to spare, no progress means a truncated stream; an
      // empty body ends here too.
      if (result == Z_BUF_ERROR && left == 0 && stream_.avail_out != 0) {
        return std::unexpected(std::string("unexpected end of compressed data"));
      }
      if (result != Z_OK && result != Z_BUF_ERROR) {
        return std::unexpected(std::string(stream_.msg != nullptr ? stream_.msg : zError(result)));
      }
    }
    out.resize(produced);
    return out;
  }

 private:
  static constexpr std::size_t kMaxPart = std::numeric_limits<uInt>::max();
  z_stream stream_{};
  bool ready_ = false;
};

}  // namespace

std::expected<std::string, std::string> decodeContent(std::string_view coding, std::string body) {
  // The whole value is compared, so a list such as "gzip, br" is refused.
  coding = trimSpace(coding);
  if (coding.empty() || equalsIgnoreCaseAscii(coding, "identity")) return body;
  if (equalsIgnoreCaseAscii(coding, "gzip") || equalsIgnoreCaseAscii(coding, "x-gzip") ||
      equalsIgnoreCaseAscii(coding, "deflate")) {
    auto decoded = Inflater().run(body);
    if (!decoded)
      return std::unexpected("decoding the " + std::string(coding) + " answer: " + decoded.error());
    return decoded;
  }
  return std::unexpected("unsupported Content-Encoding \"" + std::string(coding) + "\"");
}

}  // namespace vantrel::http
