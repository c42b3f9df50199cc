// The server's graceful stop and its time limits on heads and idle
// connections.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "http/server/server.hpp"
#include "tests/http/gate.hpp"
#include "tests/http/loopback.hpp"

namespace vantrel::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using testing::Gate;
using testing::LoopbackClient;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

Response textResponse(std::string body) {
  Response response{bhttp::status::ok, 11};
  response.set(bhttp::field::content_type, "text/plain");
  response.body() = std::move(body);
  return response;
}

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n\r\n";
}

class ServerStopTest : public ::testing::Test {
 protected:
  void start(ServerOptions options) {
    router_.handle("GET", "/fast",
                   [](Request&) -> asio::awaitable<Answer> { co_return textResponse("fast"); });
    router_.handle("GET", "/gate", [this](Request&) -> asio::awaitable<Answer> {
      co_await gate_.pass();
      co_return textResponse("gate");
    });
    if (options.threads == 0) options.threads = 2;
    auto server = Server::start("127.0.0.1:0", router_, options);
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
  }

  // A connection that has been answered once and now waits, idle.
  LoopbackClient idleConnection() {
    LoopbackClient client(server_->port());
    EXPECT_TRUE(client.send(get("/fast")));
    const auto answer = client.read();
    EXPECT_TRUE(answer && answer->status == 200);
    return client;
  }

  Gate gate_;
  Router router_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerStopTest, DrainLetsARequestInFlightFinishAndClosesTheRest) {
  start({});
  LoopbackClient slow(server_->port());
  ASSERT_TRUE(slow.send(get("/gate")));
  ASSERT_TRUE(gate_.waitStarted());
  LoopbackClient idle = idleConnection();

  server_->drain(testing::kWaitBound);
  // The idle connection ends at once; the listener closed before it did.
  EXPECT_TRUE(idle.closedByServer());
  LoopbackClient late(server_->port());
  EXPECT_FALSE(late.connected());

  gate_.open();
  const auto answer = slow.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, "gate");
  EXPECT_EQ(answer->header("connection"), "close");
  EXPECT_TRUE(slow.closedByServer());
  slow.close();  // as a caller told "close" does; the drain then has nothing left
  EXPECT_EQ(server_->wait(), "");
  EXPECT_EQ(server_->requestsCut(), 0u);
}

TEST_F(ServerStopTest, DrainWithNothingInFlightEndsAtOnce) {
  start({});
  LoopbackClient idle = idleConnection();
  server_->drain(testing::kWaitBound * 2);
  EXPECT_TRUE(idle.closedByServer());
  EXPECT_EQ(server_->wait(), "");
  EXPECT_EQ(server_->requestsCut(), 0u);
}

// A request that came in before the drain reached its connection is
// answered, with "close": here the next request arrives with the rest of a
// body the server reads after its answer, once the drain has begun.
TEST_F(ServerStopTest, DrainAnswersARequestAlreadyReadBehindTheLastAnswer) {
  // One loop: once the listener is seen closed, the loop has begun the
  // drain before it reads what is sent after.
  start({.threads = 1});
  LoopbackClient client(server_->port());
  ASSERT_TRUE(client.send("GET /fast HTTP/1.1\r\nHost: test\r\nContent-Length: 4\r\n\r\nab"));
  const auto first = client.read();
  ASSERT_TRUE(first && first->status == 200);
  EXPECT_EQ(first->header("connection"), std::nullopt);
  server_->drain(testing::kWaitBound);
  const auto bound = std::chrono::steady_clock::now() + testing::kWaitBound;
  while (LoopbackClient(server_->port()).connected()) {
    ASSERT_LT(std::chrono::steady_clock::now(), bound) << "the listener stayed open";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(client.send("cd" + get("/fast")));
  const auto second = client.read();
  ASSERT_TRUE(second) << "the request that came with the body's end was dropped";
  EXPECT_EQ(second->status, 200u);
  EXPECT_EQ(second->header("connection"), "close");
  EXPECT_TRUE(client.closedByServer());
  client.close();
  EXPECT_EQ(server_->wait(), "");
  EXPECT_EQ(server_->requestsCut(), 0u);
}

TEST_F(ServerStopTest, TheGracePeriodCutsWhatIsStillServed) {
  start({});
  LoopbackClient slow(server_->port());
  ASSERT_TRUE(slow.send(get("/gate")));
  ASSERT_TRUE(gate_.waitStarted());
  server_->drain(std::chrono::milliseconds(100));
  EXPECT_EQ(server_->wait(), "");
  EXPECT_EQ(server_->requestsCut(), 1u);
  EXPECT_FALSE(slow.read());
}

// The limits end connections within a second after they pass; the bound of
// every read (kWaitBound) is far above that.
TEST_F(ServerStopTest, TimeLimitsEndSlowHeadsAndIdleConnectionsButNotSlowAnswers) {
  start({.readHeaderTimeout = std::chrono::seconds(1), .idleTimeout = std::chrono::seconds(1)});
  LoopbackClient silent(server_->port());
  LoopbackClient partial(server_->port());
  ASSERT_TRUE(partial.send(get("/fast")));
  ASSERT_TRUE(partial.read());
  ASSERT_TRUE(partial.send("GET /fast HTTP/1.1\r\nHost: te"));
  LoopbackClient idle = idleConnection();
  // Answered without its body, which the server then waits for.
  LoopbackClient bodyless(server_->port());
  ASSERT_TRUE(bodyless.send("GET /fast HTTP/1.1\r\nHost: test\r\nContent-Length: 100\r\n\r\n"));
  const auto bodylessAnswer = bodyless.read();
  ASSERT_TRUE(bodylessAnswer && bodylessAnswer->status == 200);
  LoopbackClient slow(server_->port());
  ASSERT_TRUE(slow.send(get("/gate")));
  ASSERT_TRUE(gate_.waitStarted());

  EXPECT_TRUE(silent.closedByServer()) << "a connection that never sends a head";
  EXPECT_TRUE(partial.closedByServer()) << "a head that never ends";
  EXPECT_TRUE(idle.closedByServer()) << "an idle keep-alive connection";
  EXPECT_TRUE(bodyless.closedByServer()) << "a body that never comes after its answer";

  // Held past both limits, the answer still comes on a connection kept open.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  gate_.open();
  const auto answer = slow.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->header("connection"), std::nullopt);
}

}  // namespace
}  // namespace vantrel::http
