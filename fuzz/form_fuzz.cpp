// Reads arbitrary bytes as url-encoded text: a query string and a form body,
// through the same reader the handlers use. Besides never crashing, the
// pairs must survive being written out again: escaping every name and value
// and joining them gives text that reads back to the same pairs. The input's
// first line is the Content-Type, the second the query, the rest the body.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/finding.hpp"
#include "http/server/form.hpp"

namespace {

using vantrel::fuzz::fail;

using namespace vantrel::http;

std::string escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '_' || b == '.' || b == '~') {
      out.push_back(c);
    } else if (b == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

void checkPairs(std::string_view text) {
  const Values pairs = parseQueryString(text);
  if (pairs.size() > kMaxQueryPairs) fail("more pairs than allowed from", text);
  std::string written;
  for (const auto& [name, value] : pairs) {
    if (!written.empty()) written += '&';
    written += escape(name);
    written += '=';
    written += escape(value);
  }
  if (parseQueryString(written) != pairs) fail("pairs do not read back from", written);
}

std::string_view takeLine(std::string_view& text) {
  const std::size_t lf = text.find('\n');
  const std::string_view line = text.substr(0, lf);
  text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view contentType = takeLine(rest);
  const std::string_view query = takeLine(rest);
  const std::string_view body = rest;

  checkPairs(query);
  checkPairs(body);

  const FormValues post = FormValues::parse("POST", contentType, body, query);
  if (post.urlFields() != parseQueryString(query)) fail("query fields differ for", query);
  const FormValues get = FormValues::parse("GET", contentType, body, query);
  if (!get.bodyFields().empty()) fail("a GET took body fields with", contentType);
  for (const FormValues* form : {&post, &get}) {
    for (const Values* values :
         {&form->bodyFields(), &form->urlFields(), &form->multipartFields()}) {
      for (const auto& [name, value] : *values) {
        if (!form->has(name)) fail("a field read is not there", name);
        (void)form->value(name);
      }
    }
  }
  return 0;
}
