#include "http/server/server.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/http/gate.hpp"
#include "tests/http/loopback.hpp"

namespace vantrel::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using testing::Gate;
using testing::LoopbackClient;
using testing::RawResponse;
using testing::StderrCapture;

// Completions come back as a tuple with the error code first, so a cancelled timer is an ordinary
// result and not an exception.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// What the handlers saw, in order, across connections.
class Events {
 public:
  // Handlers may run on either of the server's two threads while the test reads the list, hence
  // the lock.
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Returns a copy, so the caller can compare it after the lock is released.
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// A handler that waits, up to the bound, for its request's cancellation.
class Waiter {
 public:
  // Turns the request's cancellation into the end of a timer wait and records how the wait ended.
  // Like Gate, it can be used once per test.
  asio::awaitable<void> waitForCancellation(Request& request) {
    asio::steady_timer timer(co_await asio::this_coro::executor, testing::kWaitBound);
    // The handler refers to the local timer, so it must be cleared before this coroutine ends.
    request.cancellation().assign([&timer](asio::cancellation_type) { timer.cancel(); });
    // Signalled after the cancellation handler is installed, so a caller that leaves as soon as it
    // sees the start cannot be missed.
    started_.set_value();
    auto [ec] = co_await timer.async_wait(kAwait);
    request.cancellation().clear();
    // A cancelled timer reports operation_aborted, while one that ran out reports no error. This
    // keeps a wait that merely timed out from passing as a cancellation.
    cancelled_.set_value(ec == asio::error::operation_aborted);
  }
  bool waitStarted() {
    return started_.get_future().wait_for(testing::kWaitBound) == std::future_status::ready;
  }
  // Whether the wait ended by cancellation; nothing if it has not ended.
  std::optional<bool> cancelled() {
    // The future can be taken only once, so a test may ask for the result a single time.
    auto future = cancelled_.get_future();
    if (future.wait_for(testing::kWaitBound) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

 private:
  std::promise<void> started_;
  std::promise<bool> cancelled_;
};

// The rest of a body that gives `parts` parts and then fails, read part by
// part or (`moves`) moved in one go, as a spliced relay is.
class FailingBody : public BodySource {
 public:
  FailingBody(int parts, bool moves) : parts_(parts), moves_(moves) {}
  std::optional<std::uint64_t> remaining() const override { return std::nullopt; }
  asio::awaitable<std::expected<std::string_view, std::string>> next() override {
    if (given_ == parts_) co_return std::unexpected("upstream cut the answer");
    ++given_;
    co_return std::string_view(kPart);
  }
  asio::awaitable<std::optional<Moved>> moveTo(asio::ip::tcp::socket& sink, bool) override {
    if (!moves_) co_return std::nullopt;
    for (; given_ < parts_; ++given_) co_await asio::async_write(sink, asio::buffer(kPart), kAwait);
    co_return Moved{Moved::End::sourceFailed, "upstream cut the answer"};
  }

 private:
  static constexpr std::string_view kPart = "more of the body;";
  int parts_;
  bool moves_;
  int given_ = 0;
};

// Sets neither a Content-Length nor the request's version. The tests still expect a length on the
// wire, and HTTP/1.0 in answer to an HTTP/1.0 request, so both are left to the server.
Response textResponse(std::string body) {
  Response response{bhttp::status::ok, 11};
  response.set(bhttp::field::content_type, "text/plain");
  response.body() = std::move(body);
  return response;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto echo = [this](Request& request) -> asio::awaitable<Answer> {
      if (!co_await request.receiveBody()) co_return textResponse("body not received");
      const std::string text = std::string(request.method()) + " " + request.path() +
                               " q=" + std::string(request.form().value("q")) +
                               " body=" + std::to_string(request.message().body().size());
      events_.add(text);
      co_return textResponse(text);
    };
    router_.handle("GET", "/echo", echo);
    router_.handle("POST", "/echo", echo);
    // Answers from the head alone, as for a refused credential.
    router_.handle("POST", "/deny", [this](Request& request) -> asio::awaitable<Answer> {
      events_.add("deny");
      Response response{bhttp::status::unauthorized, request.message().version()};
      co_return response;
    });
    router_.handle("GET", "/gate", [this](Request&) -> asio::awaitable<Answer> {
      events_.add("gate start");
      co_await gate_.pass();
      events_.add("gate end");
      co_return textResponse("gate");
    });
    router_.handle("GET", "/wait", [this](Request& request) -> asio::awaitable<Answer> {
      co_await waiter_.waitForCancellation(request);
      co_return textResponse("waited");
    });
    router_.handle("GET", "/cut", [](Request& request) -> asio::awaitable<Answer> {
      co_return Answer(textResponse("first part;"),
                       std::make_unique<FailingBody>(3, request.form().value("move") == "1"));
    });
    router_.handle("GET", "/throw", [](Request&) -> asio::awaitable<Answer> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      throw std::runtime_error("deliberate fault");
    });

    ServerOptions options;
    options.threads = 2;
    options.maxHeaderBytes = 4096;
    options.maxBodyBytes = 65536;
    auto server = Server::start("127.0.0.1:0", router_, options);
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
  }

