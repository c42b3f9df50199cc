#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/wire/body_source.hpp"

namespace vantrel::http {

// What both clients call themselves in "User-Agent": "vantrel/" and the
// version the binary was built as.
std::string_view userAgent();

// What an HTTP client gives back for one exchange.
struct Exchange {
  long status = 0;    // 0: no answer arrived, or the client refused it
  std::string body;   // decoded; on a failure while reading, the part read
  std::string error;  // empty on success; else names the URL and the cause
  // Set when the answer outgrew what the client holds: `body` is its first
  // part, this the rest, to be read as it arrives. Set too for a whole body
  // whose rest the client read into a pipe: it is all there, and relayed
  // from the pipe without being copied.
  std::unique_ptr<BodySource> rest = nullptr;
  // Every value of the header the request named in `answerHeader`.
  std::vector<std::string> answerHeader = {};
  bool ok() const { return error.empty(); }
};

// A failed exchange whose error reads like `Get "https://h/p": cause`: the
// method with only its first letter in capitals, then the quoted URL.
// A query string longer than 8 KiB is cut there, with a mark.
Exchange failure(std::string_view method, std::string_view url, std::string_view cause);

}  // namespace vantrel::http
