#include "http/client/exchange.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace vantrel::http {
namespace {

// The URL with the password of its user information, if any, replaced by
// "***", as Go's HTTP client writes it in an error: the URL of a peer may
// carry the credential the service logs in with, and error lines are logged.
void appendRedacted(std::string& out, std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    const std::size_t authority = scheme + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", authority), url.size());
    const std::size_t at = url.rfind('@', end - 1);
    if (at != std::string_view::npos && at >= authority) {
      const std::size_t colon = url.find(':', authority);
      if (colon < at) {
        out += url.substr(0, colon + 1);
        out += "***";
        out += url.substr(at);
        return;
      }
    }
  }
  out += url;
}

}  // namespace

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
    appendRedacted(out, url.substr(0, kept));
    out += "...[" + std::to_string(url.size() - kept) + " bytes cut]";
  } else {
    appendRedacted(out, url);
  }
  out += "\": ";
  out += cause;
  return exchange;
}

}  // namespace vantrel::http