  LoopbackClient connect() {
    LoopbackClient client(server_->port());
    EXPECT_TRUE(client.connected());
    return client;
  }

  // The extra text must be whole header lines, each ending in CRLF, because the blank line that
  // ends the head follows directly. A Host header is included because the server refuses HTTP/1.1
  // requests without one.
  static std::string get(std::string_view target, std::string_view extra = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) +
           "\r\n";
  }

  Events events_;
  Gate gate_;
  Waiter waiter_;
  Router router_;
  // Declared last so that it is destroyed first: its handlers use the events, the gate and the
  // waiter through the fixture.
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  LoopbackClient client = connect();
  for (const std::string q : {"1", "2", "3"}) {
    ASSERT_TRUE(client.send(get("/echo?q=" + q)));
    const auto response = client.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->version, "HTTP/1.1");
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->body, "GET /echo q=" + q + " body=0");
    EXPECT_EQ(response->header("content-length"), std::to_string(response->body.size()));
    // An HTTP/1.1 connection persists by default, so the answer need not say so.
    EXPECT_EQ(response->header("connection"), std::nullopt);
  }
}

TEST_F(ServerTest, Http10ClosesAfterTheAnswer) {
  LoopbackClient client = connect();
  ASSERT_TRUE(client.send("GET /echo?q=old HTTP/1.0\r\n\r\n"));
  const auto response = client.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->version, "HTTP/1.0");
  EXPECT_EQ(response->body, "GET /echo q=old body=0");
  EXPECT_TRUE(client.closedByServer());
}

// An answer whose rest fails after its head went out ends the connection
// within the body: to an HTTP/1.0 caller with a reset, as an orderly end
// would end the body and pass the cut answer for a whole one; to an HTTP/1.1
// caller without the last chunk.
TEST_F(ServerTest, ARelayThatFailsEndsTheConnectionWithinTheBody) {
  for (const std::string version : {"HTTP/1.0", "HTTP/1.1"}) {
    for (const std::string move : {"0", "1"}) {
      SCOPED_TRACE(version + (move == "1" ? " moved" : " read part by part"));
      LoopbackClient client = connect();
      ASSERT_TRUE(client.send("GET /cut?move=" + move + " " + version + "\r\nHost: test\r\n\r\n"));
      std::string received;
      char chunk[4096];
      ssize_t n;
      while ((n = ::recv(client.fd(), chunk, sizeof chunk, 0)) > 0) {
        received.append(chunk, static_cast<std::size_t>(n));
      }
      EXPECT_EQ(received.substr(0, 12), version + " 200");
      EXPECT_NE(received.find("first part;"), std::string::npos);
      if (version == "HTTP/1.0") {
        EXPECT_TRUE(n < 0 && errno == ECONNRESET) << "ended with " << n << ": " << received;
      } else {
        EXPECT_NE(received.find("Transfer-Encoding: chunked"), std::string::npos);
        EXPECT_FALSE(received.ends_with("0\r\n\r\n")) << "no last chunk: the answer is cut";
      }
    }
  }
}

