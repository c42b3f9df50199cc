#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/server/form.hpp"
#include "http/wire/body_source.hpp"
#include "http/wire/bounded_string_body.hpp"

namespace vantrel::http {

using Message = boost::beast::http::request<BoundedStringBody>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// What a handler answers with. When `rest` is set, the body is still
// arriving: `response.body()` is its first part, `rest` what follows, which
// the server writes to the caller as it comes.
struct Answer {
  Answer() = default;
  Answer(Response answered)
      : response(std::move(answered)) {}  // NOLINT: a plain response is an answer
  Answer(Response answered, std::unique_ptr<BodySource> following)
      : response(std::move(answered)), rest(std::move(following)) {}
  Response response;
  std::unique_ptr<BodySource> rest;
};

// Reads the rest of a request's body into its message; false when the body
// could not be read (the server then answers for it, or closes).
using BodyReader = std::function<boost::asio::awaitable<bool>()>;

// One incoming request as the handlers see it. The cancellation slot is
// emitted when the caller's connection closes while the request is handled.
//
// The server hands over a request as soon as its head is read, so that a
// request that is not routed, or whose credential is refused, is answered
// without its body ever being buffered. A handler that needs the body awaits
// receiveBody() first.
class Request {
 public:
  // A request whose body, if any, is already in `message`.
  Request(Message message, std::string path, boost::asio::cancellation_slot cancellation)
      : owned_(std::move(message)), path_(std::move(path)), cancellation_(cancellation) {}

  // A request whose message belongs to the server, which fills in its body
  // through `readBody` when asked; `message` must outlive the request.
  Request(Message& message, std::string path, boost::asio::cancellation_slot cancellation,
          BodyReader readBody)
      : borrowed_(&message),
        path_(std::move(path)),
        cancellation_(cancellation),
        readBody_(std::move(readBody)) {}

  const Message& message() const { return borrowed_ != nullptr ? *borrowed_ : owned_; }
  std::string_view method() const { return message().method_string(); }
  // The path with percent-escapes resolved, without the query string.
  const std::string& path() const { return path_; }
  // The raw text after the first "?" of the target, without any fragment.
  std::string_view rawQuery() const;
  bool hasQuery() const;
  // Reads the body, once; later calls give the first call's outcome.
  boost::asio::awaitable<bool> receiveBody();
  // Whether receiveBody() still has to read; when not, it would give
  // bodyReceived() at once.
  bool bodyPending() const { return static_cast<bool>(readBody_); }
  bool bodyReceived() const { return bodyReceived_; }
  // The form values, parsed at first use and kept for the rest of the request.
  // Before receiveBody() the body's fields are not among them.
  const FormValues& form() const;
  // For a handler done with the request's form and fields before a long
  // wait: frees them now, while they are still in the CPU's caches, rather
  // than after the wait. The request line stays. Neither is to be used
  // after: a later form() is parsed again without the fields, so without a
  // body's values. Fields are kept while the body is still to be read, as
  // reading it looks at them; once it was read the server looks at none.
  void releaseFormAndFields();
  boost::asio::cancellation_slot cancellation() const { return cancellation_; }

  // The connection the request came on, which must outlive it; the server
  // sets it.
  void setCaller(const boost::asio::ip::tcp::socket& socket) { caller_ = &socket; }
  // "address:port" ("[v6]:port") of the caller, asked of the kernel when
  // called; empty when unknown.
  std::string callerAddress() const;

 private:
  Message owned_;
  Message* borrowed_ = nullptr;
  std::string path_;
  boost::asio::cancellation_slot cancellation_;
  BodyReader readBody_;
  bool bodyReceived_ = true;
  mutable std::optional<FormValues> form_;
  const boost::asio::ip::tcp::socket* caller_ = nullptr;
};

}  // namespace vantrel::http
