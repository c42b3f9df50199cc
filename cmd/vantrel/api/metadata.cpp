#include <boost/json.hpp>
#include <charconv>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "cmd/vantrel/api/forwarded_parameters.hpp"
#include "cmd/vantrel/api/prometheus_errors.hpp"
#include "cmd/vantrel/api/series_selectors.hpp"
#include "cmd/vantrel/api/upstream_url.hpp"
#include "cmd/vantrel/vantrel.hpp"

namespace vantrel {
namespace {

// Go's strconv.Atoi, as Prometheus reads "limit": an optional sign and
// decimal digits that fit in 64 bits.
std::optional<long long> parseLimit(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void appendJson(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::string:
      out += '"';
      appendJsonString(out, value.get_string());
      out += '"';
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ',';
        first = false;
        appendJson(out, element);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!first) out += ',';
        first = false;
        out += '"';
        appendJsonString(out, member.key());
        out += "\":";
        appendJson(out, member.value());
      }
      out += '}';
      return;
    }
    default:
      out += boost::json::serialize(value);
  }
}

// The "data" member of a success document, or nothing.
const boost::json::value* successData(std::string_view body, boost::json::value& parsed) {
  boost::system::error_code error;
  parsed = boost::json::parse(body, error);
  if (error || !parsed.is_object()) return nullptr;
  const auto& document = parsed.get_object();
  const auto* status = document.if_contains("status");
  if (status == nullptr || !status->is_string() || status->get_string() != "success") {
    return nullptr;
  }
  return document.if_contains("data");
}

// Metadata is kept per metric family, whose series may be named with a
// suffix that its type gives them: an OpenMetrics counter "x" has the series
// "x_total", a histogram "x_bucket", "x_sum" and "x_count", and so on. An
// entry of a family is the project's when one of the series names its type
// gives the family is: another project's gauge "x" is not made the
// project's by its own counter "x_total".
std::span<const std::string_view> seriesSuffixes(std::string_view type) {
  static constexpr std::string_view kCounter[] = {"", "_total", "_created"};
  static constexpr std::string_view kHistogram[] = {"", "_bucket", "_count", "_sum", "_created"};
  static constexpr std::string_view kGaugeHistogram[] = {"", "_bucket", "_gcount", "_gsum"};
  static constexpr std::string_view kSummary[] = {"", "_count", "_sum", "_created"};
  static constexpr std::string_view kInfo[] = {"", "_info"};
  static constexpr std::string_view kOwnName[] = {""};
  if (type == "counter") return kCounter;
  if (type == "histogram") return kHistogram;
  if (type == "gaugehistogram") return kGaugeHistogram;
  if (type == "summary") return kSummary;
  if (type == "info") return kInfo;
  return kOwnName;
}

bool entryIn(std::string_view family, const boost::json::value& entry,
             const std::unordered_set<std::string>& names) {
  std::string_view type;
  if (const auto* object = entry.if_object()) {
    if (const auto* kind = object->if_contains("type"); kind != nullptr && kind->is_string()) {
      type = kind->get_string();
    }
  }
  std::string name(family);
  for (const std::string_view suffix : seriesSuffixes(type)) {
    name.resize(family.size());
    name += suffix;
    if (names.contains(name)) return true;
  }
  return false;
}

// Prometheus's metadata document with only the metric families of `names`,
// at most `limit` of them (negative: all), in the document's order.
std::optional<std::string> filteredMetadata(std::string_view metadataBody,
                                            const std::unordered_set<std::string>& names,
                                            long long limit) {
  boost::json::value parsed;
  const boost::json::value* data = successData(metadataBody, parsed);
  if (data == nullptr || !data->is_object()) return std::nullopt;
  std::string out = R"({"status":"success","data":{)";
  long long kept = 0;
  for (const auto& member : data->get_object()) {
    if (limit >= 0 && kept >= limit) break;
    // A family's entries: one for each distinct type, help and unit its
    // targets gave it.
    if (!member.value().is_array()) continue;
    boost::json::array entries;
    for (const auto& entry : member.value().get_array()) {
      if (entryIn(member.key(), entry, names)) entries.push_back(entry);
    }
    if (entries.empty()) continue;
    if (kept++ > 0) out += ',';
    out += '"';
    appendJsonString(out, member.key());
    out += "\":";
    appendJson(out, entries);
  }
  out += "}}";
  return out;
}

std::optional<std::unordered_set<std::string>> metricNames(std::string_view labelValuesBody) {
  boost::json::value parsed;
  const boost::json::value* data = successData(labelValuesBody, parsed);
  if (data == nullptr || !data->is_array()) return std::nullopt;
  std::unordered_set<std::string> names;
  for (const auto& name : data->get_array()) {
    if (name.is_string()) names.emplace(name.get_string());
  }
  return names;
}

}  // namespace

// Prometheus keeps metadata per metric name and takes no selector for it. A
// tenant is shown the metadata of the metric names its project's series
// have, found by a confined lookup of "__name__"; "limit" is applied to what
// is left, and "metric" is passed on, as it only narrows the document.
boost::asio::awaitable<apiFuncResult> Vantrel::metadata(http::Request& request,
                                                        const std::string& projectId) {
  const http::FormValues& form = request.form();
  long long limit = -1;
  if (const std::string_view text = form.value("limit"); !text.empty()) {
    const auto parsed = parseLimit(text);
    if (!parsed) {
      co_return apiFuncResult{
          .data = badDataBody("limit must be a number"), .err = std::nullopt, .status = 400};
    }
    limit = *parsed;
  }
  if (projectId.empty()) {
    co_return co_await forward(request,
                               upstreamRequest(*prometheusClient, "GET", request.path(),
                                               forwardedParameters(form, projectId, {})),
                               projectId);
  }

  const ParameterSubstitution noLimit{.name = "limit", .values = {}};
  const std::string metadataTarget =
      upstreamRequest(*prometheusClient, "GET", request.path(),
                      forwardedParameters(form, projectId, {&noLimit, 1}))
          .target;
  const std::string selector = projectSelector(projectId);
  const std::string namesTarget =
      upstreamRequest(*prometheusClient, "GET", "/api/v1/label/__name__/values",
                      {{.name = "match[]", .value = selector}})
          .target;

  auto metadataAnswer = co_await fetchWhole(request, metadataTarget, projectId);
  if (!metadataAnswer) co_return std::move(metadataAnswer.error());
  // Prometheus's refusal or failure reaches the caller as it gave it.
  if (metadataAnswer->status != 200) {
    co_return apiFuncResult{.data = std::move(metadataAnswer->body),
                            .err = std::nullopt,
                            .status = metadataAnswer->status};
  }
  auto namesAnswer = co_await fetchWhole(request, namesTarget, projectId);
  if (!namesAnswer) co_return std::move(namesAnswer.error());
  if (namesAnswer->status != 200) {
    co_return apiFuncResult{
        .data = std::move(namesAnswer->body), .err = std::nullopt, .status = namesAnswer->status};
  }
  const auto names = metricNames(namesAnswer->body);
  auto filtered = names ? filteredMetadata(metadataAnswer->body, *names, limit) : std::nullopt;
  if (!filtered) {
    std::string cause = "Prometheus's metadata or metric names are not a success document";
    logger->log(Level::error, {{"err", cause}});
    co_return apiFuncResult{.data = {}, .err = Error{.code = 502, .e = std::move(cause)}};
  }
  co_return apiFuncResult{.data = std::move(*filtered), .err = std::nullopt, .status = 200};
}

}  // namespace vantrel
