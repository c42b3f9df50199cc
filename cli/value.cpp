#include "cli/value.hpp"

#include "cli/number.hpp"

namespace vantrel::cli {

std::optional<std::string> StringValue::set(std::string_view text) {
  target_.assign(text);
  return std::nullopt;
}

std::optional<std::string> BoolValue::set(std::string_view text) {
  if (text != "true" && text != "false") {
    return "expected true or false, got " + std::string(text);
  }
  target_ = text == "true";
  return std::nullopt;
}

std::optional<std::string> Int64Value::set(std::string_view text) {
  const auto value = parseTruncatedInt64(text);
  if (!value) return value.error();
  target_ = *value;
  return std::nullopt;
}

}  // namespace vantrel::cli
