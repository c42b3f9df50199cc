// The pooled client against a stand-in peer: connection reuse and when a
// connection must not be reused, the retry on a connection the server
// closed while idle, the exact request it sends, answers it must read
// whole, the hand-off of redirects to libcurl, cancellation and failures.

#include "http/client/pooled_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "http/client/client_settings.hpp"
#include "tests/http/client_peer.hpp"
#include "tests/http/client_run.hpp"

namespace vantrel::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Peer;
using testing::PeerConnection;
using testing::ReceivedRequest;

// A pooled client for one peer, with its libcurl follower, and the one
// io_context its pooled connections belong to.
struct Clients {
  explicit Clients(const Peer& peer) : Clients(peer.origin()) {}
  explicit Clients(const std::string& origin)
      : follower(upstreamClientOptions()), pooled(origin, upstreamClientOptions(), follower) {}

  // Runs one exchange to its end and returns it. The pool and its context outlive the call, so a
  // later send on the same object can find the connection an earlier one left idle.
  Exchange send(OutgoingRequest request) {
    // An io_context that ran out of work stays stopped, and running it again would return at once;
    // without this, only the first send would make progress.
    context.restart();
    auto future = asio::co_spawn(context, pooled.send(std::move(request), {}), asio::use_future);
    return testing::getBounded(future, context);
  }

  // Declared first so that it is destroyed last, after the pooled client whose connections belong
  // to it. `follower` likewise comes before `pooled`, whose constructor takes it.
  asio::io_context context;
  Client follower;
  PooledClient pooled;
};

// Gives the names alone, sorted and without duplicates, so a comparison ignores header order and
// values and would not notice a header sent twice.
std::set<std::string> headerNames(const ReceivedRequest& request) {
  std::set<std::string> names;
  for (const auto& header : request.headers) names.insert(header.first);
  return names;
}

// Four requests, one of them answered with 503 and one a POST, must share a connection: an error
// status is still a complete answer and does not cost the connection.
TEST(PooledClient, SendsOnlyItsOwnHeadersAndReusesOneConnection) {
  Peer peer([](const ReceivedRequest& request, PeerConnection& connection) {
    const int status = request.target() == "/busy" ? 503 : 200;
    connection.write(testing::answer(status, "answer to " + request.target()));
  });
  Clients clients(peer);
  // The last target carries percent escapes, which must reach the peer unchanged, neither decoded
  // nor escaped again.
  const std::string targets[] = {"/api/v1/query?query=up", "/busy", "/a%20b?x=%2F"};
  for (const std::string& target : targets) {
    const Exchange exchange = clients.send(testing::get(peer.url(target)));
    ASSERT_TRUE(exchange.ok()) << exchange.error;
    EXPECT_EQ(exchange.status, target == "/busy" ? 503 : 200);
    EXPECT_EQ(exchange.body, "answer to " + target);
  }
  const Exchange posted = clients.send(testing::post(peer.url("/api/v1/query_range?q=1")));
  ASSERT_TRUE(posted.ok()) << posted.error;

  EXPECT_EQ(peer.connections(), 1);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].requestLine, "GET /api/v1/query?query=up HTTP/1.1");
  EXPECT_EQ(requests[2].target(), "/a%20b?x=%2F");
  EXPECT_EQ(headerNames(requests[0]), (std::set<std::string>{"Host", "User-Agent"}));
  EXPECT_EQ(requests[0].header("Host"), peer.origin().substr(7));
  EXPECT_EQ(requests[3].requestLine, "POST /api/v1/query_range?q=1 HTTP/1.1");
  EXPECT_EQ(headerNames(requests[3]),
            (std::set<std::string>{"Host", "User-Agent", "Content-Length"}));
  // A POST without a body still states its length, so the peer knows that nothing follows the
  // head.
  EXPECT_EQ(requests[3].header("Content-Length"), "0");
  EXPECT_EQ(requests[3].body, "");
}

