#include "http/server/request.hpp"

namespace vantrel::http {
namespace {

// The target up to any fragment; clients do not send one, but a stray "#"
// must not end up in the query.
std::string_view withoutFragment(std::string_view target) {
  return target.substr(0, target.find('#'));
}

}  // namespace

std::string_view Request::rawQuery() const {
  const std::string_view target = withoutFragment(message().target());
  const std::size_t question = target.find('?');
  return question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
}

bool Request::hasQuery() const {
  return withoutFragment(message().target()).find('?') != std::string_view::npos;
}

boost::asio::awaitable<bool> Request::receiveBody() {
  if (readBody_) {
    const BodyReader readBody = std::move(readBody_);
    readBody_ = nullptr;
    bodyReceived_ = co_await readBody();
    // Values parsed before the body came are parsed again with it.
    form_.reset();
  }
  co_return bodyReceived_;
}

void Request::releaseFormAndFields() {
  form_.reset();
  if (!readBody_) (borrowed_ != nullptr ? *borrowed_ : owned_).clear();
}

std::string Request::callerAddress() const {
  if (caller_ == nullptr) return {};
  boost::system::error_code ec;
  const auto peer = caller_->remote_endpoint(ec);
  if (ec) return {};
  const auto address = peer.address();
  return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
         std::to_string(peer.port());
}

const FormValues& Request::form() const {
  if (!form_) {
    form_ = FormValues::parse(method(), message()[boost::beast::http::field::content_type],
                              message().body(), rawQuery());
  }
  return *form_;
}

}  // namespace vantrel::http
