#pragma once

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>

#include "http/client/splice_bytes.hpp"
#include "http/wire/bounded_string_body.hpp"

namespace vantrel::http {

// An upstream answer's parser that keeps, of the answer's fields, only those
// the client reads: where a redirect leads and how the body is encoded. An
// exchange relays the status and the body, never the fields, so storing every
// field (each one an allocation and a tree insertion) bought nothing. The
// framing (length, chunking, keep-alive) is the parser's own and unaffected,
// and every field still counts against the head's limit.
class AnswerParser : public boost::beast::http::response_parser<BoundedStringBody> {
  using Base = boost::beast::http::response_parser<BoundedStringBody>;

 public:
  using Base::Base;

  // Where a chunked body stands: whether a chunk has begun, and how many data
  // bytes of the current chunk the parser has yet to see.
  bool chunkBegun() const { return chunkBegun_; }
  std::uint64_t chunkDataLeft() const { return chunkDataLeft_; }

  // The next `bytes` of chunk data went past the parser, into `pipe`: as
  // many placeholder bytes are to be put in their stead, and are not kept.
  // Data after them reads the held bytes back into the body first, so that
  // the body stays in order.
  void holdNext(SplicePipe& pipe, std::uint64_t bytes) {
    pipe_ = &pipe;
    placeholders_ = bytes;
    held_ = bytes;
  }
  // What of the body after the part in the message is still in the pipe.
  std::uint64_t held() const { return held_; }
  // The held bytes are another's now (or lost with a failed answer).
  void forgetHeld() {
    pipe_ = nullptr;
    placeholders_ = 0;
    held_ = 0;
  }
  // Reads the held bytes into the body; false when the pipe had fewer.
  bool readBackHeld() {
    const auto bytes = static_cast<std::size_t>(held_);
    held_ = 0;
    return bytes == 0 || readPipeInto(*pipe_, get().body(), bytes);
  }

 private:
  // The fields container's bound on a name or a value, two bytes included.
  static constexpr std::size_t kMaxFieldPart = 0xffff;

  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameString,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    // A field the fields container could not hold fails the head, kept or
    // not, as it would with every field kept.
    if (nameString.size() + 2 > kMaxFieldPart || value.size() + 2 > kMaxFieldPart) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    if (name == boost::beast::http::field::location ||
        name == boost::beast::http::field::content_encoding) {
      get().insert(name, nameString, value);
    }
  }

  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view,
                            boost::beast::error_code& ec) override {
    chunkBegun_ = true;
    chunkDataLeft_ = size;
    ec = {};
  }

  // As the body's reader puts data, and counted.
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view data,
                                 boost::beast::error_code& ec) override {
    ec = {};
    if (placeholders_ > 0) {
      const auto taken =
          static_cast<std::size_t>(std::min<std::uint64_t>(placeholders_, data.size()));
      placeholders_ -= taken;
      chunkDataLeft_ = remain - taken;
      return taken;
    }
    if (held_ > 0 && !readBackHeld()) {
      ec = boost::beast::http::error::partial_message;
      return 0;
    }
    if (!BoundedStringBody::append(get().body(), std::string_view(data.data(), data.size()))) {
      ec = boost::beast::http::error::buffer_overflow;
      return 0;
    }
    chunkDataLeft_ = remain - data.size();
    ec = {};
    return data.size();
  }

  bool chunkBegun_ = false;
  std::uint64_t chunkDataLeft_ = 0;
  SplicePipe* pipe_ = nullptr;
  std::uint64_t placeholders_ = 0;
  std::uint64_t held_ = 0;
};

}  // namespace vantrel::http
