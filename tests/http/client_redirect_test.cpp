// Redirects followed by the HTTP client itself: the limit, where relative
// locations lead, which headers stay with their origin, the method after a
// redirect, and one time limit across all hops.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>

#include "http/client/client.hpp"
#include "tests/http/client_peer.hpp"
#include "tests/http/client_run.hpp"

namespace vantrel::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Peer;
using testing::PeerConnection;
using testing::ReceivedRequest;
using ::testing::StartsWith;

// Nine redirects allow ten requests in all, the first one included. The total timeout keeps a
// stuck exchange from hanging the test.
ClientOptions options(bool postBecomesGet = false) {
  ClientOptions options;
  options.totalTimeout = 10s;
  options.maxRedirects = 9;
  options.postBecomesGetOnRedirect = postBecomesGet;
  return options;
}

// "/hop/N" redirects to "/hop/N-1"; "/hop/0" answers.
void hops(const ReceivedRequest& request, PeerConnection& connection) {
  // Drops the five characters of "/hop/" and reads the rest, so "/hop/12" gives 12.
  const int left = std::stoi(request.target().substr(std::string("/hop/").size()));
  if (left == 0) {
    connection.write(testing::answer(200, "arrived"));
  } else {
    // The location is a bare path, so the chain stays on whatever origin the client asked.
    connection.write(testing::answer(302, "moved", {"Location: /hop/" + std::to_string(left - 1)}));
  }
}

// A chain of this many redirects, and whether the client is expected to reach its end.
struct ChainCase {
  int redirects;
  bool arrives;
};

class RedirectLimit : public ::testing::TestWithParam<ChainCase> {};

// A chain of N redirects needs N + 1 requests. With the limit of nine, N = 9 arrives on the tenth
// request, while N = 10 would need an eleventh and fails.
TEST_P(RedirectLimit, TenRequestsAtMost) {
  const auto [redirects, arrives] = GetParam();
  Peer peer(hops);
  Client client(options());
  const std::string url = peer.url("/hop/" + std::to_string(redirects));
  const Exchange exchange = testing::runSend(client, testing::get(url));
  if (arrives) {
    EXPECT_TRUE(exchange.ok()) << exchange.error;
    EXPECT_EQ(exchange.status, 200);
    EXPECT_EQ(exchange.body, "arrived");
    EXPECT_EQ(peer.requests().size(), static_cast<std::size_t>(redirects + 1));
  } else {
    // Running out of redirects is an error and not an answer: the last 302 received does not show
    // up as the status.
    EXPECT_EQ(exchange.status, 0);
    // The expected text stops at "/hop/", which leaves open which hop's URL the error names.
    EXPECT_THAT(exchange.error, StartsWith("Get \"" + peer.origin() + "/hop/"));
    EXPECT_THAT(exchange.error, HasSubstr("stopped after 10 redirects"));
    // The count is the same for chains of 10 and of 30, which shows that the client stops sending
    // at the limit and does not walk the chain to its end.
    EXPECT_EQ(peer.requests().size(), 10u);
  }
}

// 9 and 10 sit on either side of the limit; 1 and 30 are well away from it.
INSTANTIATE_TEST_SUITE_P(Table, RedirectLimit,
                         ::testing::Values(ChainCase{1, true}, ChainCase{9, true},
                                           ChainCase{10, false}, ChainCase{30, false}));

// The peer echoes the target for anything but "/from", so a body of "/to" proves that the client
// went there. Each status gets a peer and a client of its own, and the status is streamed into the
// checks to show which one failed.
TEST(Redirect, EveryRedirectStatusIsFollowed) {
  for (const int status : {301, 302, 303, 307, 308}) {
    Peer peer([status](const ReceivedRequest& request, PeerConnection& connection) {
      if (request.target() == "/from") {
        connection.write(testing::answer(status, "", {"Location: /to"}));
      } else {
        connection.write(testing::answer(200, request.target()));
      }
    });
    Client client(options());
    const Exchange exchange = testing::runSend(client, testing::get(peer.url("/from")));
    EXPECT_TRUE(exchange.ok()) << status << ": " << exchange.error;
    EXPECT_EQ(exchange.body, "/to") << status;
  }
}

// A Location header alone must not cause a redirect. The peer would send the same answer to "/to"
// as well, so it is the count of one request that proves the header was ignored.
TEST(Redirect, OtherStatusesWithLocationAreAnswers) {
  for (const int status : {201, 300, 304, 305}) {
    Peer peer([status](const ReceivedRequest&, PeerConnection& connection) {
      connection.write(testing::answer(status, "", {"Location: /to"}));
    });
    Client client(options());
    const Exchange exchange = testing::runSend(client, testing::get(peer.url("/from")));
    EXPECT_TRUE(exchange.ok()) << status << ": " << exchange.error;
    EXPECT_EQ(exchange.status, status);
    EXPECT_EQ(peer.requests().size(), 1u) << status;
  }
}