TEST_F(ServerTest, Http10KeepAliveKeepsTheConnection) {
  LoopbackClient client = connect();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.send("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    const auto response = client.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
    // In HTTP/1.0 closing is the default, so the server must confirm keep-alive explicitly or the
    // client would expect the connection to end.
    EXPECT_EQ(response->header("connection"), "keep-alive");
  }
}

TEST_F(ServerTest, ConnectionCloseIsHonoured) {
  LoopbackClient client = connect();
  ASSERT_TRUE(client.send(get("/echo", "Connection: close\r\n")));
  const auto response = client.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->header("connection"), "close");
  EXPECT_TRUE(client.closedByServer());
}

// The end of the stream arrives with the requests, in one segment, while the
// server waits for the next request: the read that takes them also reaches
// the end, and the poller will not report the connection again. The server
// must not wait for more after answering.
TEST_F(ServerTest, RequestsSentWithTheEndOfTheStreamAreAnsweredAndTheConnectionClosed) {
  const std::vector<std::vector<std::string>> cases = {
      {"/echo?q=1"},
      {"/echo?q=1", "/echo?q=2"},
  };
  for (const auto& targets : cases) {
    SCOPED_TRACE(targets.size());
    LoopbackClient client = connect();
    // One full exchange first, so that the server is already waiting for a further request when
    // the burst arrives.
    ASSERT_TRUE(client.send(get("/echo?q=0")));
    ASSERT_TRUE(client.read());
    std::string burst;
    for (const auto& target : targets) burst += get(target);
    ASSERT_TRUE(client.sendWithTheEnd(burst));
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const auto response = client.read();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->body, "GET /echo q=" + std::to_string(i + 1) + " body=0");
    }
    EXPECT_TRUE(client.closedByServer());
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  LoopbackClient client = connect();
  // The POST in the middle checks framing: if its three body bytes were not consumed, the request
  // behind them would be misread. The last path has no route on this router, so it gives 404 and
  // not a redirect.
  ASSERT_TRUE(client.send(get("/echo?q=1") + get("/nowhere") + get("/echo?q=3") +
                          "POST /echo?q=4 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" +
                          get("/API/V1/QUERY")));
  const std::vector<std::pair<unsigned, std::string>> expected = {{200, "GET /echo q=1 body=0"},
                                                                  {404, "404 page not found\n"},
                                                                  {200, "GET /echo q=3 body=0"},
                                                                  {200, "POST /echo q=4 body=3"},
                                                                  {404, "404 page not found\n"}};
  for (const auto& [status, body] : expected) {
    const auto response = client.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->body, body);
  }
}

TEST_F(ServerTest, RequestsArrivingWhileAHandlerWaitsAreKeptAndAnsweredAfterIt) {
  LoopbackClient client = connect();
  ASSERT_TRUE(client.send(get("/gate")));
  ASSERT_TRUE(gate_.waitStarted());
  // These arrive while the first request's handler is still waiting.
  ASSERT_TRUE(client.send(get("/echo?q=2") + get("/echo?q=3")));
  gate_.open();
  for (const std::string body : {"gate", "GET /echo q=2 body=0", "GET /echo q=3 body=0"}) {
    const auto response = client.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, body);
  }
  // The echo events come after "gate end", which shows that later requests were held back and not
  // merely answered in order.
  EXPECT_EQ(events_.all(),
            (std::vector<std::string>{"gate start", "gate end", "GET /echo q=2 body=0",
                                      "GET /echo q=3 body=0"}));
}

TEST_F(ServerTest, CancellationFiresWhenTheCallerCloses) {
  LoopbackClient client = connect();
  ASSERT_TRUE(client.send(get("/wait")));
  ASSERT_TRUE(waiter_.waitStarted());
  client.close();
  // True means that the wait was cut short. False would mean that the timer ran out, and no value
  // that the handler never finished.
  EXPECT_EQ(waiter_.cancelled(), std::optional<bool>(true));

  LoopbackClient other = connect();
  ASSERT_TRUE(other.send(get("/echo")));
  const auto response = other.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200u);
}

