#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cmd/vantrel/api/forwarded_parameters.hpp"
#include "cmd/vantrel/api/prometheus_errors.hpp"
#include "cmd/vantrel/api/prometheus_time.hpp"

namespace vantrel {
namespace {

// Which time texts Prometheus 2.42 takes (checked against the real binary),
// and its message for those it refuses.
TEST(PrometheusTime, TakesWhatPrometheusTakes) {
  struct Case {
    std::string text;
    std::optional<long double> seconds;
  };
  const std::vector<Case> cases = {
      {"1704067200", 1704067200.0L},
      {"1704067200.5", 1704067200.5L},
      {"-5", -5.0L},
      {"+1e3", 1000.0L},
      {"1_0", 10.0L},
      {"0x1p3", 8.0L},
      {".5", 0.5L},
      {"5.", 5.0L},
      {"2024-01-01T00:00:00Z", 1704067200.0L},
      {"2024-01-01T01:00:00+01:00", 1704067200.0L},
      {"2024-01-01T00:00:00.25Z", 1704067200.25L},
      {"2024-01-01T0:00:00Z", 1704067200.0L},
      {"292277025-08-18T07:12:54.999999999Z", 9223309901257974.999999999L},
      {"x", std::nullopt},
      {"", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1e400", std::nullopt},
      {"0x10", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1e", std::nullopt},
      {"2024-02-30T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01 00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto seconds = parsePrometheusTime(c.text);
    ASSERT_EQ(seconds.has_value(), c.seconds.has_value()) << c.text;
    if (seconds) {
      EXPECT_EQ(*seconds, *c.seconds) << c.text;
    }
  }
  EXPECT_TRUE(parsePrometheusTime("inf").has_value());
  EXPECT_TRUE(parsePrometheusTime("-Infinity").has_value());
  EXPECT_TRUE(parsePrometheusTime("NaN").has_value());

  EXPECT_EQ(timeParameterError("start", ""), std::nullopt);
  EXPECT_EQ(timeParameterError("start", "5"), std::nullopt);
  EXPECT_EQ(timeParameterError("start", "x\"y"),
            "invalid parameter \"start\": Invalid time value for 'start': cannot parse "
            "\"x\\\"y\" to a valid timestamp");
}

TEST(PrometheusErrors, QuotesAsGoAndEncodesAsPrometheus) {
  const auto quoted = [](std::string_view text) {
    std::string out;
    appendGoQuoted(out, text);
    return out;
  };
  EXPECT_EQ(quoted("a-b"), R"("a-b")");
  EXPECT_EQ(quoted("\xC3\xA9"), "\"\xC3\xA9\"");
  EXPECT_EQ(quoted("a\nb"), R"("a\nb")");
  EXPECT_EQ(quoted("a\xFF"
                   "b"),
            R"("a\xffb")");
  EXPECT_EQ(quoted(std::string_view("\0\x7f", 2)), R"("\x00\x7f")");
  EXPECT_EQ(
      badDataBody("invalid label name: \"<a>\""),
      R"({"status":"error","errorType":"bad_data","error":"invalid label name: \"\u003ca\u003e\""})");
}

// The one place forwarded parameters come from: body fields, then URL
// fields, then multipart ones, without all_projects, a tenant's stats and the
// names substituted, whose values follow.
TEST(ForwardedParameters, TakeEveryFieldLessAllProjectsWithSubstitutions) {
  const http::FormValues form = http::FormValues::parse(
      "POST", "application/x-www-form-urlencoded", "match[]=up&start=1&all_projects=1&stats=all",
      "end=2&match[]=x&limit=5&all_projects=true");
  const std::vector<std::string_view> confined = {"a", "b"};
  const ParameterSubstitution substitutions[] = {
      {.name = "match[]", .values = confined},
      {.name = "limit", .values = {}},
  };
  const auto written = [&](std::string_view projectId) {
    std::vector<std::string> out;
    for (const QueryParameter& p : forwardedParameters(form, projectId, substitutions)) {
      out.push_back(std::string(p.name) + "=" + std::string(p.value));
    }
    return out;
  };
  EXPECT_EQ(written("p1"),
            (std::vector<std::string>{"start=1", "end=2", "match[]=a", "match[]=b"}));
  EXPECT_EQ(written(""),
            (std::vector<std::string>{"start=1", "stats=all", "end=2", "match[]=a", "match[]=b"}));
  EXPECT_EQ(encodeParameters(forwardedParameters(form, "p1", substitutions)),
            "end=2&match%5B%5D=a&match%5B%5D=b&start=1");

  const http::FormValues multipart = http::FormValues::parse(
      "POST", "multipart/form-data; boundary=b",
      "--b\r\nContent-Disposition: form-data; name=\"match[]\"\r\n\r\nm\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"end\"\r\n\r\n9\r\n--b--\r\n",
      "start=1");
  std::vector<std::string> fields;
  for (const QueryParameter& p : forwardedParameters(multipart, "p1", {})) {
    fields.push_back(std::string(p.name) + "=" + std::string(p.value));
  }
  EXPECT_EQ(fields, (std::vector<std::string>{"start=1", "match[]=m", "end=9"}));
}

}  // namespace
}  // namespace vantrel
