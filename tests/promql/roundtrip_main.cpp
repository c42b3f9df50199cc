// A line-oriented front end to the parser for tests written in other
// languages: each input line is an expression in hexadecimal; each output
// line is "OK " and the printed form, or "ERR " and the parser's error, also
// in hexadecimal, so that any bytes travel unharmed.

#include <iostream>
#include <string>
#include <string_view>

#include "promql/promql.hpp"

namespace {

std::string fromHex(std::string_view hex) {
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
  }
  return out;
}

std::string toHex(std::string_view text) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    const vantrel::promql::ParseResult r = vantrel::promql::parse(fromHex(line));
    if (r.expr) {
      std::cout << "OK " << toHex(vantrel::promql::print(*r.expr)) << '\n';
    } else {
      std::cout << "ERR " << toHex(r.error) << '\n';
    }
    std::cout.flush();
  }
  return 0;
}