TEST_F(ServerTest, ACallerLeavingIsNoticedBehindWatchesOfRequestsThatEndedSooner) {
  // Each loop's watches wait behind one timer, set for the first of them.
  // Requests answered at once leave that timer set for a watch that is gone;
  // the watch queued behind them must still start when it is due.
  std::vector<LoopbackClient> quick;
  for (int i = 0; i < 4; ++i) {
    quick.push_back(connect());
    ASSERT_TRUE(quick.back().send(get("/echo")));
  }
  // All quick requests must be answered before the slow one starts, so that their watches are
  // already gone when its own is queued.
  for (auto& client : quick) ASSERT_TRUE(client.read());
  LoopbackClient client = connect();
  ASSERT_TRUE(client.send(get("/wait")));
  ASSERT_TRUE(waiter_.waitStarted());
  client.close();
  EXPECT_EQ(waiter_.cancelled(), std::optional<bool>(true));
}

TEST_F(ServerTest, ACallerThatOnlyStopsSendingIsCancelledYetAnswered) {
  LoopbackClient client = connect();
  ASSERT_TRUE(client.send(get("/wait")));
  ASSERT_TRUE(waiter_.waitStarted());
  // Only the sending side closes. The server cannot tell this from a caller that is leaving, so it
  // cancels the handler, but it still writes the answer because the client can read it.
  client.shutdownSending();
  EXPECT_EQ(waiter_.cancelled(), std::optional<bool>(true));
  const auto response = client.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "waited");
  EXPECT_TRUE(client.closedByServer());
}

TEST_F(ServerTest, PipelinedBytesBeyondTheWatchBoundWaitInTheSocket) {
  // A request takes about 40 bytes, so 2,000 of them come to roughly 80,000, well over 65,536.
  constexpr int kRequests = 2000;  // about 80 KB, more than the watch keeps
  LoopbackClient client = connect();
  ASSERT_TRUE(client.send(get("/gate")));
  ASSERT_TRUE(gate_.waitStarted());
  std::string burst;
  for (int i = 0; i < kRequests; ++i) burst += get("/echo?q=" + std::to_string(i));
  // Guards the premise of the test: with a shorter request text, the burst could fit within the
  // bound and prove nothing.
  ASSERT_GT(burst.size(), 64u * 1024);
  ASSERT_TRUE(client.send(burst));
  // Opened only after the whole burst is sent, so the bytes pile up while the handler is still
  // waiting.
  gate_.open();
  auto response = client.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "gate");
  for (int i = 0; i < kRequests; ++i) {
    response = client.read();
    ASSERT_TRUE(response) << i;
    // Checking each number in turn reveals bytes lost, repeated or reordered where kept data meets
    // data still in the socket.
    ASSERT_EQ(response->body, "GET /echo q=" + std::to_string(i) + " body=0");
  }
}

TEST_F(ServerTest, HeadAnswersCarryNoBody) {
  LoopbackClient client = connect();
  ASSERT_TRUE(client.send("HEAD /echo HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The argument tells the client that no body follows, whatever length the header announces.
  auto response = client.read(true);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 405u);
  EXPECT_EQ(response->header("allow"), "GET, POST, OPTIONS");
  // The length is that of the text a body would have had, "Method Not Allowed" and a newline,
  // although none of it is sent.
  EXPECT_EQ(response->header("content-length"), "19");

  ASSERT_TRUE(client.send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n"));
  response = client.read(true);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404u);

  // The connection is still framed right: the next answer starts cleanly.
  ASSERT_TRUE(client.send(get("/echo")));
  response = client.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->body, "GET /echo q= body=0");
}

