#include "http/client/exchange.hpp"

#include <cctype>
#include <string>

namespace vantrel::http {

Exchange failure(std::string_view method, std::string_view url, std::string_view cause) {
  Exchange exchange;
  std::string& out = exchange.error;
  out.reserve(method.size() + url.size() + cause.size() + 5);
  for (std::size_t i = 0; i < method.size(); ++i) {
    const auto c = static_cast<unsigned char>(method[i]);
    out += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  out += " \"";
  // A query travels in the URL and may be megabytes long: an error line
  // keeps the first 8 KiB of its query string and says how much was cut.
  constexpr std::size_t kKeptQuery = 8 << 10;
  const std::size_t question = url.find('?');
  if (question != std::string_view::npos && url.size() - question - 1 > kKeptQuery) {
    const std::size_t kept = question + 1 + kKeptQuery;
    out += url.substr(0, kept);
    out += "...[" + std::to_string(url.size() - kept) + " bytes cut]";
  } else {
    out += url;
  }
  out += "\": ";
  out += cause;
  return exchange;
}

}  // namespace vantrel::http
