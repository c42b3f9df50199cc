#pragma once

#include <string>

#include "http/server/request.hpp"

namespace vantrel::http {

// The head of `response` as it goes on the wire: the status line, each field
// as set, and the empty line. Written by hand because Beast's serializer cost
// more than the rest of sending a small answer, and the head is one short
// string that goes out with the body in one system call.
std::string answerHead(const Response& response);

}  // namespace vantrel::http