TEST_F(ServerTest, FormValuesOfAPostBody) {
  LoopbackClient client = connect();
  const std::string body = "q=from+body";
  ASSERT_TRUE(
      client.send("POST /echo?q=from-url HTTP/1.1\r\nHost: t\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body));
  const auto response = client.read();
  ASSERT_TRUE(response);
  // The form value comes from the body, with its plus sign decoded to a space, while the size
  // counts the 11 raw bytes of "q=from+body".
  EXPECT_EQ(response->body, "POST /echo q=from body body=11");
}

TEST_F(ServerTest, ChunkedBodyIsRead) {
  LoopbackClient client = connect();
  ASSERT_TRUE(
      client.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  const auto response = client.read();
  ASSERT_TRUE(response);
  // The size counts only chunk data, 3 + 2 bytes, without the size lines between them.
  EXPECT_EQ(response->body, "POST /echo q= body=5");
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimAnswer) {
  LoopbackClient client = connect();
  ASSERT_TRUE(client.send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  // The client holds its body back until this interim answer. It is due because the echo handler
  // asks for the body; /deny never does and must not trigger one.
  const auto interim = client.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100u);
  ASSERT_TRUE(client.send("abcd"));
  const auto response = client.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "POST /echo q= body=4");
}

TEST_F(ServerTest, AbsoluteFormTargetIsRouted) {
  LoopbackClient client = connect();
  ASSERT_TRUE(client.send(get("http://test/echo?q=abs")));
  const auto response = client.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "GET /echo q=abs body=0");
}

TEST_F(ServerTest, BodyUpToTheLimitIsAccepted) {
  LoopbackClient client = connect();
  // Exactly the limit set in SetUp(). The refusal table has the other side of the boundary,
  // 65,537.
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 65536\r\n\r\n" +
                          std::string(65536, 'x')));
  const auto response = client.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "POST /echo q= body=65536");
}

struct RefusalCase {
  std::string name;
  std::string request;
  unsigned status;
};

// Only the parameter interface is added, because ServerTest already derives from testing::Test and
// TestWithParam would bring in a second copy of it.
class ServerRefusalTest : public ServerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ServerRefusalTest, RefusedBeforeRoutingAndClosed) {
  LoopbackClient client = connect();
  ASSERT_TRUE(client.send(GetParam().request));
  const auto response = client.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, GetParam().status);
  EXPECT_EQ(response->header("connection"), "close");
  EXPECT_EQ(response->header("content-type"), "text/plain; charset=utf-8");
  // Checked before the events: once the connection is closed, no bytes left over from the request
  // can be served later and add one.
  EXPECT_TRUE(client.closedByServer());
  EXPECT_TRUE(events_.all().empty());
}

