// Reads arbitrary bytes as a multipart/form-data request: the first line is
// the Content-Type (whose "boundary" delimits the body), the rest the body.
// Besides never crashing, the fields read must survive being written out
// again as a plain multipart body with the same boundary.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/finding.hpp"
#include "http/server/form.hpp"
#include "http/server/media_type.hpp"
#include "http/server/multipart.hpp"

namespace {

using vantrel::fuzz::fail;
using vantrel::fuzz::quoted;

using namespace vantrel::http;

// A content that ends where it begins or holds the next delimiter cannot be
// written as it is; nor can a name with a line break.
bool writable(const Values& fields, std::string_view boundary) {
  const std::string dash = "--" + std::string(boundary);
  const std::string nlDash = "\r\n" + dash;
  for (const auto& [name, value] : fields) {
    if (name.find_first_of("\r\n") != std::string::npos) return false;
    if (value.starts_with(dash) || value.find(nlDash) != std::string::npos) return false;
  }
  return true;
}

std::string written(const Values& fields, std::string_view boundary) {
  std::string body = "preamble\r\n";
  for (const auto& [name, value] : fields) {
    body += "--";
    body += boundary;
    body += "\r\nContent-Disposition: form-data; name=" + quoted(name) + "\r\n\r\n";
    body += value;
    body += "\r\n";
  }
  body += "--";
  body += boundary;
  body += "--\r\n";
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t lf = input.find('\n');
  if (lf == std::string_view::npos) return 0;
  const std::string_view contentType = input.substr(0, lf);
  const std::string_view body = input.substr(lf + 1);

  const FormValues form = FormValues::parse("POST", contentType, body, "");
  const auto mediaType = parseMediaType(contentType);
  if (!mediaType) return 0;
  const auto boundary = mediaType->parameter("boundary");
  if (!boundary) return 0;
  const auto fields = parseMultipartFields(body, *boundary);
  if (!fields) return 0;
  if (fields->size() > kMaxMultipartParts) fail("more fields than parts allowed", contentType);
  if (mediaType->type == "multipart/form-data" && form.multipartFields() != *fields) {
    fail("the form's fields differ from the body's", contentType);
  }
  for (const auto& [name, value] : *fields) {
    if (name.empty()) fail("a field without a name", contentType);
  }
  if (!writable(*fields, *boundary)) return 0;
  const std::string again = written(*fields, *boundary);
  const auto reread = parseMultipartFields(again, *boundary);
  if (!reread) fail("written fields do not read", again);
  if (*reread != *fields) fail("written fields read differently", again);
  return 0;
}
