// Reads arbitrary bytes as the pooled client reads an upstream answer: Beast's
// response parser with the client's head limit, interim 1xx answers passed
// over, the reads cut at varying places, then a redirect followed from its
// Location or the body decoded by its Content-Encoding. Nothing may crash,
// hang or leak, and a decoded body must be what the coding gives back: the
// body, deflated again, decodes to the same bytes.

#include <zlib.h>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/byte_stream.hpp"
#include "fuzz/finding.hpp"
#include "http/client/content_decoding.hpp"
#include "http/client/hop.hpp"
#include "http/wire/bounded_string_body.hpp"

namespace {

using vantrel::fuzz::fail;

namespace bhttp = boost::beast::http;
using namespace vantrel::http;

// The client's head limit. It takes a body of any length, and its body type
// reserves only a bounded part of an announced Content-Length.
constexpr std::uint32_t kMaxAnswerHead = 1 << 20;
// Interim answers taken before the real one.
constexpr int kMaxInterim = 16;

constexpr std::string_view kAsked = "http://127.0.0.1:9090/api/v1/query?query=up";

std::string deflated(std::string_view bytes) {
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()),
                Z_BEST_SPEED) != Z_OK) {
    fail("zlib could not deflate", bytes);
  }
  out.resize(size);
  return out;
}

void checkAnswer(bhttp::response<vantrel::http::BoundedStringBody>& message) {
  const long status = message.result_int();
  const auto location = message.find(bhttp::field::location);
  if (isRedirect(status) && location != message.end() && !location->value().empty()) {
    const auto current = parseTarget(kAsked);
    if (!current) fail("the asked URL does not parse", kAsked);
    for (const std::string_view method : {"GET", "POST"}) {
      const auto next = followRedirect(method, *current, status, location->value(), 0, {});
      if (next && next->target.origin.scheme != "http" && next->target.origin.scheme != "https") {
        fail("a redirect to another scheme", location->value());
      }
      if (!next && next.error().ok()) fail("a failed redirect without an error", location->value());
    }
    return;
  }
  const auto coding = message.find(bhttp::field::content_encoding);
  if (coding == message.end()) return;
  const auto decoded = decodeContent(coding->value(), std::move(message.body()));
  if (!decoded) {
    if (decoded.error().empty()) fail("a refused body without a reason", coding->value());
    return;
  }
  if (decoded->size() > 64 * 1024) return;  // enough to check the round trip
  const auto again = decodeContent("deflate", deflated(*decoded));
  if (!again || *again != *decoded) fail("deflated bytes do not decode back", *decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  vantrel::fuzz::ByteStream stream(input);
  std::string buffer;
  // A HEAD request's answer has no body whatever its head says.
  const bool headRequest = !input.empty() && (input.back() & 1) != 0;
  std::optional<bhttp::response_parser<vantrel::http::BoundedStringBody>> parser;
  boost::system::error_code ec;
  for (int i = 0;; ++i) {
    if (i == kMaxInterim) return 0;
    parser.emplace();
    parser->body_limit(boost::none);  // as the client: no limit, and no reserve on trust
    parser->header_limit(kMaxAnswerHead);
    parser->skip(headRequest);
    if (vantrel::fuzz::readMessagePart(*parser, stream, buffer, true, ec) || ec) return 0;
    const unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }
  if (vantrel::fuzz::readMessagePart(*parser, stream, buffer, false, ec) || ec) return 0;
  auto message = parser->release();
  checkAnswer(message);
  return 0;
}