// The chunked case declares no total, so its limit is reached only by adding up chunks: 0x8000 +
// 0x8001 is 32,768 + 32,769, or 65,537, one byte too many. LongTarget also lacks a Host header,
// yet expects 431, so the size of the head is judged before its contents.
INSTANTIATE_TEST_SUITE_P(
    Limits, ServerRefusalTest,
    ::testing::Values(
        RefusalCase{
            "HeadOverLimit",
            "GET /echo HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(5000, 'x') + "\r\n\r\n", 431},
        RefusalCase{"LongTarget", "GET /echo?q=" + std::string(5000, 'x') + " HTTP/1.1\r\n\r\n",
                    431},
        RefusalCase{"DeclaredBodyOverLimit",
                    "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 65537\r\n\r\n", 413},
        RefusalCase{"ChunkedBodyOverLimit",
                    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "8000\r\n" +
                        std::string(0x8000, 'a') + "\r\n8001\r\n" + std::string(0x8001, 'b') +
                        "\r\n0\r\n\r\n",
                    413},
        RefusalCase{"GarbageRequestLine", "NONSENSE\r\n\r\n", 400},
        RefusalCase{"BadHeaderLine", "GET /echo HTTP/1.1\r\nHost: t\r\nNo colon here\r\n\r\n", 400},
        RefusalCase{"BadEscapeInPath", "GET /ec%zzho HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        RefusalCase{"RelativeTarget", "GET echo HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        RefusalCase{"MissingHost", "GET /echo HTTP/1.1\r\n\r\n", 400},
        RefusalCase{"BadContentLength",
                    "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400},
        RefusalCase{"BadChunk",
                    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                    400},
        RefusalCase{"LengthAndChunked",
                    "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                    400},
        RefusalCase{"TwoLengths",
                    "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n"
                    "Content-Length: 4\r\n\r\nabcd",
                    400},
        RefusalCase{"VersionTwo", "GET /echo HTTP/2.0\r\nHost: t\r\n\r\n", 400},
        RefusalCase{"TwoHosts", "GET /echo HTTP/1.1\r\nHost: t\r\nHost: u\r\n\r\n", 400},
        // Framings that a proxy in front could read differently: the bytes
        // behind the head must never be served as a request of their own.
        RefusalCase{"CodingOtherThanChunked",
                    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n"
                    "GET /echo?q=smuggled HTTP/1.1\r\nHost: t\r\n\r\n",
                    400},
        RefusalCase{"ChunkedNotLast",
                    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n"
                    "\r\n0\r\n\r\n"
                    "GET /echo?q=smuggled HTTP/1.1\r\nHost: t\r\n\r\n",
                    400},
        RefusalCase{"ChunkedTwice",
                    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                    400},
        RefusalCase{"LookalikeCodingWithLength",
                    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n"
                    "Content-Length: 3\r\n\r\nabc",
                    400},
        RefusalCase{"ChunkedOnHttp10",
                    "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
                    "GET /echo?q=smuggled HTTP/1.1\r\nHost: t\r\n\r\n",
                    400}),
    [](const auto& info) { return info.param.name; });

TEST_F(ServerTest, AHandlerAnswersFromTheHeadWithoutTheBodyBeingBuffered) {
  struct Case {
    std::string name;
    std::string head;
    std::string rest;  // sent after the answer arrived, if the connection goes on
    bool keepsConnection;
  };
  // The large body is within the accepted limit of 65,536, so it is closed for being too much to
  // drain, not for being refused. A chunked body has no known length to judge by. With Expect, the
  // client may never send its body, so the server cannot know where the next request would begin.
  const std::vector<Case> cases = {
      // A small body is read and dropped after the answer; the next request
      // on the connection is served.
      {"SmallBody", "POST /deny HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n",
       "0123456789" + get("/echo?q=next"), true},
      // A large one is never read: the answer comes while it is still unsent.
      {"LargeBody", "POST /deny HTTP/1.1\r\nHost: t\r\nContent-Length: 65536\r\n\r\n", "", false},
      {"ChunkedBody", "POST /deny HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", "",
       false},
      // No go-ahead for a body that the answer does not need.
      {"ExpectContinue",
       "POST /deny HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackClient client = connect();
    // Only the head is sent, so any answer at all proves that the handler did not wait for the
    // body.
    ASSERT_TRUE(client.send(c.head));
    const auto response = client.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 401u);
    if (!c.keepsConnection) {
      EXPECT_EQ(response->header("connection"), "close");
      EXPECT_TRUE(client.closedByServer());
      continue;
    }
    EXPECT_EQ(response->header("connection"), std::nullopt);
    // The ten body bytes come first and must be dropped exactly. One too many or too few would
    // garble the request behind them.
    ASSERT_TRUE(client.send(c.rest));
    const auto next = client.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "GET /echo q=next body=0");
  }
}

TEST_F(ServerTest, AFieldOverTheParsersCapIsAnOversizedHead) {
  // A server of its own is needed, because the fixture's limit of 4,096 bytes would refuse these
  // heads before a single field's size mattered.
  ServerOptions options;
  options.threads = 1;  // the default limits: a head of up to 1 MiB
  auto server = Server::start("127.0.0.1:0", router_, options);
  ASSERT_TRUE(server.has_value()) << server.error();
  const std::vector<std::string> requests = {
      get("/echo", "X-Auth-Token: " + std::string(100 * 1024, 't') + "\r\n"),
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=" +
          std::string(200 * 1024, 'b') + "\r\nContent-Length: 0\r\n\r\n",
  };
  for (const std::string& request : requests) {
    LoopbackClient client((*server)->port());
    ASSERT_TRUE(client.send(request));
    const auto response = client.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 431u);
    EXPECT_TRUE(client.closedByServer());
  }
  // A new connection shows that the refusals left the server itself working.
  LoopbackClient client((*server)->port());
  ASSERT_TRUE(client.send(get("/echo?q=after")));
  const auto response = client.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "GET /echo q=after body=0");
}

TEST_F(ServerTest, ACallerLeavingIsNoticedAfterTheWatchStoppedReading) {
  LoopbackClient client = connect();
  ASSERT_TRUE(client.send(get("/wait")));
  ASSERT_TRUE(waiter_.waitStarted());
  // The burst is larger than what the watch keeps, so the end of the stream lies behind bytes that
  // it will not read. Leaving must be noticed all the same.
  std::string burst;
  while (burst.size() <= 80 * 1024) burst += get("/echo");
  ASSERT_TRUE(client.send(burst));
  client.close();
  EXPECT_EQ(waiter_.cancelled(), std::optional<bool>(true));
}

TEST_F(ServerTest, AThrowingHandlerClosesOnlyItsConnection) {
  // Connected and served before the fault, so the last check proves that an existing connection
  // survives it.
  LoopbackClient bystander = connect();
  ASSERT_TRUE(bystander.send(get("/echo?q=before")));
  ASSERT_TRUE(bystander.read());

  // Capturing starts before the failing request is sent, so its log line cannot slip past.
  StderrCapture capture;
  LoopbackClient victim = connect();
  ASSERT_TRUE(victim.send(get("/throw")));
  // The connection ends without any response, not even a 500.
  EXPECT_EQ(victim.read(), std::nullopt);
  const std::string log = capture.waitFor("\n");
  EXPECT_NE(log.find("deliberate fault"), std::string::npos) << log;
  // One fault must produce exactly one line of log.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

  ASSERT_TRUE(bystander.send(get("/echo?q=after")));
  const auto response = bystander.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "GET /echo q=after body=0");
}

