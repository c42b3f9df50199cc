#include <algorithm>
#include <chrono>
#include <exception>

#include "cmd/vantrel/auth/credential.hpp"
#include "cmd/vantrel/auth/identity.hpp"
#include "cmd/vantrel/vantrel.hpp"

namespace vantrel {
namespace {

using Clock = cache::TokenCache<ValidatedIdentity>::Clock;

// A TTL beyond this is as good as forever and keeps the clock arithmetic safe.
constexpr std::int64_t kMaxTtlSeconds = 100LL * 365 * 24 * 3600;

// The instant until which a validated outcome may be used: `ttlSeconds` from
// now, and never past the token's own expiry when the document names one.
Clock::time_point entryExpiry(std::int64_t ttlSeconds,
                              std::optional<std::chrono::system_clock::time_point> tokenExpiry) {
  const auto now = Clock::now();
  auto expiry = now + std::chrono::seconds(std::min(ttlSeconds, kMaxTtlSeconds));
  if (tokenExpiry) {
    const auto left = *tokenExpiry - std::chrono::system_clock::now();
    expiry = std::min(expiry, now + std::chrono::duration_cast<Clock::duration>(left));
  }
  return expiry;
}

Error unauthorized() { return Error{.code = 401, .e = std::nullopt}; }

}  // namespace

boost::asio::awaitable<authResult> Vantrel::authenticate(http::Request& request) {
  const auto credential = readCredential(request.message());
  if (!credential) co_return authResult{.projectId = std::nullopt, .err = unauthorized()};
  // Without a session back-end a short token cannot be valid.
  if (!credential->keystoneMode && cfg.BackendAuthUrl.empty()) {
    co_return authResult{.projectId = std::nullopt, .err = unauthorized()};
  }
  if (credential->cacheKey.empty()) {
    co_return authResult{.projectId = std::nullopt,
                         .err = Error{.code = 500, .e = "SHA-256 is not available"}};
  }

  ValidationOutcome outcome;
  // A credential already in the cache is answered from it without joining the
  // group; a miss still goes through the group, which looks again first, so
  // that one burst of a new credential makes one validation.
  if (auto cached = tokens->get(credential->cacheKey)) {
    metrics->tokenLookup(true);
    outcome.identity = std::move(*cached);
  } else {
    metrics->tokenLookup(false);
    bool ranHere = false;
    try {
      outcome = co_await group.run(credential->cacheKey, [&]() {
        ranHere = true;
        return validate(request, *credential);
      });
    } catch (const std::exception& failure) {
      outcome.err = Error{.code = 500, .e = failure.what()};
    }
    if (!ranHere) metrics->coalescedWait();
  }
  if (outcome.err) co_return authResult{.projectId = std::nullopt, .err = outcome.err};

  // The body is read only for a caller whose credential holds. When it cannot
  // be read the server answers for it (413, 400) or closes the connection.
  const bool bodyReceived =
      request.bodyPending() ? co_await request.receiveBody() : request.bodyReceived();
  if (!bodyReceived) {
    co_return authResult{.projectId = std::nullopt,
                         .err = Error{.code = 400, .e = "the request body could not be read"}};
  }

  // Seeing all projects is decided for each request, so a cached outcome never
  // carries one request's choice over to another.
  const ValidatedIdentity& identity = *outcome.identity;
  authResult result{.projectId = identity.projectId, .err = std::nullopt};
  if (identity.isAdmin && parseTruth(request.form().value("all_projects"))) {
    result.projectId = std::string();
  }
  if (cfg.AccessLog) {
    result.user = identity.user;
  }
  co_return result;
}

boost::asio::awaitable<ValidationOutcome> Vantrel::validate(http::Request& request,
                                                            const Credential& credential) {
  if (auto cached = tokens->get(credential.cacheKey)) {
    co_return ValidationOutcome{.identity = std::move(*cached), .err = std::nullopt};
  }
  const auto started = std::chrono::steady_clock::now();
  ValidationOutcome outcome = co_await askValidator(request, credential);
  const ValidationResult result = outcome.identity ? ValidationResult::ok
                                  : outcome.err && outcome.err->code == 401
                                      ? ValidationResult::refused
                                      : ValidationResult::failed;
  metrics->validated(
      credential.keystoneMode ? ValidationBackend::keystone : ValidationBackend::session, result,
      std::chrono::steady_clock::now() - started);
  co_return outcome;
}

boost::asio::awaitable<ValidationOutcome> Vantrel::askValidator(http::Request& request,
                                                                const Credential& credential) {
  logger->log(Level::debug, {{"msg", "Validate token"}});

  http::OutgoingRequest outgoing;
  outgoing.method = "GET";
  outgoing.url = credential.keystoneMode ? "https://" + cfg.KeystoneAddress + cfg.KeystoneAuthUrl
                                         : cfg.BackendAuthUrl;
  // The catalogue is never read, and it is most of a Keystone answer.
  if (credential.keystoneMode) {
    outgoing.url +=
        cfg.KeystoneAuthUrl.find('?') == std::string::npos ? "?nocatalog" : "&nocatalog";
  }
  outgoing.headers = {{"Cookie", sessionCookieHeader(credential.cookieValue)},
                      {"X-Auth-Token", credential.token},
                      {"X-Subject-Token", credential.token}};
  outgoing.originBoundHeaders = {"Cookie", "X-Auth-Token", "X-Subject-Token"};
  // Keystone names in its answer the token it validated.
  if (credential.keystoneMode) outgoing.answerHeader = "X-Subject-Token";
  const std::string url = outgoing.url;

  http::Exchange answer =
      co_await keystoneClient->send(std::move(outgoing), request.cancellation());
  const bool redirectFailure = answer.status >= 300 && answer.status < 400;
  if (!answer.ok() && (answer.status == 0 || redirectFailure)) {
    logger->log(Level::error, {{"err", answer.error}});
    co_return ValidationOutcome{.identity = std::nullopt,
                                .err = Error{.code = 500, .e = std::move(answer.error)}};
  }
  if (answer.status != 200) {
    co_return ValidationOutcome{.identity = std::nullopt, .err = unauthorized()};
  }
  // The answer must name this token. Bytes a peer writes late on a reused
  // connection are read as the next request's answer, and that request may
  // carry another token.
  if (std::ranges::any_of(answer.answerHeader,
                          [&](const std::string& named) { return named != credential.token; })) {
    std::string error = http::failure("GET", url, "answered for another token").error;
    logger->log(Level::error, {{"err", error}});
    co_return ValidationOutcome{.identity = std::nullopt,
                                .err = Error{.code = 500, .e = std::move(error)}};
  }
  // A body cut short by a failure while reading is decoded as far as it came.
  logger->log(Level::info, {{"msg", Bytes{answer.body}}});

  std::optional<std::string> projectId;
  bool isAdmin = false;
  std::optional<UserNames> user;
  std::optional<std::chrono::system_clock::time_point> tokenExpiry;
  if (credential.keystoneMode) {
    const Token token = decodeToken(answer.body);
    projectId = token.GetProjectId();
    isAdmin = projectId && token.IsAdmin();
    tokenExpiry = token.ExpiresAt;
    if (cfg.AccessLog) user = UserNames{.id = token.User.Id, .name = token.User.Name};
  } else {
    const Session session = decodeSession(answer.body);
    projectId = session.GetProjectId();
    isAdmin = projectId && session.IsAdmin();
  }
  if (!projectId) co_return ValidationOutcome{.identity = std::nullopt, .err = unauthorized()};

  ValidatedIdentity identity{
      .projectId = std::move(*projectId), .isAdmin = isAdmin, .user = std::move(user)};
  if (cfg.CacheItemTTL > 0) {
    tokens->put(credential.cacheKey, identity, entryExpiry(cfg.CacheItemTTL, tokenExpiry));
  }
  co_return ValidationOutcome{.identity = std::move(identity), .err = std::nullopt};
}

}  // namespace vantrel
