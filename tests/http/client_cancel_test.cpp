// Abandoning exchanges: through the exchange's cancellation slot, through
// the awaiting coroutine's own slot, and through `||` with a watcher, as a
// server does when its caller goes away. The peer must see its connection
// closed, and the send must end with the cancellation error.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <thread>
#include <variant>

#include "http/client/client.hpp"
#include "http/client/client_settings.hpp"
#include "tests/http/client_peer.hpp"
#include "tests/http/client_run.hpp"

namespace vantrel::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::Eq;
using testing::Peer;
using testing::PeerConnection;
using testing::ReceivedRequest;
using ::testing::StartsWith;

// "/slow" never answers; "/stall" sends the head and part of the body and
// then nothing; anything else is answered at once.
void slowPeer(const ReceivedRequest& request, PeerConnection& connection) {
  if (request.target() == "/slow") {
    connection.waitForClose(20s);
  } else if (request.target() == "/stall") {
    connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    connection.waitForClose(20s);
  } else {
    connection.write(testing::answer(200, "fast"));
  }
}

std::string canceled(const std::string& method, const std::string& url) {
  return method + " \"" + url + "\": context canceled";
}

// An io_context run on a thread of its own for the length of a test.
class Runner {
 public:
  explicit Runner(asio::io_context& context)
      : guard_(asio::make_work_guard(context)),
        thread_([&context] { context.run_for(testing::kSendBound); }) {}
  ~Runner() {
    guard_.reset();
    thread_.join();
  }

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

template <typename T>
T waitBounded(std::future<T>& future) {
  if (future.wait_for(testing::kSendBound) != std::future_status::ready) {
    std::fputs("client test: an exchange did not end after its cancellation\n", stderr);
    std::abort();
  }
  return future.get();
}

// One exchange canceled through one of its two slots while it is at one stage.
struct CancelCase {
  std::string name;
  std::string target;  // "/slow": waiting for the answer; "/stall": reading the body
  bool post;           // the method, which the error names
  bool awaitingSlot;   // the awaiting coroutine's own slot, else the exchange's
  bool headMayHaveArrived;
};

class ClientCancelAt : public ::testing::TestWithParam<CancelCase> {};

TEST_P(ClientCancelAt, EndsTheExchangeAndItsConnection) {
  const CancelCase& c = GetParam();
  Peer peer(slowPeer);
  Client client(upstreamClientOptions());
  asio::io_context context;
  asio::cancellation_signal signal;
  const std::string url = peer.url(c.target);
  const OutgoingRequest request = c.post ? testing::post(url) : testing::get(url);
  auto future =
      c.awaitingSlot
          ? asio::co_spawn(context, client.send(request, {}),
                           asio::bind_cancellation_slot(signal.slot(), asio::use_future))
          : asio::co_spawn(context, client.send(request, signal.slot()), asio::use_future);
  Runner runner(context);
  ASSERT_TRUE(peer.waitForRequests(1));
  asio::post(context, [&] { signal.emit(asio::cancellation_type::terminal); });
  const Exchange exchange = waitBounded(future);
  EXPECT_EQ(exchange.error, canceled(c.post ? "Post" : "Get", url));
  if (c.headMayHaveArrived) {
    // Whether the head had arrived when the cancellation came is up to timing.
    EXPECT_THAT(exchange.status, AnyOf(Eq(0), Eq(200)));
    EXPECT_TRUE(std::string("0123456789").starts_with(exchange.body));
  } else {
    EXPECT_EQ(exchange.status, 0);
  }
  EXPECT_TRUE(peer.waitForClosedByClient(1));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClientCancelAt,
    ::testing::Values(CancelCase{"ExchangeSlotWhileWaitingForTheAnswer", "/slow", false, false,
                                 false},
                      CancelCase{"ExchangeSlotWhileReadingTheBody", "/stall", true, false, true},
                      CancelCase{"AwaitingCoroutinesOwnSlot", "/slow", false, true, false}),
    [](const ::testing::TestParamInfo<CancelCase>& info) { return info.param.name; });

TEST(ClientCancel, ThroughOrWithAWatcherThatEndsFirst) {
  using namespace asio::experimental::awaitable_operators;
  Peer peer(slowPeer);
  Client client(upstreamClientOptions());
  asio::io_context context;
  asio::steady_timer callerGone(context, asio::steady_timer::time_point::max());
  const std::string url = peer.url("/slow");
  auto exchangeOrWatcher = [&]() -> asio::awaitable<Exchange> {
    // The watcher stands for a read on the caller's socket that ends when
    // the caller hangs up.
    auto watcher = [&]() -> asio::awaitable<void> {
      boost::system::error_code ignored;
      co_await callerGone.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    };
    auto result = co_await (client.send(testing::get(url), {}) || watcher());
    if (result.index() != 0) co_return Exchange{0, "", "watcher ended first"};
    co_return std::get<0>(std::move(result));
  };
  // The send is canceled by `||` and still reports; `||` waits for it.
  auto future = asio::co_spawn(context, exchangeOrWatcher(), asio::use_future);
  Runner runner(context);
  ASSERT_TRUE(peer.waitForRequests(1));
  asio::post(context, [&] { callerGone.cancel(); });
  const Exchange exchange = waitBounded(future);
  EXPECT_EQ(exchange.error, "watcher ended first");
  EXPECT_TRUE(peer.waitForClosedByClient(1));
}

TEST(ClientCancel, OnlyTheCanceledExchangeEnds) {
  Peer peer(slowPeer);
  Client client(upstreamClientOptions());
  asio::io_context context;
  asio::cancellation_signal slowSignal;
  asio::cancellation_signal fastSignal;
  const std::string slowUrl = peer.url("/slow");
  auto slow = asio::co_spawn(context, client.send(testing::get(slowUrl), slowSignal.slot()),
                             asio::use_future);
  Runner runner(context);
  ASSERT_TRUE(peer.waitForRequests(1));
  auto fast = asio::co_spawn(
      context, client.send(testing::get(peer.url("/fast")), fastSignal.slot()), asio::use_future);
  const Exchange fastExchange = waitBounded(fast);
  EXPECT_TRUE(fastExchange.ok()) << fastExchange.error;
  EXPECT_EQ(fastExchange.body, "fast");
  asio::post(context, [&] { slowSignal.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(waitBounded(slow).error, canceled("Get", slowUrl));
  // An emit after the end reaches nothing.
  asio::post(context, [&] { fastSignal.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(peer.waitForClosedByClient(1));
}

TEST(ClientCancel, ClientWorksOnAfterACancellation) {
  Peer peer(slowPeer);
  Client client(upstreamClientOptions());
  {
    asio::io_context context;
    asio::cancellation_signal signal;
    auto future = asio::co_spawn(
        context, client.send(testing::get(peer.url("/slow")), signal.slot()), asio::use_future);
    Runner runner(context);
    ASSERT_TRUE(peer.waitForRequests(1));
    asio::post(context, [&] { signal.emit(asio::cancellation_type::terminal); });
    EXPECT_FALSE(waitBounded(future).ok());
  }
  for (int i = 0; i < 3; ++i) {
    const Exchange exchange = testing::runSend(client, testing::get(peer.url("/fast")));
    EXPECT_TRUE(exchange.ok()) << exchange.error;
    EXPECT_EQ(exchange.body, "fast");
  }
}

}  // namespace
}  // namespace vantrel::http