TEST_F(ServerTest, ManyConnectionsAtOnce) {
  constexpr int kConnections = 32;
  constexpr int kRequests = 20;
  std::vector<std::thread> callers;
  std::atomic<int> answered = 0;
  for (int c = 0; c < kConnections; ++c) {
    // The connection number is captured by value, since the loop changes it while the thread runs.
    // The rest is shared by reference and outlives the threads, which are joined below.
    callers.emplace_back([&, c] {
      LoopbackClient client(server_->port());
      for (int r = 0; r < kRequests; ++r) {
        // Each query is unique, such as "3-7", so an answer delivered to the wrong connection does
        // not count.
        const std::string q = std::to_string(c) + "-" + std::to_string(r);
        // A failed send ends this caller early. The missing answers then show in the total of 32 *
        // 20 = 640.
        if (!client.send(get("/echo?q=" + q))) return;
        const auto response = client.read();
        if (response && response->body == "GET /echo q=" + q + " body=0") ++answered;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(answered.load(), kConnections * kRequests);
}

// Lowers the process's descriptor limit so that only `spare` more can be
// opened, and raises it back when destroyed.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int spare) : spare_(spare) {}
  ~DescriptorLimit() {
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  bool set() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return false;
    const int lowestFree = ::dup(0);
    if (lowestFree < 0) return false;
    ::close(lowestFree);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree + spare_);
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
    return lowered_;
  }

 private:
  const int spare_;
  rlimit saved_{};
  bool lowered_ = false;
};

TEST_F(ServerTest, RunsOutOfDescriptorsAndRecovers) {
  // A socket made before the limit drops, connected once no descriptor is
  // left for the server to accept it with.
  LoopbackClient client = LoopbackClient::unconnected();
  ASSERT_GE(client.fd(), 0);
  StderrCapture capture;

  std::optional<DescriptorLimit> limit(std::in_place, 0);
  ASSERT_TRUE(limit->set());
  const bool connected = client.connectTo(server_->port());
  const std::string log = connected ? capture.waitFor("accept error") : std::string();
  limit.reset();
  ASSERT_TRUE(connected);
  EXPECT_NE(log.find("http: accept error: too many open files; retrying in"), std::string::npos)
      << log;

  ASSERT_TRUE(client.send(get("/echo?q=late")));
  const auto response = client.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "GET /echo q=late body=0");
}

TEST_F(ServerTest, AConnectionTakenWithTheLastDescriptorIsServed) {
  // One descriptor is left: the connection takes it. A loop that has not
  // served a connection yet must not need descriptors of its own then.
  LoopbackClient client = LoopbackClient::unconnected();
  ASSERT_GE(client.fd(), 0);

  std::optional<DescriptorLimit> limit(std::in_place, 1);
  ASSERT_TRUE(limit->set());
  const bool sent = client.connectTo(server_->port()) && client.send(get("/echo?q=last"));
  const auto response = sent ? client.read() : std::nullopt;
  limit.reset();

  ASSERT_TRUE(sent);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "GET /echo q=last body=0");
}

