// Reads arbitrary bytes as request header lines ("Name: value", one a line)
// and takes the credential from them as the service does. Nothing may crash;
// the token is the first X-Auth-Token value; a cookie value read holds only
// cookie bytes and reads back from the header written for it; and moving a
// byte between cookie and token changes the cache key.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/vantrel/auth/credential.hpp"
#include "fuzz/finding.hpp"

namespace {

using vantrel::fuzz::fail;

using namespace vantrel;
namespace bhttp = boost::beast::http;

bool isCookieByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

// An empty value passes, so a credential read without a cookie still meets the check on its cookie
// value.
bool isCookieValue(std::string_view value) {
  for (const char c : value) {
    if (!isCookieByte(c)) return false;
  }
  return true;
}

// The target and verb are fixed; just the header lines come from the input. A carriage return
// before the line feed is not stripped and stays in the value.
http::Message headersOf(std::string_view text) {
  http::Message message{bhttp::verb::get, "/api/v1/query", 11};
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Without a last line feed the whole rest goes; lf + 1 would wrap to 0 there, remove nothing
    // and loop forever.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    const std::size_t colon = line.find(':');
    // Lines with no colon or an empty name are skipped, since they give no field name to insert.
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    // insert keeps earlier fields of the same name where set would replace them, so repeated
    // X-Auth-Token lines all stay and find gives the first.
    message.insert(line.substr(0, colon), value);
  }
  return message;
}

// Only the first byte of the session id goes into the cookie's name: id "2" and cookie "abc" give
// "session2=abc", an empty id "session=abc".
http::Message withCredential(std::string_view token, std::string_view sessionId,
                             std::string_view cookie) {
  http::Message message{bhttp::verb::get, "/api/v1/query", 11};
  message.set("X-Auth-Token", token);
  message.set("X-Session-Id", sessionId);
  std::string name = "session";
  if (!sessionId.empty()) name += sessionId.front();
  message.set(bhttp::field::cookie, name + "=" + std::string(cookie));
  return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const http::Message message =
      headersOf(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto credential = readCredential(message);
  const auto token = message.find("X-Auth-Token");
  // An empty token counts as none, and this branch returns, so the code below may rely on a token
  // of at least one byte.
  if (token == message.end() || token->value().empty()) {
    if (credential) fail("a credential without a token", token->value());
    return 0;
  }
  if (!credential) fail("no credential for the token", token->value());
  if (credential->token != token->value()) fail("another token than the first", credential->token);
  // A token of exactly kMaxSessionTokenBytes still belongs to the session back-end; one byte more
  // selects Keystone.
  if (credential->keystoneMode != (credential->token.size() > kMaxSessionTokenBytes)) {
    fail("the wrong back-end for", credential->token);
  }
  if (credential->cacheKey.size() != 32) fail("a cache key that is no digest", credential->token);
  if (!isCookieValue(credential->cookieValue)) fail("a cookie value with", credential->cookieValue);

  http::Message cookie{bhttp::verb::get, "/", 11};
  cookie.set(bhttp::field::cookie, sessionCookieHeader(credential->cookieValue));
  if (cookieValue(cookie, "session") != credential->cookieValue) {
    fail("a cookie value does not read back", credential->cookieValue);
  }

  // The same bytes, split differently between cookie and token.
  const auto sessionId = message.find("X-Session-Id");
  const std::string_view id = sessionId == message.end() ? "" : sessionId->value();
  // Two bytes at least, so that a token is left after the move, and a first byte that a cookie
  // value can hold.
  if (credential->token.size() > 1 && isCookieByte(credential->token.front()) &&
      !credential->cookieValue.starts_with('"')) {
    // Cookie "ab" with token "xyz" becomes "abx" with "yz": both join to "abxyz", so a key made
    // from the plain joined text would be the same for both.
    const auto moved = readCredential(
        withCredential(std::string_view(credential->token).substr(1), id.substr(0, 1),
                       credential->cookieValue + credential->token.front()));
    if (!moved) fail("no credential after moving a byte", credential->token);
    // Keys are compared only if the longer cookie was read back whole; otherwise the two
    // credentials are not the same bytes split differently.
    if (moved->cookieValue == credential->cookieValue + credential->token.front() &&
        moved->cacheKey == credential->cacheKey) {
      fail("two credentials share a cache key", credential->token);
    }
  }
  return 0;
}
