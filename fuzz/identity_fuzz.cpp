// Reads arbitrary bytes as the answers of the two validation back-ends: a
// Keystone token description and a session back-end's "whoami". Nothing may
// crash, hang or leak; a body that is not one JSON value must leave the
// whole document empty (no project, no administrator); a project is never
// the empty text; an expiry stays within the clamped range.

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cmd/vantrel/auth/identity.hpp"
#include "fuzz/finding.hpp"

namespace {

using vantrel::fuzz::fail;

using namespace vantrel;

// Whether Boost.JSON takes the body as one value with the decoder's options.
// Lone UTF-16 surrogates in escapes, which the decoder replaces first, are
// left to the decoder's own tests.
bool isJson(std::string_view body) {
  boost::json::parse_options options;
  options.max_depth = 10000;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  (void)boost::json::parse(body, ec, {}, options);
  return !ec;
}

void checkScope(const Scope& scope, std::string_view body) {
  if (const auto project = scope.GetProjectId(); project && project->empty()) {
    fail("an empty project from", body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const ValidatedToken validated = decodeValidatedToken(body);
  const Token token = decodeToken(body);
  const Session session = decodeSession(body);

  checkScope(validated.Token, body);
  checkScope(token, body);
  checkScope(session, body);
  if (token.GetProjectId() != validated.Token.GetProjectId() ||
      token.IsAdmin() != validated.Token.IsAdmin()) {
    fail("the two token decoders disagree on", body);
  }
  if (const auto expires = validated.Token.ExpiresAt) {
    using namespace std::chrono;
    const auto earliest = sys_days(year(1970) / 1 / 1);
    const auto latest = sys_days(year(2200) / 1 / 1) + days(1);
    if (*expires < earliest || *expires > latest) fail("an expiry out of range from", body);
  }

  if (body.find("\\u") == std::string_view::npos && !isJson(body)) {
    if (validated.Token.GetProjectId() || validated.Token.IsAdmin() ||
        !validated.Token.Roles.empty() || validated.Token.ExpiresAt) {
      fail("a token read from what is not JSON", body);
    }
    if (session.GetProjectId() || session.IsAdmin() || session.Roles || session.DomainId) {
      fail("a session read from what is not JSON", body);
    }
  }
  return 0;
}
