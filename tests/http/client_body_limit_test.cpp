// The client's limit on a decoded answer body: an answer over it is no
// answer, found out while reading, and a client without a limit reads on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <string>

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

// This is 1048576, the number the expected error texts spell out, so the two have to change
// together.
constexpr std::size_t kLimit = 1 << 20;

ClientOptions limited() {
  ClientOptions options;
  // Shorter than the 20 s the endless peer waits, so a client that misses the size runs into its
  // own time limit first.
  options.totalTimeout = 10s;
  options.maxBodyBytes = kLimit;
  return options;
}

// `text` as a gzip stream; unfinished streams end at a flush point, so that
// all of `text` can be decoded while the stream still looks incomplete.
std::string gzipped(const std::string& text, bool finish = true) {
  z_stream stream{};
  // Window bits of 31 are 15, the largest window, plus 16, which makes zlib write a gzip header
  // and trailer instead of its own wrapper.
  deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // deflate is called once, without a loop, so the buffer has to hold the whole output; the extra
  // 64 bytes leave room for what a flush adds.
  std::string out(deflateBound(&stream, text.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, finish ? Z_FINISH : Z_SYNC_FLUSH);
  // Cuts off the unused part of the buffer, which would otherwise follow the stream as zero bytes.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string chunked(std::string_view body) {
  char size[32];
  // Chunk sizes are hexadecimal: a body of kLimit + 1 bytes gets the line "100001".
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) +
         std::string(body) + "\r\n0\r\n\r\n";
}

struct LimitCase {
  const char* name;
  // Called inside the test, so a body of a megabyte or more exists only while its case runs.
  std::function<std::string()> answer;
  std::size_t decodedSize;  // 0: over the limit
  // gtest finds this through the argument's type and prints the name; without it, a failure would
  // show the raw bytes of the struct.
  friend void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }
};

class BodyLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(BodyLimit, OverTheLimitIsNoAnswer) {
  const LimitCase& c = GetParam();
  const std::string answer = c.answer();
  // The callback holds answer by reference, so answer has to be declared before peer and outlive
  // it.
  Peer peer(
      [&answer](const ReceivedRequest&, PeerConnection& connection) { connection.write(answer); });
  Client client(limited());
  const Exchange exchange = testing::runSend(client, testing::get(peer.url("/whoami")));
  if (c.decodedSize != 0) {
    ASSERT_TRUE(exchange.ok()) << exchange.error;
    EXPECT_EQ(exchange.status, 200);
    EXPECT_EQ(exchange.body.size(), c.decodedSize);
    return;
  }
  EXPECT_FALSE(exchange.ok());
  // The 200 that came with the head is not reported, and neither is the part already read, unlike
  // an exchange that times out in its body.
  EXPECT_EQ(exchange.status, 0);
  EXPECT_EQ(exchange.body, "");
  EXPECT_THAT(exchange.error, StartsWith("Get \"" + peer.url("/whoami") + "\": "));
  EXPECT_THAT(exchange.error, HasSubstr("longer than 1048576 bytes"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BodyLimit,
    ::testing::Values(
        LimitCase{"AtTheLimit", [] { return testing::answer(200, std::string(kLimit, 'a')); },
                  kLimit},
        LimitCase{"OneOver", [] { return testing::answer(200, std::string(kLimit + 1, 'a')); }, 0},
        LimitCase{"ChunkedOneOver", [] { return chunked(std::string(kLimit + 1, 'a')); }, 0},
        LimitCase{"GzipAtTheLimit",
                  [] {
                    // The limit counts decoded bytes and includes its own value: 1048576 passes
                    // here just as it does uncompressed.
                    return testing::answer(200, gzipped(std::string(kLimit, 'a')),
                                           {"Content-Encoding: gzip"});
                  },
                  kLimit},
        // Small on the wire, 16 times the limit once decoded.
        LimitCase{"GzipBomb",
                  [] {
                    return testing::answer(200, gzipped(std::string(16 * kLimit, '\0')),
                                           {"Content-Encoding: gzip"});
                  },
                  0}),
    [](const auto& info) { return std::string(info.param.name); });

// The answer never ends: only a client that stops once the limit is passed
// sees it fail for its size rather than for its time limit.
class EndlessAnswer : public ::testing::TestWithParam<bool> {};

TEST_P(EndlessAnswer, ReadingStopsOnceTheLimitIsPassed) {
  const bool compressed = GetParam();
  Peer peer([compressed](const ReceivedRequest&, PeerConnection& connection) {
    if (compressed) {
      connection.write(
          "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 1000000000\r\n\r\n");
      // Decodes to 4194304 bytes, four times the limit, while the bytes on the wire stay far below
      // it.
      connection.write(gzipped(std::string(4 * kLimit, '\0'), false));
    } else {
      connection.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n");
      connection.write(std::string(2 * kLimit, 'a'));
    }
    // This side keeps the connection open, so the close checked at the end has to come from the
    // client.
    connection.waitForClose(20s);
  });
  Client client(limited());
  const Exchange exchange = testing::runSend(client, testing::get(peer.url("/whoami")));
  EXPECT_EQ(exchange.status, 0);
  EXPECT_THAT(exchange.error, HasSubstr("longer than 1048576 bytes"));
  EXPECT_TRUE(peer.waitForClosedByClient(1)) << "the client hung up";
}

INSTANTIATE_TEST_SUITE_P(Table, EndlessAnswer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Gzip" : "Plain"; });

TEST(BodyLimit, NoLimitByDefault) {
  const std::string body(8 * kLimit, 'a');
  Peer peer([&body](const ReceivedRequest&, PeerConnection& connection) {
    connection.write(testing::answer(200, body));
  });
  // Only the time limit is set, so maxBodyBytes keeps its initial value, and 8388608 bytes must
  // come through whole.
  ClientOptions defaults;
  defaults.totalTimeout = 10s;
  Client client(defaults);
  const Exchange exchange = testing::runSend(client, testing::get(peer.url("/query")));
  ASSERT_TRUE(exchange.ok()) << exchange.error;
  EXPECT_EQ(exchange.body.size(), body.size());
}

}  // namespace
}  // namespace vantrel::http
