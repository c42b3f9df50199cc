#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/form.hpp"

namespace vantrel::http {

using Message = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// One incoming request as the handlers see it. The cancellation slot is
// emitted when the caller's connection closes while the request is handled.
class Request {
 public:
  Request(Message message, std::string path, boost::asio::cancellation_slot cancellation)
      : message_(std::move(message)), path_(std::move(path)), cancellation_(cancellation) {}

  const Message& message() const { return message_; }
  std::string_view method() const { return message_.method_string(); }
  // The path with percent-escapes resolved, without the query string.
  const std::string& path() const { return path_; }
  // The raw text after the first "?" of the target, without any fragment.
  std::string_view rawQuery() const;
  bool hasQuery() const;
  // The form values, parsed at first use and kept for the rest of the request.
  const FormValues& form() const;
  boost::asio::cancellation_slot cancellation() const { return cancellation_; }

 private:
  Message message_;
  std::string path_;
  boost::asio::cancellation_slot cancellation_;
  mutable std::optional<FormValues> form_;
};

}  // namespace vantrel::http