TEST(PooledClient, TheOriginWrittenAnotherWayIsStillThisOrigin) {
  Peer peer([](const ReceivedRequest& request, PeerConnection& connection) {
    connection.write(testing::answer(200, request.target()));
  });
  Clients clients(peer);
  // Searches from the end because the scheme has a colon too; the result keeps its colon, as in
  // ":8080".
  const std::string port = peer.origin().substr(peer.origin().rfind(':'));
  for (const std::string& url : {peer.url("/a?b=c"), "HTTP://127.0.0.1" + port + "/d?e",
                                 "http://127.0.0.1" + port + "/f#fragment"}) {
    const Exchange exchange = clients.send(testing::get(url));
    ASSERT_TRUE(exchange.ok()) << exchange.error;
  }
  // The upper-case scheme and the fragment must not make a URL look foreign: all three requests
  // went over the same connection.
  EXPECT_EQ(peer.connections(), 1);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target(), "/d?e");
  // The fragment is for the client alone and is not part of the target sent.
  EXPECT_EQ(requests[2].target(), "/f");
}

TEST(PooledClient, AnswersThatEndTheConnectionAreReadWholeAndNotReused) {
  const std::string body(300000, 'b');
  // (answer, body it carries)
  const std::pair<std::string, std::string> cases[] = {
      {testing::answer(200, "closing", {"Connection: close"}), "closing"},
      {"HTTP/1.1 200 OK\r\n\r\n" + body, body},
      {"HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nold!", "old!"},
  };
  for (const auto& [answer, expected] : cases) {
    SCOPED_TRACE(answer.substr(0, 40));
    Peer peer([&answer](const ReceivedRequest&, PeerConnection& connection) {
      connection.write(answer);
      connection.close();
    });
    Clients clients(peer);
    // The second round is what tests reuse: the pool must open a new connection for it, hence two
    // connections for two requests.
    for (int i = 0; i < 2; ++i) {
      const Exchange exchange = clients.send(testing::get(peer.url("/x")));
      ASSERT_TRUE(exchange.ok()) << exchange.error;
      EXPECT_EQ(exchange.body, expected);
    }
    EXPECT_EQ(peer.connections(), 2);
  }
}

// What one exchange gives when its answer is read to the end: the whole body,
// and in how many parts it came. `partsWanted` stops reading the rest early,
// abandoning it.
struct Streamed {
  Exchange exchange;
  std::string body;
  int parts = 0;
};

// Sends the request, then collects the rest of the body on the same coroutine. The exchange's own
// body is the first part and is not counted in `parts`; a null `rest` means that it was already
// the whole body.
asio::awaitable<Streamed> sendAndRead(PooledClient& client, OutgoingRequest request,
                                      int partsWanted) {
  Streamed streamed;
  streamed.exchange = co_await client.send(std::move(request), {});
  streamed.body = streamed.exchange.body;
  if (streamed.exchange.rest == nullptr) co_return streamed;
  while (streamed.parts < partsWanted) {
    auto part = co_await streamed.exchange.rest->next();
    if (!part) {
      // Kept in the exchange, so a caller finds a failure midway through the body where it finds
      // one from send().
      streamed.exchange.error = part.error();
      break;
    }
    // An empty part marks the end of the body. A loop that stops at `partsWanted` has not seen it,
    // even if no bytes were left.
    if (part->empty()) break;
    streamed.body += *part;
    ++streamed.parts;
  }
  // Releases the rest while the coroutine still runs on the context. If the end was not reached,
  // this is the step that abandons the answer.
  streamed.exchange.rest.reset();
  co_return streamed;
}

