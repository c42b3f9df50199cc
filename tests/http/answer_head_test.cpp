#include "http/server/answer_head.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/write.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::http {
namespace {

namespace bhttp = boost::beast::http;

struct HeadCase {
  std::string name;
  unsigned version;
  unsigned status;
  std::string reason;  // empty: the status's own
  std::vector<std::pair<std::string, std::string>> fields;
};

// Beast's serializer is the reference: the head written by hand must be the
// same bytes, whatever the version, status, reason and fields.
std::string beastHead(const Response& response) {
  std::ostringstream out;
  out << static_cast<const bhttp::response_header<>&>(response);
  return out.str();
}

class AnswerHeadTest : public testing::TestWithParam<HeadCase> {};

TEST_P(AnswerHeadTest, IsTheHeadBeastWouldWrite) {
  const HeadCase& c = GetParam();
  Response response;
  response.version(c.version);
  response.result(c.status);
  if (!c.reason.empty()) response.reason(c.reason);
  for (const auto& [name, value] : c.fields) response.insert(name, value);

  EXPECT_EQ(answerHead(response), beastHead(response));
}

INSTANTIATE_TEST_SUITE_P(
    Heads, AnswerHeadTest,
    testing::Values(HeadCase{"OkWithLength",
                             11,
                             200,
                             "",
                             {{"Content-Type", "application/json"}, {"Content-Length", "42"}}},
                    HeadCase{"Http10", 10, 200, "", {{"Content-Length", "0"}}},
                    HeadCase{"NoFields", 11, 204, "", {}},
                    HeadCase{"OwnReason", 11, 500, "Something Odd", {{"Content-Length", "0"}}},
                    HeadCase{"UnknownStatus", 11, 599, "", {{"Content-Length", "0"}}},
                    HeadCase{"RepeatedAndUnknownFields",
                             11,
                             401,
                             "",
                             {{"WWW-Authenticate", "Basic"},
                              {"X-Odd-Field", ""},
                              {"Set-Cookie", "a=1"},
                              {"Set-Cookie", "b=2"}}}),
    [](const testing::TestParamInfo<HeadCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::http
