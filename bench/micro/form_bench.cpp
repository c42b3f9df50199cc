// Cost of the query-string and form-value rules on the inputs a query request
// brings: a dashboard's GET query string, a range query's url-encoded POST
// body, a multipart body, and a long body with many fields.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "http/server/form.hpp"

namespace {

using vantrel::http::FormValues;
using vantrel::http::parseQueryString;
using vantrel::http::Values;

// sum by(instance, job) (rate(http_requests_total{job="api-server", code=~"5.."}[5m]))
constexpr std::string_view kGetQuery =
    "query=sum+by%28instance%2C+job%29+%28rate%28http_requests_total%7Bjob%3D%22api-server%22%2C+"
    "code%3D~%225..%22%7D%5B5m%5D%29%29&time=1704070800";

// rate(...{job="node", device!~"lo|veth.*"}[5m]) * on(instance) group_left(nodename) ...
constexpr std::string_view kRangeBody =
    "query=rate%28node_network_receive_bytes_total%7Bjob%3D%22node%22%2C+device%21~%22lo%7Cveth.%2A"
    "%22%7D%5B5m%5D%29+%2A+on%28instance%29+group_left%28nodename%29+node_uname_info%7Bjob%3D%"
    "22node"
    "%22%7D&start=1704067200&end=1704070800&step=60";

// Two short fields with no percent escape and no plus sign, in contrast to the two inputs above,
// which are full of both.
constexpr std::string_view kShortQuery = "query=up&time=1704070800";

// The bare media type; BM_FormValuesPostForm spells it out again with a charset parameter, so both
// shapes of the header get measured.
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

// Builds a body of four parts. The boundary is passed as the Content-Type header names it, without
// the two dashes that start each delimiter line, since those are added here.
std::string multipartBody(std::string_view boundary) {
  std::string body;
  auto field = [&](std::string_view name, std::string_view value) {
    body += "--";
    body += boundary;
    // The empty line after the header ends the part's headers; the value follows directly, and the
    // line break after it belongs to the next delimiter, not to the value.
    body += "\r\nContent-Disposition: form-data; name=\"";
    body += name;
    body += "\"\r\n\r\n";
    body += value;
    body += "\r\n";
  };
  field("query", "sum by(job) (rate(http_requests_total{job=\"api-server\"}[5m]))");
  field("start", "1704067200");
  field("end", "1704070800");
  field("step", "60");
  // The closing delimiter carries two more dashes after the boundary, which marks the end of the
  // last part.
  body += "--";
  body += boundary;
  body += "--\r\n";
  return body;
}

// Many short fields with escapes: the worst the rules meet per byte.
std::string manyFields(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    // The separator goes between fields only, so the text neither starts nor ends with an empty
    // field, and a count of 0 gives an empty string.
    if (i) text += '&';
    // For i = 7 this adds match%5B%5D=up%7Bjob%3D%22n7%22%7D, which decodes to
    // match[]=up{job="n7"}: 33 bytes plus the digits of i, five escapes of them before the number
    // and two after.
    text += "match%5B%5D=up%7Bjob%3D%22n" + std::to_string(i) + "%22%7D";
  }
  return text;
}

void BM_ParseQueryString(benchmark::State& state, std::string_view text) {
  Values out;
  for (auto _ : state) {
    // The vector is kept across iterations and clearing leaves its capacity, so later passes do
    // not pay for growing it; BM_ParseQueryStringFresh measures the other case.
    out.clear();
    parseQueryString(text, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_ParseQueryString, short_get, kShortQuery);
BENCHMARK_CAPTURE(BM_ParseQueryString, dashboard_get, kGetQuery);
BENCHMARK_CAPTURE(BM_ParseQueryString, range_post_body, kRangeBody);

// The returning overload, which allocates a fresh vector each time.
void BM_ParseQueryStringFresh(benchmark::State& state) {
  for (auto _ : state) {
    Values out = parseQueryString(kGetQuery);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGetQuery.size()));
}
BENCHMARK(BM_ParseQueryStringFresh);

void BM_ParseQueryStringManyFields(benchmark::State& state) {
  // Built before the loop, so making the text is not timed.
  const std::string text = manyFields(static_cast<int>(state.range(0)));
  Values out;
  for (auto _ : state) {
    out.clear();
    parseQueryString(text, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// 16 fields make 565 bytes and 1024 fields make 37801.
BENCHMARK(BM_ParseQueryStringManyFields)->Arg(16)->Arg(1024);

// What one request pays: parse once, then the two lookups the handler chain
// makes ("all_projects" during authentication, "query" when forwarding).
void BM_FormValuesGet(benchmark::State& state) {
  for (auto _ : state) {
    // The form is built and destroyed inside the loop, so both count. kGetQuery has no
    // "all_projects" field, so the first lookup looks for a missing name.
    FormValues form = FormValues::parse("GET", "", "", kGetQuery);
    benchmark::DoNotOptimize(form.value("all_projects"));
    benchmark::DoNotOptimize(form.value("query"));
  }
}
BENCHMARK(BM_FormValuesGet);

void BM_FormValuesPostForm(benchmark::State& state) {
  for (auto _ : state) {
    FormValues form = FormValues::parse("POST", "application/x-www-form-urlencoded; charset=UTF-8",
                                        kRangeBody, "");
    benchmark::DoNotOptimize(form.value("all_projects"));
    benchmark::DoNotOptimize(form.value("query"));
  }
}
BENCHMARK(BM_FormValuesPostForm);

void BM_FormValuesPostFormAndUrl(benchmark::State& state) {
  for (auto _ : state) {
    // The body lacks "all_projects"; only the URL's query string, the last argument, brings it, so
    // both sources have to be taken in.
    FormValues form = FormValues::parse("POST", kFormType, kRangeBody, "all_projects=1");
    benchmark::DoNotOptimize(form.value("all_projects"));
    benchmark::DoNotOptimize(form.value("query"));
  }
}
BENCHMARK(BM_FormValuesPostFormAndUrl);

void BM_FormValuesMultipart(benchmark::State& state) {
  // The leading dashes are part of the boundary itself; multipartBody adds its own two in front of
  // them.
  const std::string boundary = "------------------------d74496d66958873e";
  const std::string type = "multipart/form-data; boundary=" + boundary;
  const std::string body = multipartBody(boundary);
  for (auto _ : state) {
    FormValues form = FormValues::parse("POST", type, body, "");
    benchmark::DoNotOptimize(form.value("all_projects"));
    benchmark::DoNotOptimize(form.value("query"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_FormValuesMultipart);

// A large url-encoded body: the rules' throughput per byte.
void BM_FormValuesLargeBody(benchmark::State& state) {
  const std::string body = manyFields(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    FormValues form = FormValues::parse("POST", kFormType, body, "");
    // Every field in this body is named match[], so this looks up a name that is not there.
    benchmark::DoNotOptimize(form.value("query"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
// 16384 fields, 627865 bytes in all.
BENCHMARK(BM_FormValuesLargeBody)->Arg(1 << 14);

}  // namespace
