/*
 * Checks two functions that write HTTP response heads, byte for byte, against what Beast's own
 * serializer prints for an equal message. A case row becomes a Response through responseOf, goes
 * to the function under test, and goes through beastHead for the expected text. The first suite
 * takes the response as it stands. The second also passes a body length and a keep-alive choice,
 * and expects an empty optional for the answers that are not to be framed there.
 */
#include "http/server/answer_head.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/write.hpp>
#include <cstdint>
#include <optional>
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

using Fields = std::vector<std::pair<std::string, std::string>>;

// insert adds a line where set would replace one, so the two Set-Cookie rows both stay, in the
// order given.
Response responseOf(unsigned version, unsigned status, const Fields& fields) {
  Response response;
  response.version(version);
  response.result(status);
  for (const auto& [name, value] : fields) response.insert(name, value);
  return response;
}

class AnswerHeadTest : public testing::TestWithParam<HeadCase> {};

TEST_P(AnswerHeadTest, IsTheHeadBeastWouldWrite) {
  const HeadCase& c = GetParam();
  Response response = responseOf(c.version, c.status, c.fields);
  // Left unset, the reason makes Beast fall back on its own text for the status; the 500 row
  // overrides that with "Something Odd".
  if (!c.reason.empty()) response.reason(c.reason);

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

struct WholeCase {
  std::string name;
  unsigned version;
  unsigned status;
  bool keepAlive;
  std::uint64_t length;
  std::vector<std::pair<std::string, std::string>> fields;
  bool framedHere;  // false: the answer frames itself
};

class WholeAnswerHeadTest : public testing::TestWithParam<WholeCase> {};

// The head framed here must be the bytes Beast's own framing would write.
TEST_P(WholeAnswerHeadTest, IsTheHeadOfBeastsFraming) {
  const WholeCase& c = GetParam();
  const Response response = responseOf(c.version, c.status, c.fields);

  const std::optional<std::string> head = wholeAnswerHead(response, c.length, c.keepAlive);
  ASSERT_EQ(head.has_value(), c.framedHere);
  // The assertion above lets an expected empty result through, as for 204 or an own Connection
  // field, and there is then no head to read.
  if (!head) return;
  // The length and keep-alive calls change fields, so they work on a copy. content_length replaces
  // a field already there: the row with its own 99 and a length of 7 must come out with 7 alone.
  Response framed = response;
  framed.content_length(c.length);
  // Beast writes Connection only where the choice departs from the version's default: "close" for
  // 1.1 when closing, "keep-alive" for 1.0 when staying open.
  framed.keep_alive(c.keepAlive);
  EXPECT_EQ(*head, beastHead(framed));
  // With a length set, the end of the body is known without a close, so the keep-alive choice
  // alone decides this.
  EXPECT_EQ(framed.need_eof(), !c.keepAlive);
}

INSTANTIATE_TEST_SUITE_P(
    Heads, WholeAnswerHeadTest,
    testing::Values(
        WholeCase{"KeptAlive", 11, 200, true, 384, {{"Content-Type", "application/json"}}, true},
        WholeCase{"Closing", 11, 200, false, 0, {{"Content-Type", "application/json"}}, true},
        WholeCase{"Http10KeptAlive", 10, 401, true, 12, {}, true},
        WholeCase{"Http10Closing", 10, 500, false, 12, {}, true},
        WholeCase{"OwnLengthReplaced", 11, 200, true, 7, {{"Content-Length", "99"}}, true},
        WholeCase{"RepeatedFields", 11, 200, true, 1, {{"Vary", "a"}, {"Vary", "b"}}, true},
        WholeCase{"NoContent", 11, 204, true, 0, {}, false},
        WholeCase{"NotModified", 11, 304, true, 0, {}, false},
        WholeCase{"Informational", 11, 101, true, 0, {}, false},
        WholeCase{"OwnConnection", 11, 200, true, 0, {{"Connection", "close"}}, false},
        WholeCase{
            "OwnTransferEncoding", 11, 200, true, 0, {{"Transfer-Encoding", "chunked"}}, false}),
    [](const testing::TestParamInfo<WholeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::http
