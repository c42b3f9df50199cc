#include "cmd/vantrel/front/request_trace.hpp"

#include <cstdio>

namespace vantrel {
namespace {

constexpr std::size_t kKeptExpression = 8 << 10;

std::string_view methodName(std::string_view method) {
  if (method == "GET") return "GET";
  if (method == "POST") return "POST";
  return "other";
}

std::string secondsText(std::chrono::nanoseconds elapsed) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", static_cast<double>(elapsed.count()) / 1e9);
  return text;
}

// The rest of a relayed answer: counts what goes out and ends the trace once
// it has, or when abandoned.
class TracedRest final : public http::BodySource {
 public:
  TracedRest(std::unique_ptr<http::BodySource> source, RequestTrace::State state)
      : source_(std::move(source)), state_(std::move(state)) {}
  ~TracedRest() override { state_.end(); }

  std::optional<std::uint64_t> remaining() const override { return source_->remaining(); }

  boost::asio::awaitable<std::expected<std::string_view, std::string>> next() override {
    auto part = co_await source_->next();
    if (part) state_.bytes += part->size();
    co_return part;
  }

  boost::asio::awaitable<std::optional<Moved>> moveTo(boost::asio::ip::tcp::socket& sink,
                                                      bool chunkedToSink) override {
    const std::optional<std::uint64_t> announced = source_->remaining();
    auto moved = co_await source_->moveTo(sink, chunkedToSink);
    if (moved && moved->end == Moved::End::whole && announced) state_.bytes += *announced;
    co_return moved;
  }

 private:
  std::unique_ptr<http::BodySource> source_;
  RequestTrace::State state_;
};

}  // namespace

RequestTrace::RequestTrace(Metrics& metrics, const Metrics::Handler& handler, Logger* accessLog,
                           const http::Request& request)
    : state_{.metrics = metrics,
             .handler = handler,
             .accessLog = accessLog,
             .started = std::chrono::steady_clock::now(),
             .method = methodName(request.method()),
             .status = 0,
             .bytes = 0,
             .details = nullptr,
             .ended = false} {
  metrics.requestStarted();
  if (accessLog == nullptr) return;
  state_.details = std::make_unique<AccessDetails>();
  AccessDetails& details = *state_.details;
  details.caller = request.callerAddress();
  const auto& fields = request.message();
  if (const auto found = fields.find("X-Forwarded-For"); found != fields.end()) {
    details.forwardedFor = std::string(found->value());
  }
  details.method = std::string(request.method());
  details.path = request.path();
}

RequestTrace::~RequestTrace() { state_.end(); }

void RequestTrace::noteExpression(std::string_view expression) {
  if (!state_.details) return;
  std::string& kept = state_.details->expression;
  if (expression.size() <= kKeptExpression) {
    kept.assign(expression);
    return;
  }
  kept.assign(expression.substr(0, kKeptExpression));
  kept += "...[" + std::to_string(expression.size() - kKeptExpression) + " bytes cut]";
}

void RequestTrace::finish(const http::Response& response) {
  state_.status = response.result_int();
  state_.bytes = response.body().size();
  state_.end();
}

std::unique_ptr<http::BodySource> RequestTrace::finish(const http::Response& response,
                                                       std::unique_ptr<http::BodySource> rest) {
  state_.status = response.result_int();
  state_.bytes = response.body().size();
  if (rest == nullptr) {
    state_.end();
    return nullptr;
  }
  auto traced = std::make_unique<TracedRest>(std::move(rest), std::move(state_));
  state_.ended = true;  // the rest ends it
  return traced;
}

void RequestTrace::State::end() {
  if (ended) return;
  ended = true;
  const auto elapsed = std::chrono::steady_clock::now() - started;
  metrics.requestEnded(handler, method, status, elapsed);
  if (accessLog == nullptr || !details) return;
  const std::string status_ = std::to_string(status);
  const std::string duration = secondsText(elapsed);
  const std::string upstream = details->upstream ? secondsText(*details->upstream) : "";
  const std::string size = std::to_string(bytes);
  const auto optional = [](bool present, std::string_view text) -> LogValue {
    if (!present) return Absent{};
    return text;
  };
  accessLog->log(
      Level::info,
      {{"msg", "Request answered"},
       {"remote_addr", details->caller},
       {"forwarded_for", optional(!details->forwardedFor.empty(), details->forwardedFor)},
       {"user_id", optional(!details->userId.empty(), details->userId)},
       {"user_name", optional(!details->userName.empty(), details->userName)},
       {"project", optional(details->identified && !details->allProjects, details->projectId)},
       {"all_projects", optional(details->identified, details->allProjects ? "true" : "false")},
       {"method", details->method},
       {"path", details->path},
       {"status", status_},
       {"duration", duration},
       {"upstream_duration", optional(details->upstream.has_value(), upstream)},
       {"bytes", size},
       {"query", details->expression}});
}

}  // namespace vantrel
