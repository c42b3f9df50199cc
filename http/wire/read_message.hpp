#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <exception>
#include <new>
#include <stdexcept>

#include "http/wire/draining_read.hpp"

namespace vantrel::http {

// What one read of readMessage takes at most, unless told otherwise.
inline constexpr std::size_t kMaxReadSize = 64 * 1024;

// How far readMessage reads: to the end of the head, or of the whole message.
enum class ReadStage { head, message };

// Hands `bytes` to Beast's parser. Beast throws from inside the parser where
// its containers give up: `std::length_error` for a header field over its
// 64 KiB cap, `std::bad_alloc` when a body cannot grow. Those become error
// values here: over-long fields are an oversized head, the rest a body over
// its limit.
template <class Parser>
std::size_t putBytes(Parser& parser, boost::asio::const_buffer bytes,
                     boost::system::error_code& ec) {
  const bool inHead = !parser.is_header_done();
  try {
    return parser.put(bytes, ec);
  } catch (const std::length_error&) {
  } catch (const std::bad_alloc&) {
  } catch (const std::exception&) {
  }
  ec = inHead ? boost::beast::http::error::header_limit : boost::beast::http::error::body_limit;
  return 0;
}

// Reads from `stream` into `buffer` and feeds `parser` until the head (or the
// whole message) is parsed. It does what Beast's async_read does, except that
// the parser runs in this coroutine: Beast's composed read runs it inside an
// intermediate completion handler, where an exception leaves the event loop
// and abandons whatever the reading coroutine was holding. Bytes past the
// message stay in `buffer`. Errors are Beast's: end_of_stream when the stream
// ended before any byte, partial_message when it ended within the message.
// Reading the message stops early once the body holds `enoughBodyBytes`
// (0: never), so that a large body can be taken in parts. `first` is how the
// first read starts (see asyncReadSome); the others always try at once.
template <class Stream, class Parser>
boost::asio::awaitable<boost::system::error_code> readMessage(
    Stream& stream, boost::beast::flat_buffer& buffer, Parser& parser, ReadStage stage,
    std::size_t maxReadSize = kMaxReadSize, std::size_t enoughBodyBytes = 0,
    FirstAttempt first = FirstAttempt::always) {
  namespace bhttp = boost::beast::http;
  const auto finished = [&] {
    if (stage == ReadStage::head) return parser.is_header_done();
    return parser.is_done() ||
           (enoughBodyBytes != 0 && parser.get().body().size() >= enoughBodyBytes);
  };
  parser.eager(stage == ReadStage::message);
  for (;;) {
    if (finished()) co_return boost::system::error_code{};
    if (buffer.size() > 0) {
      boost::system::error_code ec;
      const std::size_t used = putBytes(parser, buffer.data(), ec);
      buffer.consume(used);
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (!ec && used > 0) continue;
    }
    const std::size_t room = buffer.capacity() - buffer.size();
    const std::size_t size = std::min(std::max<std::size_t>(room, 512), maxReadSize);
    auto [ec, n] = co_await asyncReadSome(stream, buffer.prepare(size), first,
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    first = FirstAttempt::always;
    if (ec == boost::asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      boost::system::error_code eofEc;
      parser.put_eof(eofEc);
      if (!eofEc && !finished()) eofEc = bhttp::error::partial_message;
      co_return eofEc;
    }
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

}  // namespace vantrel::http
