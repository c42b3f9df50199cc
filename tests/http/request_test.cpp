#include "http/server/request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::http {
namespace {

namespace bhttp = boost::beast::http;

// The path is fixed at "/p" and not taken from the target, so these tests depend on the target
// only for its query. An empty content type leaves the header out altogether.
Request makeRequest(std::string method, std::string target, std::string contentType = "",
                    std::string body = "") {
  Message message;
  message.method_string(method);
  message.target(target);
  message.version(11);
  if (!contentType.empty()) message.set(bhttp::field::content_type, contentType);
  message.body() = std::move(body);
  return Request(std::move(message), "/p", {});
}

struct QueryCase {
  std::string target;
  std::string rawQuery;
  // Tells "/p?" from "/p": the raw query is empty for both, but only the first has one.
  bool hasQuery;
};

class RequestQueryTest : public testing::TestWithParam<QueryCase> {};

TEST_P(RequestQueryTest, SplitsTheTarget) {
  const Request request = makeRequest("GET", GetParam().target);
  EXPECT_EQ(request.rawQuery(), GetParam().rawQuery);
  EXPECT_EQ(request.hasQuery(), GetParam().hasQuery);
}

// The first question mark starts the query and later ones belong to it. A fragment is cut off
// first, so "/p#frag?x" has no query. Escapes stay undecoded, even invalid ones.
INSTANTIATE_TEST_SUITE_P(Targets, RequestQueryTest,
                         testing::Values(QueryCase{"/p", "", false}, QueryCase{"/p?", "", true},
                                         QueryCase{"/p?query=up", "query=up", true},
                                         QueryCase{"/p?a=1?b=2", "a=1?b=2", true},
                                         QueryCase{"/p?a=%zz;x", "a=%zz;x", true},
                                         QueryCase{"/p?a=1#frag", "a=1", true},
                                         QueryCase{"/p#frag?x", "", false},
                                         QueryCase{"http://h/p?q=1", "q=1", true}));

TEST(RequestTest, FormIsParsedOnceAndKept) {
  Request request = makeRequest("POST", "/p?query=url&all_projects=1",
                                "application/x-www-form-urlencoded", "query=body");
  const FormValues& first = request.form();
  // Both the URL and the body give "query", and the body's value comes first, while "all_projects"
  // is still found in the URL.
  EXPECT_EQ(first.value("query"), "body");
  EXPECT_EQ(first.value("all_projects"), "1");
  // Later changes to the message do not change values already read.
  const_cast<Message&>(request.message()).body() = "query=changed";
  // The same address shows that the second call returned the stored form, so references handed out
  // earlier stay valid.
  EXPECT_EQ(&request.form(), &first);
  EXPECT_EQ(request.form().value("query"), "body");
}

TEST(RequestTest, FormOfAGetIgnoresTheBody) {
  const Request request =
      makeRequest("GET", "/p?x=1", "application/x-www-form-urlencoded", "query=body");
  EXPECT_FALSE(request.form().has("query"));
  EXPECT_EQ(request.form().value("x"), "1");
}

TEST(RequestTest, ReleasingKeepsTheRequestLineAndWhatAPendingBodyNeeds) {
  Request done = makeRequest("POST", "/p?x=1", "application/x-www-form-urlencoded", "query=q");
  EXPECT_EQ(done.form().value("query"), "q");
  done.releaseFormAndFields();
  EXPECT_EQ(done.message().begin(), done.message().end());
  EXPECT_EQ(done.method(), "POST");
  EXPECT_EQ(done.message().target(), "/p?x=1");
  EXPECT_EQ(done.rawQuery(), "x=1");

  Message message;
  message.method_string("POST");
  message.set(bhttp::field::expect, "100-continue");
  bool read = false;
  Request pending(message, "/p", {}, [&]() -> boost::asio::awaitable<bool> {
    read = true;
    co_return true;
  });
  pending.releaseFormAndFields();
  EXPECT_TRUE(pending.bodyPending());
  EXPECT_EQ(pending.message()[bhttp::field::expect], "100-continue");
  EXPECT_FALSE(read);
}

}  // namespace
}  // namespace vantrel::http
