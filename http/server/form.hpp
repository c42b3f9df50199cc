#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::http {

// Name/value pairs in their order of appearance; one name may occur many times.
using Values = std::vector<std::pair<std::string, std::string>>;

// A url-encoded body larger than this contributes no form values.
inline constexpr std::size_t kMaxFormBodyBytes = 10 * 1024 * 1024;

// A query string or body with more name/value pairs than this gives none.
inline constexpr std::size_t kMaxQueryPairs = 10000;

// Reads a query string (or a url-encoded body): pieces split at "&", empty
// pieces and pieces holding ";" skipped, name and value split at the first "=",
// "+" read as a blank and "%XX" as that byte; a piece with any other "%" is
// skipped. Appends the pairs to `out` in order.
void parseQueryString(std::string_view text, Values& out);
Values parseQueryString(std::string_view text);

// The form values of one request, parsed once: the fields of a url-encoded
// POST body, then the URL's query string, then the non-file fields of a
// multipart/form-data body. A body that cannot be read gives nothing.
class FormValues {
 public:
  FormValues() = default;
  static FormValues parse(std::string_view method, std::string_view contentType,
                          std::string_view body, std::string_view rawQuery);

  // First value under `name`, or the empty text.
  std::string_view value(std::string_view name) const;
  // True when `name` occurs at all.
  bool has(std::string_view name) const;

  const Values& bodyFields() const { return body_; }            // url-encoded POST body
  const Values& urlFields() const { return url_; }              // URL query string
  const Values& multipartFields() const { return multipart_; }  // non-file fields

 private:
  Values body_;
  Values url_;
  Values multipart_;
};

}  // namespace vantrel::http
