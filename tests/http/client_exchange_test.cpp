// Exchanges of the HTTP client with stand-in peers on loopback: what goes
// out on the wire, what comes back, failures, time limits and connection
// reuse.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <vector>

#include "http/client/client.hpp"
#include "http/client/client_settings.hpp"
#include "http/client/exchange.hpp"
#include "tests/http/client_peer.hpp"
#include "tests/http/client_run.hpp"

namespace vantrel::http {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Peer;
using testing::PeerConnection;
using testing::ReceivedRequest;
using ::testing::StartsWith;

// Sorted so that a test can compare the whole list without depending on the order on the wire. A
// repeated header appears twice and fails such a comparison.
std::vector<std::string> headerNames(const ReceivedRequest& request) {
  std::vector<std::string> names;
  for (const auto& header : request.headers) names.push_back(header.first);
  std::ranges::sort(names);
  return names;
}

// Leaves the connection open after the answer, which the test of connection reuse relies on.
void answerOk(const ReceivedRequest&, PeerConnection& connection) {
  connection.write(testing::answer(200, "ok"));
}

// A port with nothing listening on it: bound, then released.
std::uint16_t unusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel to pick a free one at bind, and getsockname then tells which
  // it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // getsockname reads this as the room available and overwrites it with the size of the address.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The socket address holds the port in network byte order, while a URL needs the plain number.
  return ntohs(address.sin_port);
}

TEST(ClientRequest, GetCarriesTheGivenHeadersAndOnlyTheClientsOwn) {
  Peer peer(answerOk);
  Client client(validationClientOptions());
  OutgoingRequest request = testing::get(peer.url("/v3/auth/tokens?a=b"));
  request.headers = {
      {"Cookie", "session=abc"}, {"X-Auth-Token", "tok"}, {"X-Subject-Token", "tok"}};
  const Exchange exchange = testing::runSend(client, request);
  ASSERT_TRUE(exchange.ok()) << exchange.error;
  EXPECT_EQ(exchange.status, 200);
  EXPECT_EQ(exchange.body, "ok");

  const auto received = peer.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].requestLine, "GET /v3/auth/tokens?a=b HTTP/1.1");
  EXPECT_THAT(headerNames(received[0]),
              ElementsAre("Accept-Encoding", "Cookie", "Host", "User-Agent", "X-Auth-Token",
                          "X-Subject-Token"));
  EXPECT_EQ(received[0].header("Host"), "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(received[0].header("User-Agent"), userAgent());
  EXPECT_TRUE(userAgent().starts_with("vantrel/")) << userAgent();
  EXPECT_EQ(received[0].header("Accept-Encoding"), "gzip");
  EXPECT_EQ(received[0].header("Cookie"), "session=abc");
  EXPECT_EQ(received[0].header("X-Auth-Token"), "tok");
  EXPECT_EQ(received[0].body, "");
}

TEST(ClientRequest, PostCarriesOnlyContentLengthZeroBesidesTheClientsOwn) {
  Peer peer(answerOk);
  Client client(upstreamClientOptions());
  const Exchange exchange =
      testing::runSend(client, testing::post(peer.url("/api/v1/query?query=up&time=1")));
  ASSERT_TRUE(exchange.ok()) << exchange.error;
  const auto received = peer.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].requestLine, "POST /api/v1/query?query=up&time=1 HTTP/1.1");
  EXPECT_THAT(headerNames(received[0]),
              ElementsAre("Accept-Encoding", "Content-Length", "Host", "User-Agent"));
  // A POST without a body still states its length, which tells the receiver that nothing follows
  // the head.
  EXPECT_EQ(received[0].header("Content-Length"), "0");
  EXPECT_EQ(received[0].body, "");
}

TEST(ClientRequest, PathAndQueryGoOutAsGiven) {
  Peer peer(answerOk);
  Client client(upstreamClientOptions());
  // The target holds what a URL library might rewrite: dot segments, a double slash, percent
  // escapes and a plus sign. With the dot segments resolved, the path would read
  // /sub/api//v1/query.
  const std::string target = "/sub/./api//v1/../v1/query?query=sum%28up%29&x=%2F+y";
  ASSERT_TRUE(testing::runSend(client, testing::get(peer.url(target))).ok());
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].target(), target);
}

