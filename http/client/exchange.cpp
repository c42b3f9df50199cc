/*
 * Builds the failed form of an exchange: status stays 0 and the error is never empty, so ok() is
 * false.
 */
#include "http/client/exchange.hpp"

#include <cctype>

namespace vantrel::http {

Exchange failure(std::string_view method, std::string_view url, std::string_view cause) {
  Exchange exchange;
  std::string& out = exchange.error;
  // Five for the separators: two characters before the URL, three after it.
  out.reserve(method.size() + url.size() + cause.size() + 5);
  for (std::size_t i = 0; i < method.size(); ++i) {
    const auto c = static_cast<unsigned char>(method[i]);
    out += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  out += " \"";
  out += url;
  out += "\": ";
  out += cause;
  return exchange;
}

}  // namespace vantrel::http