TEST(PooledClient, AnAnswerPastItsFirstPartArrivesAsItComesAndKeepsItsConnection) {
  // The odd 12345 bytes keep the length off a multiple of the first part's size, so the last part
  // is a partial one.
  std::string body(3 * kStreamAfterBytes + 12345, 'x');
  // Puts a different letter at the start of neighbouring 4096-byte blocks (a, o, c and so on), so
  // a lost or swapped block changes the body.
  for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + i % 26);
  // (answer, parts read before the rest is abandoned, connections the peer sees)
  struct Case {
    std::string answer;
    int partsWanted;
    int connections;
  };
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t i = 0; i < body.size(); i += 100000) {
    const std::string part = body.substr(i, 100000);
    char size[16];
    // Chunk sizes are in hexadecimal: a full piece of 100000 bytes is announced as "186a0". The
    // last piece is shorter and gets its own size.
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    chunked += size + part + "\r\n";
  }
  chunked += "0\r\n\r\n";
  // 1000 stands for reading everything and must stay above the number of parts the rest comes in;
  // otherwise the loop would stop before the end and the connection would count as abandoned.
  const Case cases[] = {
      {testing::answer(200, body), 1000, 1},
      {chunked, 1000, 1},
      {testing::answer(200, body), 2, 2},  // abandoned: its connection is not reused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 40) + " parts " + std::to_string(c.partsWanted));
    Peer peer(
        [&c](const ReceivedRequest&, PeerConnection& connection) { connection.write(c.answer); });
    Clients clients(peer);
    for (int i = 0; i < 2; ++i) {
      clients.context.restart();
      // Spawned here rather than through Clients::send, because the rest has to be read while the
      // context is still being run.
      auto future = asio::co_spawn(
          clients.context, sendAndRead(clients.pooled, testing::get(peer.url("/x")), c.partsWanted),
          asio::use_future);
      const Streamed streamed = testing::getBounded(future, clients.context);
      ASSERT_TRUE(streamed.exchange.ok()) << streamed.exchange.error;
      EXPECT_EQ(streamed.exchange.status, 200);
      // Together these two bounds show that the answer was really streamed: the first part reached
      // the threshold, yet did not hold the whole body.
      EXPECT_GE(streamed.exchange.body.size(), kStreamAfterBytes);
      EXPECT_LT(streamed.exchange.body.size(), body.size());
      if (c.partsWanted == 1000) {
        // Compares inside EXPECT_TRUE so that a mismatch does not print the huge bodies.
        EXPECT_TRUE(streamed.body == body);
      }
    }
    // Two rounds were sent: a body read to its end leaves one connection for both, an abandoned
    // one forces a second.
    EXPECT_EQ(peer.connections(), c.connections);
  }
}

// A chunked answer of `body` in chunks of the given sizes (the last one
// takes what is left), with `trailer` lines after the last chunk.
std::string chunkedAnswer(const std::string& body, const std::vector<std::size_t>& sizes,
                          const std::string& trailer = "") {
  std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::size_t at = 0;
  // With 307200 bytes and sizes {200000, 10, 30000} the chunks are 200000, 10, 30000 and the
  // remaining 77190. Sizes must not be zero, since a zero chunk would end the body early. An empty
  // body skips the loop and gives the last chunk only.
  for (std::size_t i = 0; at < body.size(); ++i) {
    const std::size_t size =
        i < sizes.size() ? std::min(sizes[i], body.size() - at) : body.size() - at;
    char line[24];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    answer += line + body.substr(at, size) + "\r\n";
    at += size;
  }
  // The final line break closes the trailer section, so each trailer line must bring its own, as
  // in "X-Sum: 1\r\n".
  return answer + "0\r\n" + trailer + "\r\n";
}

