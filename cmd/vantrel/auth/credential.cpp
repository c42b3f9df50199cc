#include "cmd/vantrel/auth/credential.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

#include "text/ascii.hpp"

namespace vantrel {
namespace {

bool isValidCookieName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!text::isTokenChar(c)) return false;
  }
  return true;
}

bool isValidCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != ';' && c != '\\';
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string_view> parseCookieValue(std::string_view raw) {
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
  }
  for (const char c : raw) {
    if (!isValidCookieValueByte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return raw;
}

void appendLengthPrefixed(EVP_MD_CTX* context, std::string_view text) {
  std::array<unsigned char, 8> length{};
  std::uint64_t n = text.size();
  for (auto& byte : length) {
    byte = static_cast<unsigned char>(n & 0xFF);
    n >>= 8;
  }
  EVP_DigestUpdate(context, length.data(), length.size());
  EVP_DigestUpdate(context, text.data(), text.size());
}

// Fetched once: with EVP_sha256() every EVP_DigestInit_ex looks the algorithm
// up again in the provider store, which cost more than hashing the key.
const EVP_MD* sha256() {
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return algorithm;
}

// The digest, or nothing when SHA-256 cannot be computed.
std::optional<std::string> digestKey(std::string_view cookie, std::string_view token) {
  // One digest context per thread, reset for each key: creating one costs
  // three allocations, and every request computes a key.
  struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  thread_local const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // A key that is not the digest would let credentials share a cache entry.
  if (context == nullptr || sha256() == nullptr ||
      EVP_DigestInit_ex(context.get(), sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  appendLengthPrefixed(context.get(), cookie);
  appendLengthPrefixed(context.get(), token);
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

}  // namespace

std::string cookieValue(const http::Message& message, std::string_view name) {
  const auto [first, last] = message.equal_range(boost::beast::http::field::cookie);
  for (auto field = first; field != last; ++field) {
    std::string_view rest = field->value();
    while (!rest.empty()) {
      const auto semicolon = rest.find(';');
      std::string_view part = trimBlanks(rest.substr(0, semicolon));
      rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
      if (part.empty()) continue;
      const auto equals = part.find('=');
      const std::string_view cookieName = part.substr(0, equals);
      if (!isValidCookieName(cookieName) || cookieName != name) continue;
      const std::string_view raw =
          equals == std::string_view::npos ? std::string_view{} : part.substr(equals + 1);
      if (const auto value = parseCookieValue(raw)) return std::string(*value);
    }
  }
  return {};
}

std::optional<Credential> readCredential(const http::Message& message) {
  const auto token = message.find("X-Auth-Token");
  if (token == message.end() || token->value().empty()) return std::nullopt;

  std::string cookieName = "session";
  const auto session = message.find("X-Session-Id");
  if (session != message.end() && !session->value().empty()) {
    cookieName += session->value().front();
  }

  Credential credential;
  credential.token = std::string(token->value());
  credential.cookieValue = cookieValue(message, cookieName);
  credential.keystoneMode = credential.token.size() > kMaxSessionTokenBytes;
  credential.cacheKey = digestKey(credential.cookieValue, credential.token).value_or(std::string());
  return credential;
}

std::string sessionCookieHeader(std::string_view value) {
  const bool quote = value.find_first_of(" ,") != std::string_view::npos;
  std::string header = "session=";
  if (quote) header += '"';
  header += value;
  if (quote) header += '"';
  return header;
}

bool parseTruth(std::string_view text) {
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
         text == "True";
}

}  // namespace vantrel
