// Reads arbitrary bytes as the server reads a connection: request after
// request through Beast's parser with the server's limits, the reads cut at
// varying places, then the checks the server makes on a head, the target
// path, routing with the service's routes (label APIs included), the
// label-values route's path parameter and the request's form values.
// Nothing may crash, hang or leak, and the router's own answers must hold:
// a redirect leads, on this origin, to a registered route.

#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/byte_stream.hpp"
#include "fuzz/finding.hpp"
#include "http/server/request.hpp"
#include "http/server/router.hpp"
#include "http/server/target.hpp"

namespace {

using vantrel::fuzz::fail;

namespace bhttp = boost::beast::http;
using namespace vantrel::http;

// The server's head limit; its body limit (32 MiB) is beyond any input, so a
// smaller one lets the fuzzer reach the refusal with inputs of usual size.
constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;
constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// Requests read from one input, as a pipelining caller would send them.
constexpr int kMaxRequests = 16;

constexpr std::string_view kLabelValues = "/api/v1/label/:name/values";

// The service's routes with the label APIs enabled (cmd/vantrel/api/endpoints.cpp).
const Router& serviceRouter() {
  static const Router router = [] {
    Router r;
    // Handlers are never run here: a coroutine in this file trips clang
    // 14's coverage instrumentation.
    for (const char* path : {"/api/v1/query", "/api/v1/query_range", "/api/v1/labels",
                             "/api/v1/series", "/api/v1/query_exemplars"}) {
      r.handle("GET", path, Handler{});
      r.handle("POST", path, Handler{});
    }
    for (const std::string_view path : {kLabelValues, std::string_view("/api/v1/metadata"),
                                        std::string_view("/api/v1/status/buildinfo")}) {
      r.handle("GET", std::string(path), Handler{});
    }
    return r;
  }();
  return router;
}

// A redirect must lead to a route of this service: a path on this origin
// (never "//host", which a browser takes for another one), on one line.
void checkRedirect(const Request& request, const Response& response) {
  const std::string_view location = response[bhttp::field::location];
  if (location.empty()) fail("redirect without a location", request.path());
  if (location.front() != '/' || location.starts_with("//")) {
    fail("redirect off this origin", location);
  }
  if (location.find_first_of("\r\n") != std::string_view::npos) {
    fail("redirect location breaks the line", location);
  }
  const auto path = decodeTargetPath(request.method(), location);
  if (!path) fail("redirect location does not decode", location);
  if (!serviceRouter().find(request.method(), *path)) fail("redirect to no route", location);
}

void serve(Request& request) {
  const Router& router = serviceRouter();
  if (router.find(request.method(), request.path())) {
    // What the handlers read.
    const FormValues& form = request.form();
    (void)form.value("query");
    (void)form.has("all_projects");
    for (const auto* fields : {&form.bodyFields(), &form.urlFields(), &form.multipartFields()}) {
      for (const auto& [name, value] : *fields) (void)(name == "match[]" && value.empty());
    }
    // A label name is one whole segment of the decoded path.
    const std::string_view name = pathParameter(kLabelValues, request.path(), "name");
    if (!name.empty() && (name.find('/') != std::string_view::npos ||
                          request.path() != "/api/v1/label/" + std::string(name) + "/values")) {
      fail("label name is not one segment of the path", request.path());
    }
    return;
  }
  const Response response = router.answer(request);
  switch (response.result()) {
    case bhttp::status::moved_permanently:
    case bhttp::status::temporary_redirect:
      checkRedirect(request, response);
      break;
    case bhttp::status::ok:
      if (request.method() != "OPTIONS") fail("router answered 200 for", request.method());
      break;
    case bhttp::status::method_not_allowed:
    case bhttp::status::not_found:
    case bhttp::status::uri_too_long:  // a redirect whose Location would be too long
      break;
    default:
      fail("router gave an unexpected status", response.reason());
  }
}

// One request off the connection, as the server's exchange reads it. Gives
// whether the connection goes on.
bool exchange(vantrel::fuzz::ByteStream& stream, std::string& buffer) {
  bhttp::request_parser<vantrel::http::BoundedStringBody> parser;
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(kMaxBodyBytes);

  boost::system::error_code ec;
  if (vantrel::fuzz::readMessagePart(parser, stream, buffer, true, ec) || ec) return false;
  const auto& header = parser.get();
  if (header.version() / 10 != 1) return false;
  auto path = decodeTargetPath(header.method_string(), header.target());
  if (!path || (header.version() >= 11 && header.find(bhttp::field::host) == header.end())) {
    return false;
  }
  if (vantrel::fuzz::readMessagePart(parser, stream, buffer, false, ec) || ec) return false;

  boost::asio::cancellation_signal leave;
  Request request(parser.release(), std::move(*path), leave.slot());
  const bool keepAlive = request.message().keep_alive();
  serve(request);
  return keepAlive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel::fuzz::ByteStream stream(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string buffer;
  for (int i = 0; i < kMaxRequests; ++i) {
    if (!exchange(stream, buffer)) break;
    if (buffer.empty() && stream.atEnd()) break;
  }
  return 0;
}