TEST(PooledClient, AWholeBodyPastItsHeadIsHeldUntilItEndsAndKeepsItsConnection) {
  std::string body(300 * 1024, 'x');
  for (std::size_t i = 0; i < body.size(); i += 1000) body[i] = static_cast<char>('a' + i % 26);
  std::string past = body + body + body + body;  // past the first part
  struct Case {
    std::string name;
    std::string body;
    std::string answer;
    std::size_t pieces;  // written in this many writes, a moment apart
  };
  // Many small pieces may leave the pipe without a slot before the body ends.
  const std::string upToFirstPart(kStreamAfterBytes, 'y');
  // The rows vary how the body is framed and how it arrives. One body is exactly kStreamAfterBytes
  // long, the boundary of the first part, and `past` is four bodies of 300 KiB, sent as one long
  // chunk and then the remainder.
  const Case cases[] = {
      {"AtOnce", body, testing::answer(200, body), 1},
      {"InSmallPieces", body, testing::answer(200, body), 1200},
      {"UpToTheFirstPart", upToFirstPart, testing::answer(200, upToFirstPart), 1},
      {"OneLongChunk", body, chunkedAnswer(body, {}), 1},
      {"OneLongChunkInSmallPieces", body, chunkedAnswer(body, {}), 1200},
      {"OneLongChunkWithTrailers", body, chunkedAnswer(body, {}, "X-Sum: 1\r\n"), 1},
      {"ALongChunkThenMore", body, chunkedAnswer(body, {200000, 10, 30000}), 1},
      {"ALongChunkThenPastTheFirstPart", past, chunkedAnswer(past, {200000}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer([&](const ReceivedRequest&, PeerConnection& connection) {
      // Rounds up, so a piece is never 0 bytes, which would loop forever. The single-chunk answer
      // of 307261 bytes over 1200 pieces gives 257 bytes a piece, and so 1196 writes.
      const std::size_t piece = (c.answer.size() + c.pieces - 1) / c.pieces;
      for (std::size_t at = 0; at < c.answer.size(); at += piece) {
        connection.write(std::string_view(c.answer).substr(at, piece));
        // The pause lets the client read between writes instead of finding many pieces joined into
        // one.
        if (c.pieces > 1) std::this_thread::sleep_for(100us);
      }
    });
    Clients clients(peer);
    for (int i = 0; i < 2; ++i) {
      clients.context.restart();
      auto future = asio::co_spawn(clients.context,
                                   sendAndRead(clients.pooled, testing::get(peer.url("/x")), 1000),
                                   asio::use_future);
      const Streamed streamed = testing::getBounded(future, clients.context);
      ASSERT_TRUE(streamed.exchange.ok()) << streamed.exchange.error;
      EXPECT_TRUE(streamed.body == c.body) << streamed.body.size();
    }
    // The second round succeeds on the same connection only if the first one consumed its answer
    // to the last byte, closing chunk and trailers included.
    EXPECT_EQ(peer.connections(), 1);
  }
}

TEST(PooledClient, AHeldBodyCutShortFailsTheExchange) {
  const std::string data(300000, 'x');
  // Three cuts: 200000 of 300000 bytes with a stated length, the same within a chunk (493e0 is
  // 300000 in hexadecimal), and a complete chunk without the closing zero chunk. In the last, all
  // the data came but the end of the body is still unproven.
  for (const std::string& cut :
       {"HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + data.substr(0, 200000),
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n493e0\r\n" + data.substr(0, 200000),
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n493e0\r\n" + data + "\r\n"}) {
    SCOPED_TRACE(cut.substr(0, 60));
    Peer peer([&](const ReceivedRequest&, PeerConnection& connection) {
      connection.write(cut);
      connection.close();
    });
    Clients clients(peer);
    const Exchange exchange = clients.send(testing::get(peer.url("/x")));
    EXPECT_FALSE(exchange.ok());
    EXPECT_THAT(exchange.error, HasSubstr("reading the answer: partial message"));
    // The failure comes out of send() itself, so there is no remainder to hand over.
    EXPECT_EQ(exchange.rest, nullptr);
  }
}

TEST(PooledClient, SendsAgainOnANewConnectionWhenTheIdleOneWasClosed) {
  // Closes every connection after its answer without saying so, as a server
  // does whose idle timeout struck.
  Peer peer([](const ReceivedRequest& request, PeerConnection& connection) {
    connection.write(testing::answer(200, request.target()));
    connection.close();
  });
  Clients clients(peer);
  for (const char* target : {"/1", "/2", "/3"}) {
    const Exchange exchange = clients.send(testing::get(peer.url(target)));
    ASSERT_TRUE(exchange.ok()) << exchange.error;
    EXPECT_EQ(exchange.body, target);
  }
  // Exactly one request per target reached the peer's record: sending again after finding the idle
  // connection closed did not deliver a request twice.
  EXPECT_EQ(peer.requests().size(), 3u);
}

// The server closes a kept-alive connection just as the next request goes
// out on it, after the reuse check found it open: the request is sent once
// more on a new connection, and only once.
TEST(PooledClient, ARequestLostOnAReusedConnectionIsSentOnceMoreOnANewOne) {
  struct Case {
    const char* name;
    bool newConnectionAnswers;
    const char* error;  // empty: answered
  };
  for (const Case& c :
       {Case{"NewConnectionAnswers", true, ""},
        Case{"NewConnectionFailsToo", false, "reading the answer: end of stream"}}) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::set<int> used;  // connections that carried a request
    Peer peer([&](const ReceivedRequest& request, PeerConnection& connection) {
      bool answer = false;
      {
        const std::lock_guard lock(mutex);
        answer =
            used.insert(request.connection).second && (used.size() == 1 || c.newConnectionAnswers);
      }
      if (answer) {
        connection.write(testing::answer(200, request.target()));
      } else {
        connection.close();
      }
    });
    Clients clients(peer);
    ASSERT_TRUE(clients.send(testing::get(peer.url("/1"))).ok());
    const Exchange exchange = clients.send(testing::get(peer.url("/2")));
    if (*c.error == '\0') {
      ASSERT_TRUE(exchange.ok()) << exchange.error;
      EXPECT_EQ(exchange.body, "/2");
    } else {
      EXPECT_FALSE(exchange.ok());
      EXPECT_THAT(exchange.error, HasSubstr(c.error));
    }
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].connection, requests[0].connection);
    EXPECT_NE(requests[2].connection, requests[0].connection);
    EXPECT_EQ(requests[2].target(), "/2");
  }
}