struct LocationCase {
  const char* name;
  // "{authority}" may be used too, for the host and port without the scheme.
  const char* location;  // "{origin}" stands for the peer's scheme, host and port
  const char* arrivesAt;
};

class RedirectLocation : public ::testing::TestWithParam<LocationCase> {};

TEST_P(RedirectLocation, ResolvedAgainstTheCurrentUrl) {
  const LocationCase& c = GetParam();
  std::string location;
  // The location is captured by reference because its final text may need the port, which is known
  // only once the peer runs. It is filled in before the client sends anything, and it is declared
  // before the peer so that it outlives the peer's threads.
  Peer peer([&location](const ReceivedRequest& request, PeerConnection& connection) {
    if (request.target() == "/a/b/c?first=1") {
      connection.write(testing::answer(302, "", {"Location: " + location}));
    } else {
      // Any other target is echoed, so the body tells where the client ended up, query included.
      connection.write(testing::answer(200, request.target()));
    }
  });
  location = c.location;
  if (const auto at = location.find("{origin}"); at != std::string::npos) {
    location.replace(at, std::string("{origin}").size(), peer.origin());
  }
  // Serves the form that starts with "//", which names a host but takes its scheme from the
  // current URL.
  if (const auto at = location.find("{authority}"); at != std::string::npos) {
    location.replace(at, std::string("{authority}").size(),
                     "127.0.0.1:" + std::to_string(peer.port()));
  }
  Client client(options());
  const Exchange exchange = testing::runSend(client, testing::get(peer.url("/a/b/c?first=1")));
  ASSERT_TRUE(exchange.ok()) << exchange.error;
  EXPECT_EQ(exchange.body, c.arrivesAt);
}

