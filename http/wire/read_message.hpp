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

// The steps of readMessage, for a coroutine that runs the reads itself: a
// frame less to resume when the bytes arrive. It reads as readMessage does.
//
//   MessageReading reading(buffer, parser, ReadStage::head);
//   while (!reading.parseBuffered()) {
//     auto [ec, n] = co_await asyncReadSome(stream, reading.room(), first, ...);
//     if (reading.takeRead(ec, n)) break;
//   }
//   // reading.error() tells how it ended
template <class Parser>
class MessageReading {
 public:
  MessageReading(boost::beast::flat_buffer& buffer, Parser& parser, ReadStage stage,
                 std::size_t maxReadSize = kMaxReadSize, std::size_t enoughBodyBytes = 0)
      : buffer_(buffer),
        parser_(parser),
        stage_(stage),
        maxReadSize_(maxReadSize),
        enoughBodyBytes_(enoughBodyBytes) {
    parser_.eager(stage == ReadStage::message);
  }

  // Feeds the parser what the buffer holds. True when the reading is over:
  // done, or failed as `error()` tells.
  bool parseBuffered() {
    for (;;) {
      if (finished()) return true;
      if (buffer_.size() == 0) return false;
      const std::size_t used = putBytes(parser_, buffer_.data(), error_);
      buffer_.consume(used);
      if (error_ == boost::beast::http::error::need_more) {
        error_ = {};
        return false;
      }
      if (error_) return true;
      if (used == 0) return false;
    }
  }

  // Where the next read goes: as much as the buffer has room for, at least
  // 512 bytes.
  boost::asio::mutable_buffer room() {
    const std::size_t free = buffer_.capacity() - buffer_.size();
    return buffer_.prepare(std::min(std::max<std::size_t>(free, 512), maxReadSize_));
  }

  // Takes the outcome of a read into `room()`. True when the reading is over.
  bool takeRead(const boost::system::error_code& ec, std::size_t n) {
    namespace bhttp = boost::beast::http;
    if (ec == boost::asio::error::eof) {
      if (!parser_.got_some()) {
        error_ = bhttp::error::end_of_stream;
        return true;
      }
      parser_.put_eof(error_);
      if (!error_ && !finished()) error_ = bhttp::error::partial_message;
      return true;
    }
    error_ = ec;
    if (ec) return true;
    buffer_.commit(n);
    return false;
  }

  const boost::system::error_code& error() const { return error_; }

 private:
  bool finished() const {
    if (stage_ == ReadStage::head) return parser_.is_header_done();
    return parser_.is_done() ||
           (enoughBodyBytes_ != 0 && parser_.get().body().size() >= enoughBodyBytes_);
  }

  boost::beast::flat_buffer& buffer_;
  Parser& parser_;
  const ReadStage stage_;
  const std::size_t maxReadSize_;
  const std::size_t enoughBodyBytes_;
  boost::system::error_code error_;
};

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
  MessageReading reading(buffer, parser, stage, maxReadSize, enoughBodyBytes);
  while (!reading.parseBuffered()) {
    auto [ec, n] = co_await asyncReadSome(stream, reading.room(), first,
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    first = FirstAttempt::always;
    if (reading.takeRead(ec, n)) break;
  }
  co_return reading.error();
}

}  // namespace vantrel::http
