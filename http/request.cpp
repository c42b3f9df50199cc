#include "http/request.hpp"

namespace vantrel::http {
namespace {

// The target up to any fragment; clients do not send one, but a stray "#"
// must not end up in the query.
std::string_view withoutFragment(std::string_view target) {
  return target.substr(0, target.find('#'));
}

}  // namespace

std::string_view Request::rawQuery() const {
  const std::string_view target = withoutFragment(message_.target());
  const std::size_t question = target.find('?');
  return question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
}

bool Request::hasQuery() const {
  return withoutFragment(message_.target()).find('?') != std::string_view::npos;
}

const FormValues& Request::form() const {
  if (!form_) {
    form_ = FormValues::parse(method(), message_[boost::beast::http::field::content_type],
                              message_.body(), rawQuery());
  }
  return *form_;
}

}  // namespace vantrel::http