TEST(ClientRequest, HeaderThatWouldEndTheLineIsRefused) {
  Peer peer(answerOk);
  Client client(validationClientOptions());
  OutgoingRequest request = testing::get(peer.url("/x"));
  // Written out as it is, this value would end its line early and put X-Injected on the wire as a
  // header of its own.
  request.headers = {{"X-Auth-Token", "a\r\nX-Injected: 1"}};
  const Exchange exchange = testing::runSend(client, request);
  EXPECT_FALSE(exchange.ok());
  EXPECT_THAT(exchange.error, StartsWith("Get \"" + peer.url("/x") + "\": "));
  // With several headers in a request, the name in the error tells the caller which one was
  // refused.
  EXPECT_THAT(exchange.error, HasSubstr("X-Auth-Token"));
  EXPECT_EQ(exchange.status, 0);
  // The refusal comes before anything is sent, so the peer has no request on record.
  EXPECT_TRUE(peer.requests().empty());
}

struct BadUrlCase {
  const char* name;
  const char* url;
  // Looked for as a part of the error, after the prefix with the method and the URL, so the rest
  // of the wording stays free.
  const char* cause;
};

class ClientBadUrl : public ::testing::TestWithParam<BadUrlCase> {};

TEST_P(ClientBadUrl, FailsWithoutAnExchange) {
  // There is no peer here: each URL has to be refused for its text alone. The port 99999, for one,
  // is above the highest possible, 65535.
  Client client(validationClientOptions());
  const Exchange exchange = testing::runSend(client, testing::get(GetParam().url));
  EXPECT_EQ(exchange.status, 0);
  EXPECT_THAT(exchange.error, StartsWith("Get \"" + std::string(GetParam().url) + "\": "));
  EXPECT_THAT(exchange.error, HasSubstr(GetParam().cause));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClientBadUrl,
    ::testing::Values(BadUrlCase{"NotAUrl", "not a url", "invalid URL"},
                      BadUrlCase{"OtherScheme", "ftp://127.0.0.1/x", "unsupported protocol scheme"},
                      BadUrlCase{"NoHost", "http:///x", "no Host"},
                      BadUrlCase{"BadPort", "http://127.0.0.1:99999/x", "invalid URL"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientAnswer, GzipIsOfferedAndDecoded) {
  static constexpr unsigned char kGzip[] = {
      0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xab, 0x56, 0x2a, 0x2e,
      0x49, 0x2c, 0x29, 0x2d, 0x56, 0xb2, 0x52, 0x2a, 0x2e, 0x4d, 0x4e, 0x4e, 0x2d, 0x2e,
      0x56, 0xd2, 0x51, 0x4a, 0x49, 0x2c, 0x49, 0x04, 0x0a, 0xa4, 0xa4, 0x26, 0xe7, 0xa7,
      0xa4, 0xa6, 0x28, 0xa4, 0x15, 0xe5, 0xe7, 0x2a, 0xa4, 0x57, 0x65, 0x16, 0x28, 0xd5,
      0x02, 0x00, 0x15, 0x1b, 0xb7, 0xe8, 0x2f, 0x00, 0x00, 0x00};
  Peer peer([](const ReceivedRequest& request, PeerConnection& connection) {
    // A client that does not offer gzip gets a plain 400, so a missing offer shows as a wrong
    // status and not as a decoding error.
    if (request.header("Accept-Encoding") != "gzip") {
      connection.write(testing::answer(400, "gzip not offered"));
      return;
    }
    // The compressed data contains zero bytes, so its length has to come from sizeof; a view made
    // from the bare pointer would stop at the first zero.
    connection.write(
        testing::answer(200, std::string_view(reinterpret_cast<const char*>(kGzip), sizeof kGzip),
                        {"Content-Encoding: gzip", "Content-Type: application/json"}));
  });
  Client client(upstreamClientOptions());
  const Exchange exchange = testing::runSend(client, testing::get(peer.url("/api/v1/query")));
  ASSERT_TRUE(exchange.ok()) << exchange.error;
  EXPECT_EQ(exchange.status, 200);
  EXPECT_EQ(exchange.body, R"({"status":"success","data":"decoded from gzip"})");
}

class ClientStatus : public ::testing::TestWithParam<int> {};

// A 503 is ok() just as a 200 is, so callers have to look at the status themselves to tell success
// from refusal.
TEST_P(ClientStatus, AnyStatusIsAnAnswerNotAFailure) {
  const int status = GetParam();
  // HTTP allows no body on a 204, so that row sends and expects none.
  const std::string body = status == 204 ? "" : "body of " + std::to_string(status);
  Peer peer([&](const ReceivedRequest&, PeerConnection& connection) {
    connection.write(testing::answer(status, body));
  });
  Client client(upstreamClientOptions());
  const Exchange exchange = testing::runSend(client, testing::get(peer.url("/q")));
  EXPECT_TRUE(exchange.ok()) << exchange.error;
  EXPECT_EQ(exchange.status, status);
  EXPECT_EQ(exchange.body, body);
}

INSTANTIATE_TEST_SUITE_P(Table, ClientStatus,
                         ::testing::Values(200, 201, 204, 400, 401, 404, 422, 500, 503));

TEST(ClientAnswer, RedirectWithoutLocationIsTheAnswer) {
  Peer peer([](const ReceivedRequest&, PeerConnection& connection) {
    // Without a Location there is nowhere to go on to, so the 302 is handed to the caller with its
    // body.
    connection.write(testing::answer(302, "no location"));
  });
  Client client(validationClientOptions());
  const Exchange exchange = testing::runSend(client, testing::get(peer.url("/q")));
  EXPECT_TRUE(exchange.ok()) << exchange.error;
  EXPECT_EQ(exchange.status, 302);
  EXPECT_EQ(exchange.body, "no location");
}

TEST(ClientConnections, SequentialExchangesReuseOneConnection) {
  Peer peer(answerOk);
  Client client(upstreamClientOptions());
  // Each exchange ends before the next begins, so its connection is idle by then and can be used
  // again.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(testing::runSend(client, testing::get(peer.url("/q"))).ok());
  }
  ASSERT_EQ(peer.requests().size(), 5u);
  // A client that opened a connection for each request would give 5 here.
  EXPECT_EQ(peer.connections(), 1);
}

TEST(ClientConnections, ConcurrentExchangesAllComplete) {
  Peer peer([](const ReceivedRequest& request, PeerConnection& connection) {
    // Sending the target back makes each body name its request, so answers handed to the wrong
    // exchange are caught below.
    connection.write(testing::answer(200, request.target()));
  });
  Client client(upstreamClientOptions());
  boost::asio::io_context context;
  constexpr int kCount = 32;
  std::vector<std::future<Exchange>> futures;
  for (int i = 0; i < kCount; ++i) {
    // Nothing runs the context yet, so all 32 exchanges are waiting when it starts and then
    // overlap.
    futures.push_back(boost::asio::co_spawn(
        context, client.send(testing::get(peer.url("/q/" + std::to_string(i))), {}),
        boost::asio::use_future));
  }
  // Returns as soon as no work is left, or at the bound if an exchange hangs.
  context.run_for(testing::kSendBound);
  for (int i = 0; i < kCount; ++i) {
    // A wait of zero only asks whether the result is there. Calling get on an unfinished future
    // would block forever, since nothing runs the context any more.
    ASSERT_EQ(futures[i].wait_for(0s), std::future_status::ready) << i;
    const Exchange exchange = futures[i].get();
    EXPECT_TRUE(exchange.ok()) << exchange.error;
    EXPECT_EQ(exchange.body, "/q/" + std::to_string(i));
  }
  EXPECT_EQ(peer.requests().size(), static_cast<std::size_t>(kCount));
}

TEST(ClientFailure, ConnectionRefusedNamesTheUrl) {
  const std::string url = "http://127.0.0.1:" + std::to_string(unusedPort()) + "/v3/auth/tokens";
  Client client(validationClientOptions());
  const Exchange exchange = testing::runSend(client, testing::get(url));
  EXPECT_FALSE(exchange.ok());
  EXPECT_EQ(exchange.status, 0);
  EXPECT_THAT(exchange.error, StartsWith("Get \"" + url + "\": "));
  // The first letter is left out so that both "connect" and "Connect" match.
  EXPECT_THAT(exchange.error, HasSubstr("onnect"));
}

TEST(ClientFailure, TimeLimitBeforeTheAnswerGivesNoStatus) {
  Peer peer([](const ReceivedRequest&, PeerConnection& connection) {
    connection.waitForClose(20s);  // never answers
  });
  ClientOptions options = validationClientOptions();
  // Far below the peer's 20 s wait, so it is the client that gives up first.
  options.totalTimeout = 300ms;
  Client client(options);
  const Exchange exchange = testing::runSend(client, testing::get(peer.url("/slow")));
  EXPECT_EQ(exchange.status, 0);
  EXPECT_THAT(exchange.error, StartsWith("Get \"" + peer.url("/slow") + "\": "));
  EXPECT_THAT(exchange.error, HasSubstr("timed out"));
  // An abandoned connection cannot serve another exchange, because a late answer would be taken
  // for the answer to the next request; the client has to close it.
  EXPECT_TRUE(peer.waitForClosedByClient(1));
}

TEST(ClientFailure, TimeLimitWhileReadingTheBodyKeepsThePartRead) {
  Peer peer([](const ReceivedRequest&, PeerConnection& connection) {
    // Promises 100 bytes and sends 10, which leaves the client waiting for the other 90 when its
    // time runs out.
    connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    connection.waitForClose(20s);
  });
  ClientOptions options = validationClientOptions();
  options.totalTimeout = 300ms;
  Client client(options);
  const Exchange exchange = testing::runSend(client, testing::get(peer.url("/stall")));
  // The head came in time, so its status is kept beside the error. A caller that looked at the
  // status alone would take 10 bytes of 100 for a full answer.
  EXPECT_EQ(exchange.status, 200);
  EXPECT_EQ(exchange.body, "0123456789");
  EXPECT_THAT(exchange.error, StartsWith("Get \"" + peer.url("/stall") + "\": "));
  EXPECT_THAT(exchange.error, HasSubstr("timed out"));
}

TEST(ClientFailure, ConnectionClosedInTheBodyKeepsThePartRead) {
  Peer peer([](const ReceivedRequest&, PeerConnection& connection) {
    connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    // With a Content-Length given, a close before the last byte is a failure and not the end of
    // the body, as it would be without one.
    connection.close();
  });
  Client client(validationClientOptions());
  const Exchange exchange = testing::runSend(client, testing::get(peer.url("/cut")));
  EXPECT_EQ(exchange.status, 200);
  EXPECT_EQ(exchange.body, "0123456789");
  // Only the prefix is checked, so the wording of the cause is left open here, unlike for the time
  // limits.
  EXPECT_THAT(exchange.error, StartsWith("Get \"" + peer.url("/cut") + "\": "));
}

TEST(ClientFailure, ClientRecoversAfterAFailedExchange) {
  Peer peer([](const ReceivedRequest& request, PeerConnection& connection) {
    if (request.target() == "/cut") {
      connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n01234");
      connection.close();
    } else {
      connection.write(testing::answer(200, "fine"));
    }
  });
  Client client(validationClientOptions());
  // Both exchanges go through the same client, so the connection broken by "/cut" must not be
  // picked up again for "/fine".
  EXPECT_FALSE(testing::runSend(client, testing::get(peer.url("/cut"))).ok());
  const Exchange exchange = testing::runSend(client, testing::get(peer.url("/fine")));
  EXPECT_TRUE(exchange.ok()) << exchange.error;
  EXPECT_EQ(exchange.body, "fine");
}

// An error text is logged: the password a peer's URL carries never is.
TEST(FailureText, NamesTheUrlWithoutItsPassword) {
  const struct {
    std::string_view url;
    std::string_view shown;
  } cases[] = {
      {"https://svc:S3cret@127.0.0.1:5000/whoami/", "https://svc:***@127.0.0.1:5000/whoami/"},
      {"https://svc:p@ss@host/x?a=b@c", "https://svc:***@host/x?a=b@c"},
      {"https://svc@host/x", "https://svc@host/x"},
      {"https://host/x?user=a:b@c", "https://host/x?user=a:b@c"},
      {"http://127.0.0.1:9090/api/v1/query?query=up",
       "http://127.0.0.1:9090/api/v1/query?query=up"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure("get", c.url, "refused").error,
              "Get \"" + std::string(c.shown) + "\": refused")
        << c.url;
  }
  const std::string longQuery = "https://u:pw@host/x?q=" + std::string(9000, 'a');
  EXPECT_THAT(failure("GET", longQuery, "cut").error,
              StartsWith("Get \"https://u:***@host/x?q=aaa"));
}

}  // namespace
}  // namespace vantrel::http
