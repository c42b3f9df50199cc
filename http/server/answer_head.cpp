/*
 * Turns a response's status and fields into the text sent ahead of its body, in one string
 * reserved up front. Both public functions share the size estimate and the line writers. One
 * copies the fields as they stand; the other sets the framing fields itself, or returns nothing
 * when the response rules that out.
 */
#include "http/server/answer_head.hpp"

#include <charconv>
#include <string_view>

namespace vantrel::http {
namespace {

namespace bhttp = boost::beast::http;

// Room for the status line, the empty line and the framing fields.
constexpr std::size_t kHeadOverhead = 96;

// The 4 is ": " plus the line end. The fixed part needs at most 79 of its 96 bytes: 17 for the
// status line and empty line, 38 for a 20-digit Content-Length, 24 for "Connection: keep-alive".
std::size_t fieldsSize(const Response& response) {
  std::size_t size = kHeadOverhead + response.reason().size();
  for (const auto& field : response) size += field.name_string().size() + field.value().size() + 4;
  return size;
}

void appendStatusLine(std::string& head, const Response& response) {
  head += "HTTP/";
  // The version is major times ten plus minor: 11 gives "1.1".
  head += static_cast<char>('0' + response.version() / 10 % 10);
  head += '.';
  head += static_cast<char>('0' + response.version() % 10);
  head += ' ';
  char code[8];
  const auto written = std::to_chars(code, code + sizeof code, response.result_int());
  head.append(code, written.ptr);
  head += ' ';
  head += response.reason();
  head += "\r\n";
}

void appendField(std::string& head, std::string_view name, std::string_view value) {
  head += name;
  head += ": ";
  head += value;
  head += "\r\n";
}

}  // namespace

std::string answerHead(const Response& response) {
  std::string head;
  head.reserve(fieldsSize(response));
  appendStatusLine(head, response);
  for (const auto& field : response) appendField(head, field.name_string(), field.value());
  head += "\r\n";
  return head;
}

std::optional<std::string> wholeAnswerHead(const Response& response, std::uint64_t length,
                                           bool keepAlive) {
  const unsigned status = response.result_int();
  if (status < 200 || status == 204 || status == 304) return std::nullopt;
  std::string head;
  head.reserve(fieldsSize(response));
  appendStatusLine(head, response);
  for (const auto& field : response) {
    const bhttp::field name = field.name();
    if (name == bhttp::field::connection || name == bhttp::field::transfer_encoding) {
      return std::nullopt;
    }
    if (name != bhttp::field::content_length) {
      appendField(head, field.name_string(), field.value());
    }
  }
  // The largest 64-bit length has 20 digits, so the conversion cannot run out of room.
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, length);
  appendField(head, "Content-Length", std::string_view(digits, written.ptr));
  // Version 11 persists unless told otherwise and version 10 closes, so 11 with `keepAlive` true
  // needs no field.
  if (response.version() >= 11 && !keepAlive) appendField(head, "Connection", "close");
  if (response.version() < 11 && keepAlive) appendField(head, "Connection", "keep-alive");
  head += "\r\n";
  return head;
}

}  // namespace vantrel::http
