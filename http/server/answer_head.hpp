#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/server/request.hpp"

namespace vantrel::http {

// The head of `response` as it goes on the wire: the status line, each field
// as set, and the empty line. Written by hand because Beast's serializer cost
// more than the rest of sending a small answer, and the head is one short
// string that goes out with the body in one system call.
std::string answerHead(const Response& response);

// The head of an answer sent whole, framed here: the status line, the
// answer's fields but its Content-Length, then Content-Length `length` and,
// where the version's default differs from `keepAlive`, Connection. The same
// head Beast's framing would give (`content_length`, then `keep_alive`)
// without its field tree's work, which cost more than the rest of the head.
// Nothing for an answer that frames itself: a status without a body, or a
// Connection or Transfer-Encoding field of its own.
std::optional<std::string> wholeAnswerHead(const Response& response, std::uint64_t length,
                                           bool keepAlive);

}  // namespace vantrel::http
