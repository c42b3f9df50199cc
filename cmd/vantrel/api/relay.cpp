#include <expected>
#include <memory>
#include <string>

#include "cmd/vantrel/vantrel.hpp"

namespace vantrel {
namespace {

// The most of an answer an endpoint reads whole to filter it: far above a
// metadata or metric-name document, and a bound on what one request holds.
constexpr std::size_t kMaxWholeAnswerBytes = 32 * 1024 * 1024;

// An upstream status is relayed with the upstream body only when it is a
// final status that carries one: an interim or switching status, one that
// forbids a body (204, 205, 304) or a number outside HTTP's range would make
// the answer written to the caller malformed or framed differently than its
// body.
bool isRelayable(long status) {
  return status >= 200 && status <= 599 && status != 204 && status != 205 && status != 304;
}

// The rest of an answer relayed as it arrives. A failure there comes after
// the status went out, so it cannot become a 500: it gets the error line an
// answer failing whole gets, and the caller's connection ends.
class LoggedOnFailure final : public http::BodySource {
 public:
  LoggedOnFailure(std::unique_ptr<http::BodySource> source, Logger& logger)
      : source_(std::move(source)), logger_(logger) {}

  std::optional<std::uint64_t> remaining() const override { return source_->remaining(); }

  boost::asio::awaitable<std::expected<std::string_view, std::string>> next() override {
    auto part = co_await source_->next();
    if (!part) logger_.log(Level::error, {{"err", part.error()}});
    co_return part;
  }

  boost::asio::awaitable<std::optional<Moved>> moveTo(boost::asio::ip::tcp::socket& sink,
                                                      bool chunkedToSink) override {
    auto moved = co_await source_->moveTo(sink, chunkedToSink);
    if (moved && moved->end == Moved::End::sourceFailed) {
      logger_.log(Level::error, {{"err", moved->error}});
    }
    co_return moved;
  }

 private:
  std::unique_ptr<http::BodySource> source_;
  Logger& logger_;
};

apiFuncResult failed(std::int64_t code, std::string cause,
                     std::optional<std::chrono::nanoseconds> took = std::nullopt) {
  return apiFuncResult{
      .data = {}, .err = Error{.code = code, .e = std::move(cause)}, .upstream = took};
}

UpstreamOutcome outcomeOf(const http::Exchange& answer) {
  if (!answer.ok()) return UpstreamOutcome::failed;
  return isRelayable(answer.status) ? UpstreamOutcome::relayed : UpstreamOutcome::unrelayable;
}

}  // namespace

boost::asio::awaitable<apiFuncResult> Vantrel::forward(http::Request& request,
                                                       UpstreamRequest upstream,
                                                       const std::string& projectId) {
  const std::string& target = upstream.target;
  if (logger->enabled(Level::debug)) {
    // The parameters of a POST are shown as a query string too: what
    // Prometheus reads, wherever they travel.
    std::string sent = prometheusClient->origin() + target;
    if (!upstream.formBody.empty()) sent += '?' + upstream.formBody;
    logger->log(Level::debug, {{"msg", std::move(sent)}});
  }
  // One project's queries never share a connection with another's: bytes a
  // faulty Prometheus writes behind one answer can reach the same project's
  // callers at worst. All projects at once is a group of its own.
  const auto started = std::chrono::steady_clock::now();
  http::Exchange answer = co_await prometheusClient->send(
      upstream.method, target, std::move(upstream.formBody), projectId, request.cancellation());
  const std::chrono::nanoseconds took = std::chrono::steady_clock::now() - started;
  metrics->upstreamExchange(outcomeOf(answer), answer.ok() ? answer.status : 0, took);
  if (!answer.ok()) {
    logger->log(Level::error, {{"err", answer.error}});
    co_return failed(500, std::move(answer.error), took);
  }
  if (!isRelayable(answer.status)) {
    std::string cause = http::failure(upstream.method, prometheusClient->origin() + target,
                                      "answered with status " + std::to_string(answer.status) +
                                          ", which cannot be relayed")
                            .error;
    logger->log(Level::error, {{"err", cause}});
    co_return failed(502, std::move(cause), took);
  }
  apiFuncResult relayed{.data = std::move(answer.body),
                        .err = std::nullopt,
                        .status = static_cast<unsigned>(answer.status),
                        .upstream = took};
  if (answer.rest != nullptr) {
    relayed.rest = std::make_unique<LoggedOnFailure>(std::move(answer.rest), *logger);
  }
  co_return relayed;
}

boost::asio::awaitable<std::expected<Vantrel::WholeAnswer, apiFuncResult>> Vantrel::fetchWhole(
    http::Request& request, const std::string& target, const std::string& projectId) {
  if (logger->enabled(Level::debug)) {
    logger->log(Level::debug, {{"msg", prometheusClient->origin() + target}});
  }
  const auto started = std::chrono::steady_clock::now();
  http::Exchange answer =
      co_await prometheusClient->send("GET", target, {}, projectId, request.cancellation());
  metrics->upstreamExchange(outcomeOf(answer), answer.ok() ? answer.status : 0,
                            std::chrono::steady_clock::now() - started);
  if (!answer.ok()) {
    logger->log(Level::error, {{"err", answer.error}});
    co_return std::unexpected(failed(500, std::move(answer.error)));
  }
  if (!isRelayable(answer.status)) {
    std::string cause = http::failure("GET", prometheusClient->origin() + target,
                                      "answered with status " + std::to_string(answer.status) +
                                          ", which cannot be relayed")
                            .error;
    logger->log(Level::error, {{"err", cause}});
    co_return std::unexpected(failed(502, std::move(cause)));
  }
  std::string body = std::move(answer.body);
  if (answer.rest != nullptr) {
    for (;;) {
      auto part = co_await answer.rest->next();
      if (!part) {
        logger->log(Level::error, {{"err", part.error()}});
        co_return std::unexpected(failed(500, std::move(part.error())));
      }
      if (part->empty()) break;
      if (body.size() + part->size() > kMaxWholeAnswerBytes) {
        std::string cause =
            http::failure("GET", prometheusClient->origin() + target,
                          "answered with more than " + std::to_string(kMaxWholeAnswerBytes) +
                              " bytes, too many to filter")
                .error;
        logger->log(Level::error, {{"err", cause}});
        co_return std::unexpected(failed(502, std::move(cause)));
      }
      body.append(*part);
    }
  }
  co_return WholeAnswer{.status = static_cast<unsigned>(answer.status), .body = std::move(body)};
}

}  // namespace vantrel