// Bytes that came while the connection was idle are found before it is
// reused, whether or not the loop has looked at its poller since they came:
// under load a loop runs handlers for milliseconds between two looks, and
// what its reactor knows of a socket is that old.
TEST(PooledClient, BytesThatArriveOnAnIdleConnectionAreNeverTakenForTheNextAnswer) {
  struct Case {
    std::string name;
    std::string answer;  // to the first request
    std::string late;    // written once the first exchange is over
  };
  const std::vector<Case> cases = {
      {"LateSecondAnswer", testing::answer(200, "first"), testing::answer(200, "first again")},
      {"LengthUndercountedTailLate", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst",
       " and the rest of it"},
      {"LengthUndercountedTailAtOnce",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst and the rest of it", ""},
  };
  for (const bool loopLooked : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (loopLooked ? " after the loop looked at its poller"
                                        : " before the loop looked at its poller"));
      std::promise<void> firstDone;
      std::promise<void> lateWritten;
      Peer peer([&](const ReceivedRequest& request, PeerConnection& connection) {
        if (request.target() != "/first") {
          connection.write(testing::answer(200, "second"));
          return;
        }
        connection.write(c.answer);
        firstDone.get_future().wait_for(20s);
        connection.write(c.late);
        lateWritten.set_value();
      });
      Clients clients(peer);
      // Both exchanges in one run of the loop: between them it blocks until
      // the late bytes are written, and so never looks at its poller.
      auto both = [&]() -> asio::awaitable<std::pair<Exchange, Exchange>> {
        Exchange first = co_await clients.pooled.send(testing::get(peer.url("/first")), {});
        firstDone.set_value();
        if (lateWritten.get_future().wait_for(20s) != std::future_status::ready) {
          co_return std::pair{std::move(first), Exchange{}};
        }
        if (loopLooked) {
          // What an idle service's loop does: it waits on its poller (which
          // a timer's expiry takes).
          asio::steady_timer pause(co_await asio::this_coro::executor, 1ms);
          co_await pause.async_wait(asio::use_awaitable);
        }
        Exchange second = co_await clients.pooled.send(testing::get(peer.url("/second")), {});
        co_return std::pair{std::move(first), std::move(second)};
      };
      auto future = asio::co_spawn(clients.context, both(), asio::use_future);
      const auto [first, second] = testing::getBounded(future, clients.context);
      ASSERT_TRUE(first.ok()) << first.error;
      EXPECT_EQ(first.body, "first");
      ASSERT_TRUE(second.ok()) << second.error;
      EXPECT_EQ(second.body, "second");
      EXPECT_EQ(peer.connections(), 2);
    }
  }
}

