#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/server/request.hpp"

namespace vantrel {

// Tokens longer than this are Keystone tokens; shorter ones go to the session
// back-end together with the session cookie.
inline constexpr std::size_t kMaxSessionTokenBytes = 100;

// The credential of one request.
struct Credential {
  std::string token;
  std::string cookieValue;
  bool keystoneMode = false;
  // Digest of the cookie value and the token, each prefixed by its length, so
  // that no two credentials share a key and no raw credential is kept; empty
  // when the digest could not be computed, and then never looked up.
  std::string cacheKey;
};

// Reads the credential: the first "X-Auth-Token" value (absent or empty: no
// credential), the session selector from the first byte of "X-Session-Id"
// and the value of the matching "session" cookie.
std::optional<Credential> readCredential(const http::Message& message);

// The value of the first valid cookie named `name` in the "Cookie" headers,
// surrounding double quotes removed, or the empty text.
std::string cookieValue(const http::Message& message, std::string_view name);

// The "Cookie" header that gives the cookie "session" `value`.
std::string sessionCookieHeader(std::string_view value);

// True for "1", "t", "T", "TRUE", "true" and "True".
bool parseTruth(std::string_view text);

}  // namespace vantrel