TEST(ServerListenTest, AddressForms) {
  Router router;
  router.handle("GET", "/",
                [](Request&) -> asio::awaitable<Answer> { co_return textResponse("root"); });
  // Binds to ::1 and does not stop at creating a socket, because a machine can offer IPv6 sockets
  // without having that address.
  const bool haveIpv6 = [] {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }();

  struct Form {
    std::string address;
    bool viaIpv4;
    // False means that this path is not tried, not that it must fail. For "localhost", for
    // example, IPv6 is left open.
    bool viaIpv6;
  };
  std::vector<Form> forms = {{"127.0.0.1:0", true, false},
                             {"localhost:0", true, false},
                             {":0", true, haveIpv6},
                             {"0.0.0.0:0", true, haveIpv6}};
  if (haveIpv6) forms.push_back({"[::1]:0", false, true});
  for (const Form& form : forms) {
    SCOPED_TRACE(form.address);
    auto server = Server::start(form.address, router, ServerOptions{.threads = 1});
    ASSERT_TRUE(server.has_value()) << server.error();
    ASSERT_NE((*server)->port(), 0);
    for (const bool ipv6 : {false, true}) {
      if (!(ipv6 ? form.viaIpv6 : form.viaIpv4)) continue;
      LoopbackClient client((*server)->port(), ipv6);
      ASSERT_TRUE(client.connected()) << (ipv6 ? "::1" : "127.0.0.1");
      ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
      const auto response = client.read();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->body, "root");
    }
  }
}

TEST(ServerListenTest, BusyPortIsAnError) {
  Router router;
  auto first = Server::start("127.0.0.1:0", router, ServerOptions{.threads = 1});
  ASSERT_TRUE(first.has_value()) << first.error();
  // The first server stays alive to the end of the test, so the port it was given is certain to be
  // busy.
  const std::string address = "127.0.0.1:" + std::to_string((*first)->port());
  const auto second = Server::start(address, router);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "listen tcp " + address + ": bind: address already in use");
  // serve() hands back the listen error as its result, with the same text as Server::start().
  EXPECT_EQ(serve(address, router), second.error());
}

TEST(ServerListenTest, UnreadableAddressIsAnError) {
  Router router;
  EXPECT_EQ(serve("127.0.0.1", router), "listen tcp: address 127.0.0.1: missing port in address");
  // The port is a number but above 65,535. The message names only the port part and not the whole
  // address.
  EXPECT_EQ(serve("127.0.0.1:70000", router), "listen tcp: address 70000: invalid port");
}

TEST(ServerListenTest, StopEndsTheWait) {
  Router router;
  auto server = Server::start("127.0.0.1:0", router, ServerOptions{.threads = 2});
  ASSERT_TRUE(server.has_value());
  (*server)->stop();
  // The stop comes before the wait, so it must be remembered. An empty string means that the
  // server ended without an error.
  EXPECT_EQ((*server)->wait(), "");
}

}  // namespace
}  // namespace vantrel::http