// With no traffic at all, an idle connection that the server closed, or
// one idle past its lifetime, is closed within a few seconds: the loop
// sweeps its idle connections.
TEST(PooledClient, DeadOrExpiredIdleConnectionsAreClosedWithoutTraffic) {
  struct Case {
    const char* name;
    bool serverEndsStream;
    std::chrono::milliseconds lifetime;
  };
  for (const Case& c : {Case{"ClosedByTheServer", true, 90s}, Case{"PastItsLifetime", false, 1s}}) {
    SCOPED_TRACE(c.name);
    Peer peer([&](const ReceivedRequest&, PeerConnection& connection) {
      connection.write(testing::answer(200, "idle after this"));
      if (c.serverEndsStream) connection.endStream();
      connection.waitForClose(10s);
    });
    ClientOptions options = upstreamClientOptions();
    options.idleLifetime = c.lifetime;
    asio::io_context context;
    Client follower(options);
    PooledClient pooled(peer.origin(), options, follower);
    auto sent =
        asio::co_spawn(context, pooled.send(testing::get(peer.url("/")), {}), asio::use_future);
    const Exchange exchange = testing::getBounded(sent, context);
    ASSERT_TRUE(exchange.ok()) << exchange.error;
    // The loop runs on, idle, as the service's do.
    auto busy = asio::make_work_guard(context);
    context.restart();
    std::thread loop([&] { context.run_for(20s); });
    EXPECT_TRUE(peer.waitForClosedByClient(1, 10s));
    busy.reset();
    context.stop();
    loop.join();
  }
}

TEST(PooledClient, AStrayAnswerReachesOnlyARequestOfItsOwnGroup) {
  // Each request after a connection's first finds a stray answer ahead of
  // its own: bytes written behind the last answer that arrived just after
  // the check before reuse, which nothing can tell from the answer. (No
  // connection opens after one closes, so that no connection's address here
  // is another's.)
  std::mutex mutex;
  // The last target served on each connection, keyed by the connection's address. The mutex guards
  // it because handlers of different connections may run at the same time.
  std::map<const PeerConnection*, std::string> lastTarget;
  Peer peer([&](const ReceivedRequest& request, PeerConnection& connection) {
    std::string stray;
    {
      const std::lock_guard lock(mutex);
      std::string& last = lastTarget[&connection];
      if (!last.empty()) stray = testing::answer(200, "stray behind " + last);
      last = request.target();
    }
    // One write puts the stray answer directly ahead of the real one, so the client reads the
    // stray first. "/p1-b", for example, gets "stray behind /p1-a" on the connection that its
    // group used before.
    connection.write(stray + testing::answer(200, "answer to " + request.target()));
  });
  Clients clients(peer);
  const std::pair<std::string, std::string> sent[] = {
      {"/p1-a", "p1"}, {"/p2-a", "p2"}, {"/all-a", ""}, {"/p1-b", "p1"}, {"/p2-b", "p2"}};
  for (const auto& [target, group] : sent) {
    SCOPED_TRACE(target);
    OutgoingRequest request = testing::get(peer.url(target));
    request.connectionGroup = group;
    const Exchange exchange = clients.send(std::move(request));
    ASSERT_TRUE(exchange.ok()) << exchange.error;
    // Checks the group's prefix, not the full target, since a stray answer is accepted as long as
    // it stems from the same group. An empty group is one of its own, with targets under "/all-".
    const std::string prefix = group.empty() ? "/all-" : "/" + group + "-";
    EXPECT_THAT(exchange.body, HasSubstr(prefix));
  }
  // Five requests in three groups: both "p1" requests share a connection, both "p2" requests share
  // another, and the empty group has the third.
  EXPECT_EQ(peer.connections(), 3);
}

