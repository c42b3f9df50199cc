#include "http/server/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <string>
#include <vector>

#include "http/server/target.hpp"

namespace vantrel::http {
namespace {

namespace bhttp = boost::beast::http;

// The service's route table, each handler answering with what it was asked.
Router serviceRouter() {
  Router router;
  // Both paths get both methods, so 405 answers and Allow headers are the same for either. Other
  // methods stay unregistered on purpose of the cases that expect a refusal.
  for (const char* path : {"/api/v1/query", "/api/v1/query_range"}) {
    for (const char* method : {"GET", "POST"}) {
      router.handle(method, path, [](Request& request) -> boost::asio::awaitable<Answer> {
        Response response{bhttp::status::ok, 11};
        // Echoing the decoded path lets a row prove which path was matched: "/api%2Fv1%2Fquery"
        // must come back as "/api/v1/query".
        response.body() = "handled " + std::string(request.method()) + " " + request.path();
        co_return response;
      });
    }
  }
  return router;
}

// Runs one request to completion on the calling thread and returns the response. The handler's
// coroutine gets a private io_context, so no state passes from one call to the next except the
// router.
Response route(const Router& router, const std::string& method, const std::string& target) {
  Message message;
  message.method_string(method);
  message.target(target);
  message.version(11);
  const auto path = decodeTargetPath(method, target);
  // A fatal assertion cannot be used in a function that returns a value, so a failed decode is
  // recorded and the request goes on with an empty path.
  EXPECT_TRUE(path.has_value()) << target;
  Request request(std::move(message), path.value_or(""), {});
  // As the server does: the handler for the head, else the router's answer.
  const Handler* handler = router.find(request.method(), request.path());
  // A null handler means that no route matches both method and path. The router then decides
  // between a redirect, 404, 405 and an OPTIONS answer.
  if (handler == nullptr) return router.answer(request);
  boost::asio::io_context io;
  auto answer = boost::asio::co_spawn(io, (*handler)(request), boost::asio::use_future);
  // run() returns once the coroutine has finished and no work is left, so the future is ready
  // below. If the handler threw, get() rethrows the exception in the test.
  io.run();
  return std::move(answer.get().response);
}

// Absent headers are expected to be absent.
struct RouteCase {
  std::string name;
  std::string method;
  std::string target;
  unsigned status;
  std::string body;
  // Only the header names that RouterAnswerTest loops over are compared, so an entry under another
  // name would be ignored.
  std::map<std::string, std::string> headers;
};

const std::string kPlain = "text/plain; charset=utf-8";
const std::string kHtml = "text/html; charset=utf-8";
// Methods appear in the order they were registered, with OPTIONS at the end although no handler is
// registered for it.
const std::string kAllow = "GET, POST, OPTIONS";

class RouterAnswerTest : public testing::TestWithParam<RouteCase> {};

TEST_P(RouterAnswerTest, Answers) {
  // One router serves all rows, which works because route() takes it by const reference and no row
  // registers anything.
  static const Router router = serviceRouter();
  const RouteCase& c = GetParam();
  const Response response = route(router, c.method, c.target);
  EXPECT_EQ(response.result_int(), c.status);
  EXPECT_EQ(response.body(), c.body);
  // Each header is checked both ways: a listed one must have the exact value, and an unlisted one
  // must be missing. A redirect that gained a nosniff header would therefore fail.
  for (const char* name : {"Location", "Allow", "Content-Type", "X-Content-Type-Options"}) {
    const auto expected = c.headers.find(name);
    const auto actual = response.find(name);
    if (expected == c.headers.end()) {
      EXPECT_EQ(actual, response.end()) << name << ": " << response[name];
    } else {
      EXPECT_EQ(response[name], expected->second) << name;
    }
  }
  // Handler responses reach the test without a Content-Length, since nothing here prepares them
  // for sending. The router's own answers must already carry it, for example 19 for "404 page not
  // found" and its newline.
  if (!c.body.starts_with("handled")) {
    EXPECT_EQ(response[bhttp::field::content_length], std::to_string(c.body.size()));
  }
}

// The method is copied and not moved, because the body text is built from it later in the same
// initialiser.
RouteCase handled(std::string name, std::string method, std::string target, std::string path) {
  return RouteCase{
      std::move(name), method, std::move(target), 200, "handled " + method + " " + path, {}};
}

// The location goes into the link as it stands, so this helper suits only locations without
// characters that HTML escapes. Rows with such characters spell out the body themselves.
RouteCase moved(std::string name, std::string target, std::string location) {
  return RouteCase{std::move(name),
                   "GET",
                   std::move(target),
                   301,
                   "<a href=\"" + location + "\">Moved Permanently</a>.\n\n",
                   {{"Location", location}, {"Content-Type", kHtml}}};
}

// A 307 makes the client repeat the same method and body, which a POST needs. Unlike the 301 for
// GET, it has no body and no Content-Type.
RouteCase temporary(std::string name, std::string target, std::string location) {
  return RouteCase{std::move(name), "POST", std::move(target), 307, "", {{"Location", location}}};
}

// A 405 needs the path to be registered exactly as requested. The same method on "/api/v1/query/"
// gives 404 instead.
RouteCase notAllowed(std::string name, std::string method, std::string target) {
  return RouteCase{
      std::move(name),
      std::move(method),
      std::move(target),
      405,
      "Method Not Allowed\n",
      {{"Allow", kAllow}, {"Content-Type", kPlain}, {"X-Content-Type-Options", "nosniff"}}};
}

RouteCase notFound(std::string name, std::string method, std::string target) {
  return RouteCase{
      std::move(name),        std::move(method),
      std::move(target),      404,
      "404 page not found\n", {{"Content-Type", kPlain}, {"X-Content-Type-Options", "nosniff"}}};
}

// Redirects clean and lower-case the path but carry the query over undecoded, so "/api/v1/query/?"
// keeps its bare question mark. Lower-casing covers more than ASCII: the dotted capital I, escaped
// as %C4%B0, becomes a plain i. PUT, HEAD and OPTIONS get no redirect here, because the cleaned
// path has no handler for those methods.
INSTANTIATE_TEST_SUITE_P(
    Table, RouterAnswerTest,
    testing::Values(
        handled("GetQuery", "GET", "/api/v1/query?query=up", "/api/v1/query"),
        handled("PostQuery", "POST", "/api/v1/query", "/api/v1/query"),
        handled("GetRange", "GET", "/api/v1/query_range", "/api/v1/query_range"),
        handled("PostRange", "POST", "/api/v1/query_range?query=up", "/api/v1/query_range"),
        handled("EscapedSlashesMatchDecoded", "GET", "/api%2Fv1%2Fquery", "/api/v1/query"),
        handled("EscapedLetterMatchesDecoded", "GET", "/api/v1/quer%79_range",
                "/api/v1/query_range"),
        handled("AbsoluteForm", "GET", "http://example.test/api/v1/query?x=1", "/api/v1/query"),

        moved("TrailingSlashGet", "/api/v1/query/?query=up", "/api/v1/query?query=up"),
        temporary("TrailingSlashPost", "/api/v1/query/?query=up", "/api/v1/query?query=up"),
        moved("TrailingSlashNoQuery", "/api/v1/query_range/", "/api/v1/query_range"),
        moved("TrailingSlashEmptyQuery", "/api/v1/query/?", "/api/v1/query?"),
        moved("EscapedTrailingSlash", "/api/v1/query%2F?x", "/api/v1/query?x"),
        moved("UpperCase", "/API/V1/QUERY", "/api/v1/query"),
        moved("MixedCaseWithQuery", "/Api/v1/Query?query=up", "/api/v1/query?query=up"),
        temporary("UpperCasePost", "/API/V1/QUERY_RANGE", "/api/v1/query_range"),
        moved("RepeatedSlash", "/api//v1/query", "/api/v1/query"),
        moved("LeadingRepeatedSlash", "//api/v1/query", "/api/v1/query"),
        moved("DotSegment", "/api/./v1/query", "/api/v1/query"),
        moved("DotDotSegment", "/api/v2/../v1/query", "/api/v1/query"),
        moved("DotDotAboveRoot", "/../api/v1/query", "/api/v1/query"),
        moved("UpperCaseTrailingSlash", "/API/V1/QUERY/", "/api/v1/query"),
        moved("TwoTrailingSlashes", "/api/v1/query//", "/api/v1/query"),
        moved("TrailingDot", "/api/v1/query/.", "/api/v1/query"),
        moved("DottedCapitalI", "/ap%C4%B0/v1/query", "/api/v1/query"),
        RouteCase{
            "QueryEscapedInBody",
            "GET",
            "/api/v1/query/?a=1&b=%22<x>'",
            301,
            "<a href=\"/api/v1/query?a=1&amp;b=%22&lt;x&gt;&#39;\">Moved Permanently</a>.\n\n",
            {{"Location", "/api/v1/query?a=1&b=%22<x>'"}, {"Content-Type", kHtml}}},
        RouteCase{"RawHighBytesInQuery",
                  "GET",
                  "/api/v1/query/?q=\xC3\xA9",
                  301,
                  "<a href=\"/api/v1/query?q=\xC3\xA9\">Moved Permanently</a>.\n\n",
                  {{"Location", "/api/v1/query?q=%c3%a9"}, {"Content-Type", kHtml}}},
        // Escaped, this query would make a Location over the HTTP library's
        // cap on one field.
        RouteCase{"LocationTooLong",
                  "GET",
                  "/api/v1/query/?q=" +
                      [] {
                        std::string e;
                        // Each round adds two bytes, 22,000 in all. Escaping turns every byte into
                        // three characters, so the Location would need 66,000 for the query value
                        // alone. The router must answer 414 and not fail while setting the header.
                        for (int i = 0; i < 11000; ++i) e += "\xC3\xA9";
                        return e;
                      }(),
                  414,
                  "URI Too Long\n",
                  {{"Content-Type", kPlain}, {"X-Content-Type-Options", "nosniff"}}},

        RouteCase{"OptionsQuery", "OPTIONS", "/api/v1/query", 200, "", {{"Allow", kAllow}}},
        RouteCase{"OptionsRange", "OPTIONS", "/api/v1/query_range", 200, "", {{"Allow", kAllow}}},
        notFound("OptionsTrailingSlash", "OPTIONS", "/api/v1/query/"),
        notFound("OptionsUpperCase", "OPTIONS", "/API/V1/QUERY"),
        notFound("OptionsStar", "OPTIONS", "*"),

        notAllowed("Put", "PUT", "/api/v1/query"),
        notAllowed("Delete", "DELETE", "/api/v1/query_range"),
        notAllowed("Patch", "PATCH", "/api/v1/query"), notAllowed("Head", "HEAD", "/api/v1/query"),
        notAllowed("UnknownMethod", "BREW", "/api/v1/query"),
        notAllowed("PutWithQuery", "PUT", "/api/v1/query?query=up"),

        notFound("PutTrailingSlash", "PUT", "/api/v1/query/"),
        notFound("PutUpperCase", "PUT", "/API/V1/QUERY"),
        notFound("HeadTrailingSlash", "HEAD", "/api/v1/query/"), notFound("Root", "GET", "/"),
        notFound("RootPost", "POST", "/"), notFound("Series", "GET", "/api/v1/series"),
        notFound("Prefix", "GET", "/api/v1"), notFound("Longer", "GET", "/api/v1/queryx"),
        moved("DotDotAfterExtraSegment", "/api/v1/query_range/x/..", "/api/v1/query_range"),
        notFound("ExtraSegment", "GET", "/api/v1/query_range/x"), notFound("Star", "GET", "*"),
        notFound("Connect", "CONNECT", "example.test:443"),
        notFound("ConnectPath", "CONNECT", "/api/v1/query/")),
    [](const auto& info) { return info.param.name; });

TEST(RouterTest, AllowListsOnlyThatPathsMethods) {
  Router router;
  // The handler returns a default response, whose status is 200, since only the choice of handler
  // and the Allow header matter here.
  const auto ok = [](Request&) -> boost::asio::awaitable<Answer> { co_return Response{}; };
  router.handle("GET", "/a", ok);
  router.handle("DELETE", "/a", ok);
  router.handle("OPTIONS", "/b", ok);
  router.handle("PUT", "/b", ok);

  EXPECT_EQ(route(router, "POST", "/a")["Allow"], "GET, DELETE, OPTIONS");
  // OPTIONS was registered before PUT, yet it is listed once and last, so the registered handler
  // does not add a second entry.
  EXPECT_EQ(route(router, "GET", "/b")["Allow"], "PUT, OPTIONS");
  // The requested method is left out, and a registered OPTIONS handler runs itself.
  EXPECT_EQ(route(router, "PUT", "/a")["Allow"], "GET, DELETE, OPTIONS");
  // No OPTIONS handler exists for "/a", so this answer comes from the router, unlike the next one.
  EXPECT_EQ(route(router, "OPTIONS", "/a")["Allow"], "GET, DELETE, OPTIONS");
  EXPECT_EQ(route(router, "OPTIONS", "/b").result_int(), 200u);
}

TEST(RouterTest, RedirectsOnlyToPathsOfTheSameMethod) {
  Router router;
  const auto ok = [](Request&) -> boost::asio::awaitable<Answer> { co_return Response{}; };
  router.handle("GET", "/only-get", ok);
  router.handle("PUT", "/dir/", ok);

  EXPECT_EQ(route(router, "GET", "/ONLY-GET").result_int(), 301u);
  // The lower-cased path exists, but only for GET. Redirecting the POST would send the client to a
  // 405, so it gets 404 at once.
  EXPECT_EQ(route(router, "POST", "/ONLY-GET").result_int(), 404u);
  // A registered trailing slash is added, with 307 for a method other than GET.
  const Response added = route(router, "PUT", "/dir");
  EXPECT_EQ(added.result_int(), 307u);
  EXPECT_EQ(added["Location"], "/dir/");
  // Lower-casing and adding the slash happen in a single redirect, so the client is not sent
  // through "/dir" first.
  EXPECT_EQ(route(router, "PUT", "/DIR")["Location"], "/dir/");
}

// A route with a path parameter, as the label-values endpoint has: one
// decoded segment, taken as it came.
TEST(RouterTest, ParameterisedRoutesTakeOneSegmentAsItCame) {
  Router router;
  const auto echo = [](Request& request) -> boost::asio::awaitable<Answer> {
    Response response{bhttp::status::ok, 11};
    response.body() =
        std::string(pathParameter("/api/v1/label/:name/values", request.path(), "name"));
    co_return response;
  };
  router.handle("GET", "/api/v1/label/:name/values", echo);
  router.handle("GET", "/api/v1/labels", echo);
  router.handle("POST", "/api/v1/labels", echo);

  struct Case {
    std::string method;
    std::string target;
    unsigned status;
    std::string bodyOrLocation;  // the parameter when handled, else the Location
    std::string allow = {};
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/label/job/values", 200, "job"},
      {"GET", "/api/v1/label/__name__/values?match[]=up", 200, "__name__"},
      {"GET", "/api/v1/label/%4Aob/values", 200, "Job"},
      {"GET", "/api/v1/label/a-b%C3%A9/values", 200, "a-b\xC3\xA9"},
      {"GET", "/api/v1/label/a%2Fb/values", 404, ""},
      {"GET", "/api/v1/label//values", 404, ""},
      {"GET", "/api/v1/label/job", 404, ""},
      {"GET", "/api/v1/label/job/values/x", 404, ""},
      {"GET", "/api/v1/label/Job/values/?limit=5", 301, "/api/v1/label/Job/values?limit=5"},
      {"GET", "/API/V1/LABEL/Job/VALUES", 301, "/api/v1/label/Job/values"},
      {"GET", "/api//v1/label/x/./values", 301, "/api/v1/label/x/values"},
      {"GET", "/Api/v1/label/a%20b/values", 301, "/api/v1/label/a%20b/values"},
      {"POST", "/api/v1/label/job/values", 405, "", "GET, OPTIONS"},
      {"OPTIONS", "/api/v1/label/job/values", 200, "", "GET, OPTIONS"},
      {"DELETE", "/api/v1/labels", 405, "", "GET, POST, OPTIONS"},
      {"POST", "/API/v1/labels", 307, "/api/v1/labels"},
  };
  for (const Case& c : cases) {
    const Response response = route(router, c.method, c.target);
    EXPECT_EQ(response.result_int(), c.status) << c.method << " " << c.target;
    if (c.status == 200 && c.method != "OPTIONS") {
      EXPECT_EQ(response.body(), c.bodyOrLocation) << c.target;
    } else if (c.status == 301 || c.status == 307) {
      EXPECT_EQ(response["Location"], c.bodyOrLocation) << c.target;
    }
    EXPECT_EQ(response["Allow"], c.allow) << c.method << " " << c.target;
  }
}

struct CleanCase {
  std::string in;
  std::string out;
};

class CleanPathTest : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanPathTest, Cleans) { EXPECT_EQ(cleanPath(GetParam().in), GetParam().out); }

// A trailing slash survives cleaning, and a final "." leaves one behind, but a final ".." does
// not: "/a/b/.." gives "/a". In "/a/../../b" the first ".." removes "a" and the second has nothing
// left to remove, which gives "/b". Only a segment that is exactly ".." climbs, so "..b" is an
// ordinary name.
INSTANTIATE_TEST_SUITE_P(Table, CleanPathTest,
                         testing::Values(CleanCase{"", "/"}, CleanCase{"/", "/"},
                                         CleanCase{"a/b", "/a/b"}, CleanCase{"/a//b", "/a/b"},
                                         CleanCase{"/a/b/", "/a/b/"}, CleanCase{"/a/./b", "/a/b"},
                                         CleanCase{"/a/b/.", "/a/b/"}, CleanCase{"/a/b/..", "/a"},
                                         CleanCase{"/a/../../b", "/b"}, CleanCase{"/..", "/"},
                                         CleanCase{"/a/..b/c", "/a/..b/c"}, CleanCase{"//", "/"},
                                         CleanCase{"/a//", "/a/"}));

struct TargetCase {
  std::string method;
  std::string target;
  std::optional<std::string> path;
};

class TargetTest : public testing::TestWithParam<TargetCase> {};

TEST_P(TargetTest, DecodesPath) {
  EXPECT_EQ(decodeTargetPath(GetParam().method, GetParam().target), GetParam().path);
}

// Only escapes in the path are decoded and checked, so "/a?%zz" passes while "/a%zz" fails. A plus
// sign stays as it is, since it means a space only in form data. "h:443" is valid for CONNECT
// alone. The "/%00" row builds its expected value with insert(), because a plain literal would end
// at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Table, TargetTest,
    testing::Values(TargetCase{"GET", "/a/b?c=d", "/a/b"}, TargetCase{"GET", "/a%20b", "/a b"},
                    TargetCase{"GET", "/a+b", "/a+b"}, TargetCase{"GET", "/a%2fb", "/a/b"},
                    TargetCase{"GET", "/%00", std::string(1, '\0').insert(0, "/")},
                    TargetCase{"GET", "/a%zz", std::nullopt},
                    TargetCase{"GET", "/a%2", std::nullopt}, TargetCase{"GET", "/a?%zz", "/a"},
                    TargetCase{"GET", "/a#frag?x", "/a"}, TargetCase{"GET", "*", "*"},
                    TargetCase{"GET", "http://h:1/p%41?q", "/pA"},
                    TargetCase{"GET", "http://h", ""}, TargetCase{"CONNECT", "h:443", ""},
                    TargetCase{"GET", "h:443", std::nullopt},
                    TargetCase{"GET", "a/b", std::nullopt}));

}  // namespace
}  // namespace vantrel::http
