#pragma once

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>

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
};

}  // namespace vantrel::http
