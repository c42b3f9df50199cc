#include "http/wire/draining_read.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/version.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace vantrel::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A connected pair on loopback: `ours` is read through asyncReadSome on
// `context`, `theirs` is written to directly.
struct Pair {
  Pair() : ours(context), theirs(context) {
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ours.connect(acceptor.local_endpoint());
    acceptor.accept(theirs);
    reportBytesLeftOnRead(ours);
  }

  void send(const std::string& bytes) { asio::write(theirs, asio::buffer(bytes)); }

  // One read of at most `room` bytes, run to its end.
  std::string read(std::size_t room, FirstAttempt first) {
    std::string into(room, '\0');
    auto read = [&]() -> asio::awaitable<std::size_t> {
      auto [ec, n] = co_await asyncReadSome(ours, asio::buffer(into), first,
                                            asio::as_tuple(asio::use_awaitable));
      co_return ec ? 0 : n;
    };
    auto done = asio::co_spawn(context, read(), asio::use_future);
    context.restart();
    while (done.wait_for(0s) != std::future_status::ready) context.run_one_for(1s);
    into.resize(done.get());
    return into;
  }

  // What the service's loop does between its requests: look at the poller.
  void lookAtPoller() {
    const auto busy = asio::make_work_guard(context);
    context.restart();
    context.poll();
  }

  asio::io_context context;
  tcp::socket ours;
  tcp::socket theirs;
};

// The draining read reaches into private members of Asio 1.81's epoll
// reactor; on any other release it would silently fall back to Asio's own
// read, or, were the condition widened, touch members that changed. An
// upgrade fails here first: check the reactor's descriptor_state and
// start_op against the new release, then update the version in
// http/wire/draining_read.hpp (or drop the draining read if it no longer
// pays: see docs/architecture.md).
TEST(DrainingRead, IsBuiltAgainstTheAsioReleaseItWasWrittenFor) {
  EXPECT_EQ(BOOST_VERSION, 108100)
      << "Boost " << BOOST_VERSION / 100000 << "." << BOOST_VERSION / 100 % 1000
      << ": the draining read was written against 1.81's reactor";
#if !defined(VANTREL_DRAINING_READ)
  ADD_FAILURE() << "the draining read is not built: reads fall back to Asio's own";
#endif
}

TEST(DrainingRead, TheSocketIsKnownDrainedOnlyUntilSomethingMayHaveArrived) {
  struct Case {
    const char* name;
    std::size_t room;       // of the read after "abc" was sent
    FirstAttempt first;     // how that read starts
    const char* afterward;  // "send", "close", "forget" or ""
    bool drained;
  };
  const std::vector<Case> cases = {
      {"ReadAtOnceTookAll", 16, FirstAttempt::always, "", true},
      {"ReadByThePollerTookAll", 16, FirstAttempt::never, "", true},
      {"BytesLeftBehind", 2, FirstAttempt::always, "", false},
      {"BytesArrivedSince", 16, FirstAttempt::always, "send", false},
      {"StreamEndedSince", 16, FirstAttempt::always, "close", false},
      {"ReadPastTheReactorSince", 16, FirstAttempt::always, "forget", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    EXPECT_FALSE(drainedSinceLastRead(pair.ours)) << "nothing known before a read";
    // Sent before the read. One that waits for the poller at once is woken
    // by the edge of their arrival; one that reads at once finds bytes whose
    // arrival the loop has seen already, as it has when it reads a body.
    pair.send("abc");
    if (c.first == FirstAttempt::always) pair.lookAtPoller();
    EXPECT_EQ(pair.read(c.room, c.first), std::string("abc").substr(0, c.room));
    const std::string afterward = c.afterward;
    if (afterward == "send") pair.send("d");
    if (afterward == "close") pair.theirs.shutdown(tcp::socket::shutdown_send);
    if (afterward == "forget") forgetDrained(pair.ours);
    pair.lookAtPoller();
    EXPECT_EQ(drainedSinceLastRead(pair.ours), c.drained);
  }
}

}  // namespace
}  // namespace vantrel::http
