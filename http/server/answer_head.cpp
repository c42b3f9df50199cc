#include "http/server/answer_head.hpp"

#include <charconv>

namespace vantrel::http {

std::string answerHead(const Response& response) {
  const std::string_view reason = response.reason();
  std::size_t size = 32 + reason.size();
  for (const auto& field : response) size += field.name_string().size() + field.value().size() + 4;

  std::string head;
  head.reserve(size);
  head += "HTTP/";
  head += static_cast<char>('0' + response.version() / 10 % 10);
  head += '.';
  head += static_cast<char>('0' + response.version() % 10);
  head += ' ';
  char code[8];
  const auto written = std::to_chars(code, code + sizeof code, response.result_int());
  head.append(code, written.ptr);
  head += ' ';
  head += reason;
  head += "\r\n";
  for (const auto& field : response) {
    head += field.name_string();
    head += ": ";
    head += field.value();
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace vantrel::http