// The base is "/a/b/c?first=1". "d" replaces the last segment, giving "/a/b/d"; "../d?x=1" climbs
// one level to "/a/d?x=1"; "?q=2" keeps the path and replaces only the query. Dot segments are
// resolved before sending, "%20" stays encoded, and a fragment is never sent to the server.
INSTANTIATE_TEST_SUITE_P(Table, RedirectLocation,
                         ::testing::Values(LocationCase{"Sibling", "d", "/a/b/d"},
                                           LocationCase{"Parent", "../d?x=1", "/a/d?x=1"},
                                           LocationCase{"Absolute", "/e/f", "/e/f"},
                                           LocationCase{"QueryOnly", "?q=2", "/a/b/c?q=2"},
                                           LocationCase{"DotSegments", "/x/./y/../z", "/x/z"},
                                           LocationCase{"NetworkPath", "//{authority}/n", "/n"},
                                           LocationCase{"FullUrl", "{origin}/full?y=%20",
                                                        "/full?y=%20"},
                                           LocationCase{"FragmentDropped", "/g#frag", "/g"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The bracket opens an IPv6 address that is never closed, so the location cannot be parsed. The
// error must name the URL that was asked and mention the header at fault, and the 302 must not be
// passed off as an answer.
TEST(Redirect, UnparsableLocationFails) {
  Peer peer([](const ReceivedRequest&, PeerConnection& connection) {
    connection.write(testing::answer(302, "", {"Location: http://[bad/"}));
  });
  Client client(options());
  const Exchange exchange = testing::runSend(client, testing::get(peer.url("/from")));
  EXPECT_FALSE(exchange.ok());
  EXPECT_THAT(exchange.error, StartsWith("Get \"" + peer.url("/from") + "\": "));
  EXPECT_THAT(exchange.error, HasSubstr("Location"));
}

// This location parses well, unlike the one in the test above, but its scheme is not one the
// client can follow, and the error has to say which scheme it was.
TEST(Redirect, LocationToAnotherSchemeFails) {
  Peer peer([](const ReceivedRequest&, PeerConnection& connection) {
    connection.write(testing::answer(302, "", {"Location: ftp://127.0.0.1/file"}));
  });
  Client client(options());
  const Exchange exchange = testing::runSend(client, testing::get(peer.url("/from")));
  EXPECT_FALSE(exchange.ok());
  EXPECT_THAT(exchange.error, HasSubstr("unsupported protocol scheme \"ftp\""));
}

// The origin-bound headers, and one that is not.
OutgoingRequest withCredentials(std::string url) {
  OutgoingRequest request = testing::get(std::move(url));
  request.headers = {{"X-Auth-Token", "secret-token"},
                     {"X-Subject-Token", "secret-token"},
                     {"Cookie", "session=secret-cookie"},
                     {"X-Trace", "kept"}};
  // Being listed here is what ties a header to its origin; "X-Trace" is left out on purpose as the
  // control.
  request.originBoundHeaders = {"X-Auth-Token", "X-Subject-Token", "Cookie"};
  return request;
}

// "X-Trace" is expected whether or not the bound headers are, so a client that dropped every
// header after a redirect would fail too. The request line in the messages tells which hop went
// wrong.
void expectCredentials(const ReceivedRequest& request, bool present) {
  EXPECT_EQ(request.has("X-Auth-Token"), present) << request.requestLine;
  EXPECT_EQ(request.has("X-Subject-Token"), present) << request.requestLine;
  EXPECT_EQ(request.has("Cookie"), present) << request.requestLine;
  EXPECT_EQ(request.header("X-Trace"), "kept") << request.requestLine;
}

// Where the redirect from the first peer leads. The last one takes two redirects: to the other
// peer, and from there to the first again.
enum class Destination { kSamePeer, kOtherPort, kOtherHostName, kOtherPortThenBack };

struct OriginCase {
  const char* name;
  Destination destination;
};

class RedirectOrigin : public ::testing::TestWithParam<OriginCase> {};

// The client starts at the first peer, which redirects it according to the case. Afterwards the
// requests recorded by both peers are checked one by one for the headers they carried.
TEST_P(RedirectOrigin, BoundHeadersStayWithTheirOrigin) {
  Peer other([](const ReceivedRequest& request, PeerConnection& connection) {
    if (request.target().starts_with("/back?to=")) {
      connection.write(
          testing::answer(307, "", {"Location: " + request.target().substr(9) + "/landed"}));
    } else {
      connection.write(testing::answer(200, "other"));
    }
  });
  std::string location;
  Peer first([&location](const ReceivedRequest& request, PeerConnection& connection) {
    if (request.target() == "/start") {
      connection.write(testing::answer(302, "", {"Location: " + location}));
    } else {
      connection.write(testing::answer(200, "first"));
    }
  });
  // Set only now because the locations need the ports of running peers; no request is sent before
  // the client runs below.
  switch (GetParam().destination) {
    case Destination::kSamePeer:
      location = "/landed";
      break;
    case Destination::kOtherPort:
      location = other.url("/landed");
      break;
    case Destination::kOtherHostName:
      // Same address and port under another name: another origin all the same.
      location = "http://localhost:" + std::to_string(first.port()) + "/landed";
      break;
    case Destination::kOtherPortThenBack:
      location = other.url("/back?to=" + first.origin());
      break;
  }
  Client client(options());
  const Exchange exchange = testing::runSend(client, withCredentials(first.url("/start")));
  ASSERT_TRUE(exchange.ok()) << exchange.error;

  const auto atFirst = first.requests();
  const auto atOther = other.requests();
  ASSERT_FALSE(atFirst.empty());
  // The first request must carry the headers in every case, or their absence later would prove
  // nothing.
  expectCredentials(atFirst[0], true);
  switch (GetParam().destination) {
    case Destination::kSamePeer:
      ASSERT_EQ(atFirst.size(), 2u);
      expectCredentials(atFirst[1], true);
      break;
    case Destination::kOtherPort:
      ASSERT_EQ(atOther.size(), 1u);
      expectCredentials(atOther[0], false);
      break;
    case Destination::kOtherHostName:
      ASSERT_EQ(atFirst.size(), 2u);
      // Shows that the client really asked under the other name; both requests reach the same
      // peer, so the count alone would not tell.
      EXPECT_THAT(atFirst[1].header("Host"), StartsWith("localhost:"));
      expectCredentials(atFirst[1], false);
      break;
    case Destination::kOtherPortThenBack:
      // Back on the origin they were meant for, they are sent again.
      ASSERT_EQ(atOther.size(), 1u);
      // The hop in between must not see the headers, even though it sends the client back to where
      // they belong.
      expectCredentials(atOther[0], false);
      ASSERT_EQ(atFirst.size(), 2u);
      expectCredentials(atFirst[1], true);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RedirectOrigin,
                         ::testing::Values(OriginCase{"SamePeer", Destination::kSamePeer},
                                           OriginCase{"OtherPort", Destination::kOtherPort},
                                           OriginCase{"OtherHostName", Destination::kOtherHostName},
                                           OriginCase{"OtherPortThenBack",
                                                      Destination::kOtherPortThenBack}),
                         [](const auto& info) { return std::string(info.param.name); });

// Replaces the first occurrence only and leaves text without the placeholder as it is, so every
// placeholder can be tried on every case.
void substitute(std::string& text, std::string_view name, std::string_view value) {
  if (const auto at = text.find(name); at != std::string::npos)
    text.replace(at, name.size(), value);
}

struct AnswerOriginCase {
  const char* name;
  // "{firstPort}" stands for the first peer's port alone, for a location that names the same peer
  // by another host name.
  const char* location;  // "{other}" and "{first}" stand for the two peers' origins
  bool answers;          // whether the exchange ends with the answer of the first origin
  // GoogleTest finds this function by its name and prints the case's name in place of its raw
  // bytes.
  friend void PrintTo(const AnswerOriginCase& c, std::ostream* out) { *out << c.name; }
};

class AnswerOrigin : public ::testing::TestWithParam<AnswerOriginCase> {};

// With the option set, only an answer from the origin first asked counts;
// one that comes from elsewhere, even in part, is no answer at all.
TEST_P(AnswerOrigin, OnlyTheFirstOriginAnswers) {
  const AnswerOriginCase& c = GetParam();
  Peer other([](const ReceivedRequest& request, PeerConnection& connection) {
    if (request.target().starts_with("/back?to=")) {
      connection.write(
          testing::answer(307, "", {"Location: " + request.target().substr(9) + "/landed"}));
    } else if (request.target() == "/cut") {
      // Announces 100 bytes but sends only 14, so the answer breaks off after a head that looks
      // like a success.
      connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"project_id\":");
      // Without this the connection would stay open for another request, and the client could wait
      // for the missing bytes until its time limit.
      connection.close();
    } else {
      connection.write(testing::answer(200, "other"));
    }
  });
  std::string location = c.location;
  Peer first([&location](const ReceivedRequest& request, PeerConnection& connection) {
    if (request.target() == "/start") {
      connection.write(testing::answer(302, "", {"Location: " + location}));
    } else {
      connection.write(testing::answer(200, "first"));
    }
  });
  substitute(location, "{other}", other.origin());
  substitute(location, "{first}", first.origin());
  // The order of these calls does not matter: "{first}" includes its closing brace and so does not
  // match inside "{firstPort}".
  substitute(location, "{firstPort}", std::to_string(first.port()));
  ClientOptions strict = options();
  strict.firstOriginAnswersOnly = true;
  Client client(strict);
  const Exchange exchange = testing::runSend(client, withCredentials(first.url("/start")));
  if (c.answers) {
    ASSERT_TRUE(exchange.ok()) << exchange.error;
    EXPECT_EQ(exchange.status, 200);
    EXPECT_EQ(exchange.body, "first");
    return;
  }
  EXPECT_FALSE(exchange.ok());
  // Neither status nor body of the refused answer may show through, including the part received
  // before the "/cut" answer broke off.
  EXPECT_EQ(exchange.status, 0);
  EXPECT_EQ(exchange.body, "");
  // The cases fail at different hosts, so only the start of the URL is fixed here.
  EXPECT_THAT(exchange.error, StartsWith("Get \"http://"));
  // The same error is expected for the answer cut short: where it came from matters more than how
  // it ended.
  EXPECT_THAT(exchange.error, HasSubstr("answer not from " + first.origin()));
}

// What counts is who gives the final answer. "OtherPortThenBack" passes although another origin
// redirected on the way, while "OtherHostName" fails although the same peer answers, because the
// host name is part of the origin.
INSTANTIATE_TEST_SUITE_P(
    Table, AnswerOrigin,
    ::testing::Values(AnswerOriginCase{"SamePeer", "/landed", true},
                      AnswerOriginCase{"SamePeerFullUrl", "{first}/landed", true},
                      AnswerOriginCase{"OtherPort", "{other}/landed", false},
                      AnswerOriginCase{"OtherHostName", "http://localhost:{firstPort}/landed",
                                       false},
                      AnswerOriginCase{"OtherPortThenBack", "{other}/back?to={first}", true},
                      AnswerOriginCase{"OtherPortCutShort", "{other}/cut", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The same route as the "OtherPort" case above, but with firstOriginAnswersOnly left unset: the
// other peer's answer is then accepted.
TEST(Redirect, AnswerFromAnotherOriginCountsByDefault) {
  Peer other([](const ReceivedRequest&, PeerConnection& connection) {
    connection.write(testing::answer(200, "other"));
  });
  Peer first([&other](const ReceivedRequest&, PeerConnection& connection) {
    connection.write(testing::answer(302, "", {"Location: " + other.url("/landed")}));
  });
  Client client(options());
  const Exchange exchange = testing::runSend(client, testing::get(first.url("/start")));
  ASSERT_TRUE(exchange.ok()) << exchange.error;
  EXPECT_EQ(exchange.body, "other");
}

// The method of the first request, and the one expected after a redirect with this status.
struct MethodCase {
  int status;
  bool postBecomesGet;
  const char* method;
  const char* methodAfter;
};

class RedirectMethod : public ::testing::TestWithParam<MethodCase> {};

TEST_P(RedirectMethod, PostBecomesGetOnlyWhereAsked) {
  const MethodCase& c = GetParam();
  Peer peer([&c](const ReceivedRequest& request, PeerConnection& connection) {
    if (request.target() == "/from?query=up") {
      connection.write(testing::answer(c.status, "", {"Location: /to?query=up"}));
    } else {
      connection.write(testing::answer(200, "to"));
    }
  });
  Client client(options(c.postBecomesGet));
  // Starts from a GET and only swaps the method, so the POST cases go out without a body of their
  // own.
  OutgoingRequest request = testing::get(peer.url("/from?query=up"));
  request.method = c.method;
  const Exchange exchange = testing::runSend(client, request);
  ASSERT_TRUE(exchange.ok()) << exchange.error;
  const auto received = peer.requests();
  ASSERT_EQ(received.size(), 2u);
  // Comparing the whole request line checks the method and also that the query of the new location
  // was kept.
  EXPECT_EQ(received[1].requestLine, std::string(c.methodAfter) + " /to?query=up HTTP/1.1");
  // A POST with an empty body still has to state a length of zero, while a request that is or has
  // become a GET must not carry the header.
  if (std::string(c.methodAfter) == "POST") {
    EXPECT_EQ(received[1].header("Content-Length"), "0");
    EXPECT_FALSE(received[1].has("Content-Type"));
  } else {
    EXPECT_FALSE(received[1].has("Content-Length"));
  }
}

// With the option on, 301, 302 and 303 turn a POST into a GET, while 307 and 308 keep it. With the
// option off, 302 and 303 keep it as well. A GET stays a GET in either case.
INSTANTIATE_TEST_SUITE_P(
    Table, RedirectMethod,
    ::testing::Values(MethodCase{301, true, "POST", "GET"}, MethodCase{302, true, "POST", "GET"},
                      MethodCase{303, true, "POST", "GET"}, MethodCase{307, true, "POST", "POST"},
                      MethodCase{308, true, "POST", "POST"}, MethodCase{302, false, "POST", "POST"},
                      MethodCase{303, false, "POST", "POST"}, MethodCase{303, true, "GET", "GET"},
                      MethodCase{307, true, "GET", "GET"}));

TEST(Redirect, OneTimeLimitCoversAllHops) {
  // Each hop stays well inside the limit; all of them together do not.
  Peer peer([](const ReceivedRequest& request, PeerConnection& connection) {
    // Nine requests of 150 ms each come to 1350 ms against a limit of 400 ms, so time runs out
    // around the third. A limit that began anew at each hop would never be reached.
    std::this_thread::sleep_for(150ms);
    hops(request, connection);
  });
  ClientOptions limited = options();
  limited.totalTimeout = 400ms;
  Client client(limited);
  const Exchange exchange = testing::runSend(client, testing::get(peer.url("/hop/8")));
  EXPECT_FALSE(exchange.ok());
  // Which hop is under way when time runs out depends on scheduling, so the check does not name
  // it.
  EXPECT_THAT(exchange.error, StartsWith("Get \"" + peer.origin() + "/hop/"));
  // Reaching the end would take nine requests, "/hop/8" down to "/hop/0"; fewer means the chain
  // was cut off.
  EXPECT_LT(peer.requests().size(), 9u);
}

// A negative limit turns following off: the 302 itself is the answer and no error. That differs
// from running past a limit of zero or more, where the exchange fails.
TEST(Redirect, NegativeLimitReturnsTheRedirect) {
  Peer peer(hops);
  ClientOptions noFollow = options();
  noFollow.maxRedirects = -1;
  Client client(noFollow);
  const Exchange exchange = testing::runSend(client, testing::get(peer.url("/hop/3")));
  EXPECT_TRUE(exchange.ok()) << exchange.error;
  EXPECT_EQ(exchange.status, 302);
  EXPECT_EQ(peer.requests().size(), 1u);
}

}  // namespace
}  // namespace vantrel::http
