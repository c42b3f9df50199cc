#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vantrel/api/confined_expressions.hpp"
#include "cmd/vantrel/api/upstream_url.hpp"
#include "cmd/vantrel/vantrel.hpp"
#include "text/utf8.hpp"

namespace vantrel {
namespace {

// An upstream status is relayed with the upstream body only when it is a
// final status that carries one: an interim or switching status, one that
// forbids a body (204, 205, 304) or a number outside HTTP's range would make
// the answer written to the caller malformed or framed differently than its
// body.
bool isRelayable(long status) {
  return status >= 200 && status <= 599 && status != 204 && status != 205 && status != 304;
}

// Appends `text` as the inside of a JSON string the way Prometheus's encoder
// writes it: "<", ">" and "&" escaped for HTML, U+2028 and U+2029 escaped,
// and a byte outside valid UTF-8 replaced by U+FFFD.
void appendJsonString(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  auto unicodeEscape = [&](unsigned c) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          unicodeEscape(c);
          break;
        default:
          if (c < 0x20) {
            unicodeEscape(c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const vantrel::text::Utf8Char decoded = vantrel::text::decodeUtf8(text, i);
    if (!decoded.valid) {
      out += "\\ufffd";
    } else if (decoded.codePoint == 0x2028 || decoded.codePoint == 0x2029) {
      unicodeEscape(decoded.codePoint);
    } else {
      out.append(text.substr(i, decoded.length));
    }
    i += decoded.length;
  }
}

// What Prometheus answers, with status 400, for an expression it cannot
// parse; its instant-query endpoint names the parameter, the range-query one
// does not.
std::string badDataBody(std::string_view path, std::string_view parseError) {
  std::string body = R"({"status":"error","errorType":"bad_data","error":")";
  if (path == "/api/v1/query") appendJsonString(body, "invalid parameter \"query\": ");
  appendJsonString(body, parseError);
  body += "\"}";
  return body;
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

// Parameters that never reach Prometheus for a tenant. "stats" makes it add
// its own timings to the answer, which cover the index work over every
// project's series: one tenant could time another's. An administrator asking
// for all projects keeps it.
bool forwardedFor(std::string_view name, const std::string& projectId) {
  if (name == "query" || name == "all_projects") return false;
  return name != "stats" || projectId.empty();
}

// What goes to Prometheus for one query: the target, and for a POST the
// parameters as its url-encoded body (so that a confined expression of any
// size fits, and Prometheus reads one source).
struct UpstreamQuery {
  std::string target;
  std::string formBody;
};

// The upstream request for the request's query, confined to the project; or,
// when the expression does not parse, the answer that says so. The form's
// values, what is made of them and the request's fields are freed here, while
// they are still in the CPU's caches: after the upstream exchange they would
// be cold.
std::expected<UpstreamQuery, apiFuncResult> confinedQuery(const PrometheusClient& prometheus,
                                                          http::Request& request,
                                                          const std::string& projectId) {
  const http::FormValues& form = request.form();
  thread_local ConfinedExpressions confined;
  const auto escaped = confined.confineEscaped(projectId, form.value("query"));
  if (!escaped) {
    // The caller's mistake, not a failure: answered as Prometheus answers it,
    // so that a client shows the reason. Prometheus is not asked.
    return std::unexpected(apiFuncResult{
        .data = badDataBody(request.path(), escaped.error()), .err = std::nullopt, .status = 400});
  }

  // The fields of a url-encoded or multipart body travel on as well, so that
  // a POST of query_range keeps its start, end and step; in the order the
  // form's values take. The parameters point into the form, which is
  // released only once the request is made.
  std::vector<QueryParameter> parameters;
  parameters.reserve(form.bodyFields().size() + form.urlFields().size() +
                     form.multipartFields().size());
  for (const auto* fields : {&form.bodyFields(), &form.urlFields(), &form.multipartFields()}) {
    for (const auto& [name, value] : *fields) {
      if (forwardedFor(name, projectId)) parameters.push_back({name, value});
    }
  }
  parameters.push_back({.name = "query", .value = *escaped, .valueEscaped = true});

  UpstreamQuery upstream{.target = prometheus.endpointTarget(request.path()), .formBody = {}};
  if (request.method() == "POST") {
    upstream.formBody = encodeParameters(std::move(parameters));
  } else {
    upstream.target += '?';
    upstream.target += encodeParameters(std::move(parameters));
  }
  request.releaseFormAndFields();
  return upstream;
}

}  // namespace

boost::asio::awaitable<apiFuncResult> Vantrel::query(http::Request& request,
                                                     const std::string& projectId) {
  auto upstream = confinedQuery(*prometheusClient, request, projectId);
  if (!upstream) co_return std::move(upstream.error());
  const std::string& target = upstream->target;
  if (logger->enabled(Level::debug)) {
    // The parameters of a POST are shown as a query string too: what
    // Prometheus reads, wherever they travel.
    std::string sent = prometheusClient->origin() + target;
    if (!upstream->formBody.empty()) sent += '?' + upstream->formBody;
    logger->log(Level::debug, {{"msg", std::move(sent)}});
  }

  // One project's queries never share a connection with another's: bytes a
  // faulty Prometheus writes behind one answer can reach the same project's
  // callers at worst. All projects at once is a group of its own.
  http::Exchange answer = co_await prometheusClient->send(std::string(request.method()), target,
                                                          std::move(upstream->formBody), projectId,
                                                          request.cancellation());
  if (!answer.ok()) {
    logger->log(Level::error, {{"err", answer.error}});
    co_return apiFuncResult{.data = {}, .err = Error{.code = 500, .e = std::move(answer.error)}};
  }
  if (!isRelayable(answer.status)) {
    std::string cause = http::failure(request.method(), prometheusClient->origin() + target,
                                      "answered with status " + std::to_string(answer.status) +
                                          ", which cannot be relayed")
                            .error;
    logger->log(Level::error, {{"err", cause}});
    co_return apiFuncResult{.data = {}, .err = Error{.code = 502, .e = std::move(cause)}};
  }
  apiFuncResult relayed{.data = std::move(answer.body),
                        .err = std::nullopt,
                        .status = static_cast<unsigned>(answer.status)};
  if (answer.rest != nullptr) {
    relayed.rest = std::make_unique<LoggedOnFailure>(std::move(answer.rest), *logger);
  }
  co_return relayed;
}

}  // namespace vantrel