// The cut arrives with the bytes before it, so the read that takes them has
// already seen it go by: the exchange must fail, not wait for more.
TEST(PooledClient, AnswersCutByAResetOrAnEndOfStreamFail) {
  struct Case {
    std::string name;
    std::string part;
    bool reset;
  };
  const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  // The chunk announces 10 in hexadecimal, so 16 bytes, and delivers 4.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123";
  const std::vector<Case> cases = {
      {"HeadThenReset", sized, true},
      {"PartOfTheBodyThenReset", sized + "0123456789", true},
      {"PartOfAChunkThenReset", chunked, true},
      {"PartOfTheHeadThenReset", "HTTP/1.1 200 OK\r\nContent-", true},
      {"PartOfTheBodyThenEnd", sized + "0123456789", false},
      {"PartOfAChunkThenEnd", chunked, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer([&c](const ReceivedRequest&, PeerConnection& connection) {
      connection.write(c.part);
      if (c.reset) {
        connection.reset();
      } else {
        connection.close();
      }
    });
    Clients clients(peer);
    const Exchange exchange = clients.send(testing::get(peer.url("/x")));
    EXPECT_FALSE(exchange.ok());
    EXPECT_THAT(exchange.error, HasSubstr("reading the answer"));
  }
}

TEST(PooledClient, AnswersThatBeastCannotHoldFailAsValues) {
  // One answer has a header field of 100 KiB, the other states a length of 10 to the 15th bytes
  // and brings four. Both must come back as an error in the exchange, not as an exception out of
  // send().
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"FieldOverTheCap", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(100 * 1024, 'x') +
                              "\r\nContent-Length: 2\r\n\r\nok"},
      {"AbsurdLength", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000\r\n\r\nsome"},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    Peer peer([&answer](const ReceivedRequest& request, PeerConnection& connection) {
      if (request.target() == "/fine") {
        connection.write(testing::answer(200, "fine"));
        return;
      }
      connection.write(answer);
      connection.close();
    });
    Clients clients(peer);
    const Exchange broken = clients.send(testing::get(peer.url("/broken")));
    EXPECT_FALSE(broken.ok());
    EXPECT_THAT(broken.error, HasSubstr("reading the answer"));
    // The same client must still work after the failure, on a new connection.
    const Exchange fine = clients.send(testing::get(peer.url("/fine")));
    ASSERT_TRUE(fine.ok()) << fine.error;
    EXPECT_EQ(fine.body, "fine");
  }
}

TEST(PooledClient, AFreshConnectionThatFailsIsNotTriedAgain) {
  Peer peer([](const ReceivedRequest&, PeerConnection& connection) { connection.close(); });
  Clients clients(peer);
  const std::string url = peer.url("/x");
  const Exchange exchange = clients.send(testing::get(url));
  EXPECT_EQ(exchange.error, "Get \"" + url + "\": reading the answer: end of stream");
  // Only a reused connection may have been closed while idle, so only there is sending again
  // justified. Here the first connection itself failed, and the peer must see the request once.
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST(PooledClient, SkipsInterimAnswersAndDecodesChunkedAndCompressedOnes) {
  Peer peer([](const ReceivedRequest& request, PeerConnection& connection) {
    if (request.target() == "/chunked") {
      connection.write(
          "HTTP/1.1 100 Continue\r\n\r\n"
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
          "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    } else if (request.target() == "/gzip") {
      // "hi" compressed by gzip.
      const std::string gzip(
          "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\xc8\x04\x00\xac\x2a"
          "\x93\xd8\x02\x00\x00\x00",
          22);
      // The data contains zero bytes, which is why the string above is built with its length of
      // 22; without it, it would end at the first zero.
      connection.write(testing::answer(200, gzip, {"Content-Encoding: gzip"}));
    } else {
      connection.write(testing::answer(200, "not gzip", {"Content-Encoding: gzip"}));
    }
  });
  Clients clients(peer);
  EXPECT_EQ(clients.send(testing::get(peer.url("/chunked"))).body, "hello world");
  EXPECT_EQ(clients.send(testing::get(peer.url("/gzip"))).body, "hi");
  const Exchange broken = clients.send(testing::get(peer.url("/broken")));
  EXPECT_THAT(broken.error, HasSubstr("decoding the gzip answer"));
  // The interim 100, the last chunk and the gzip body were each consumed fully, or the next
  // request could not have used this connection. The undecodable answer comes last, so the count
  // says nothing about reuse after it.
  EXPECT_EQ(peer.connections(), 1);
  // The client does not ask for compression, yet decodes it when a server sends it anyway.
  for (const auto& request : peer.requests()) EXPECT_FALSE(request.has("Accept-Encoding"));
}

TEST(PooledClient, RedirectsAreFollowedWithinOneLimit) {
  Peer peer([](const ReceivedRequest& request, PeerConnection& connection) {
    if (request.target() == "/moved") {
      connection.write(testing::answer(200, "moved here"));
    } else if (request.target() == "/loop") {
      connection.write(testing::answer(302, "", {"Location: /loop"}));
    } else {
      // A 303 turns the POST into a GET of the new location, as the second request line checked
      // below shows.
      connection.write(testing::answer(303, "", {"Location: /moved"}));
    }
  });
  Clients clients(peer);
  const Exchange moved = clients.send(testing::post(peer.url("/start")));
  ASSERT_TRUE(moved.ok()) << moved.error;
  EXPECT_EQ(moved.body, "moved here");
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].requestLine, "POST /start HTTP/1.1");
  EXPECT_EQ(requests[1].requestLine, "GET /moved HTTP/1.1");

  const Exchange looping = clients.send(testing::get(peer.url("/loop")));
  EXPECT_EQ(looping.error, "Get \"" + peer.url("/loop") + "\": stopped after 10 redirects");
  // Two requests came from the first half. The other ten are all for "/loop", the first one
  // counted, so the pooled client and the follower share one limit instead of having one each.
  EXPECT_EQ(peer.requests().size(), 2u + 10u);
}

TEST(PooledClient, RequestsForAnotherOriginGoToTheFollower) {
  Peer mine([](const ReceivedRequest&, PeerConnection& c) { c.write(testing::answer(200, "a")); });
  Peer other([](const ReceivedRequest&, PeerConnection& c) { c.write(testing::answer(200, "b")); });
  Clients clients(mine);
  const Exchange exchange = clients.send(testing::get(other.url("/x")));
  EXPECT_EQ(exchange.body, "b");
  // The pooled client's own peer saw nothing, so the request was not sent there under the other
  // URL.
  EXPECT_EQ(mine.requests().size(), 0u);
}

TEST(PooledClient, ConnectionRefused) {
  int port = 0;
  {
    // The peer lives only in this block: it supplies a port number that was just free to listen
    // on, and once it is gone a connection to that port is refused.
    Peer gone([](const ReceivedRequest&, PeerConnection&) {});
    port = std::stoi(gone.origin().substr(gone.origin().rfind(':') + 1));
  }
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  Clients clients(origin);
  const Exchange exchange = clients.send(testing::get(origin + "/x"));
  EXPECT_EQ(exchange.error, "Get \"" + origin + "/x\": connect to 127.0.0.1:" +
                                std::to_string(port) + ": Connection refused");
  // Status 0 means that no answer arrived at all.
  EXPECT_EQ(exchange.status, 0);
}

TEST(PooledClient, CancellationClosesTheConnectionWhereverTheExchangeIs) {
  // "/slow" never answers; "/stall" sends the head and part of the body,
  // "/stall-held" too, of a body long enough to be held in a pipe.
  Peer peer([](const ReceivedRequest& request, PeerConnection& connection) {
    if (request.target() == "/stall") {
      connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    }
    if (request.target() == "/stall-held") {
      connection.write("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" +
                       std::string(100000, 'x'));
    }
    // Holds the connection open for every target, so that its end can come from the client's
    // cancellation.
    connection.waitForClose(20s);
  });
  Clients clients(peer);
  int closed = 0;
  for (const char* target : {"/slow", "/stall", "/stall-held"}) {
    SCOPED_TRACE(target);
    asio::io_context& context = clients.context;
    context.restart();
    asio::cancellation_signal signal;
    const std::string url = peer.url(target);
    auto future = asio::co_spawn(context, clients.pooled.send(testing::get(url), signal.slot()),
                                 asio::use_future);
    // The context runs on a second thread because this one has to wait until the request has
    // reached the peer before it cancels.
    std::thread runner([&context] { context.run_for(testing::kSendBound); });
    // The peer counts requests over the whole test, so the rounds wait for 1, 2 and 3.
    ASSERT_TRUE(peer.waitForRequests(static_cast<std::size_t>(closed) + 1));
    // A cancellation signal is not thread-safe, so it is emitted from the thread that runs the
    // context, not from this one.
    asio::post(context, [&] { signal.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(future.wait_for(testing::kSendBound), std::future_status::ready);
    // The runner must have left the context before the next round calls restart(), which is not
    // allowed while a run is active.
    runner.join();
    const Exchange exchange = future.get();
    EXPECT_EQ(exchange.error, "Get \"" + url + "\": context canceled");
    // Also a running total: each cancelled exchange must close its own connection, not return it
    // to the pool.
    EXPECT_TRUE(peer.waitForClosedByClient(++closed));
  }
}

}  // namespace
}  // namespace vantrel::http
