#include "http/wire/write_at_once.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <string>
#include <vector>

namespace vantrel::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A connected pair on loopback: `ours` is written through writeAtOnce.
struct Pair {
  Pair() : ours(context), theirs(context) {
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ours.connect(acceptor.local_endpoint());
    acceptor.accept(theirs);
  }

  std::string receive(std::size_t size) {
    std::string into(size, '\0');
    asio::read(theirs, asio::buffer(into));
    return into;
  }

  asio::io_context context;
  tcp::socket ours;
  tcp::socket theirs;
};

TEST(WriteAtOnce, SendsTheBuffersInOrderWhateverTheirNumber) {
  struct Case {
    const char* name;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {"one buffer", {"GET / HTTP/1.1\r\n\r\n"}},
      {"head and body", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "{}"}},
      {"empty ones between", {"", "a", "", "b", ""}},
      {"more than the direct call takes", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    std::vector<asio::const_buffer> buffers;
    std::string whole;
    for (const auto& part : c.parts) {
      buffers.push_back(asio::buffer(part));
      whole += part;
    }
    boost::system::error_code ec;
    EXPECT_EQ(writeAtOnce(pair.ours, buffers, ec), whole.size());
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(pair.receive(whole.size()), whole);
  }
}

TEST(WriteAtOnce, NothingToWriteSendsNothing) {
  Pair pair;
  boost::system::error_code ec;
  const std::array<asio::const_buffer, 2> empty{};
  EXPECT_EQ(writeAtOnce(pair.ours, empty, ec), 0u);
  EXPECT_FALSE(ec);
}

// A full send buffer is not a failure: the caller writes the rest
// asynchronously. A connection the peer reset, or a closed socket, is one.
TEST(WriteAtOnce, TellsAFullSendBufferFromAFailure) {
  {
    Pair pair;
    const std::string block(1 << 20, 'x');
    boost::system::error_code ec;
    std::size_t sent = 0;
    std::size_t last = 1;
    for (int i = 0; i < 1000 && last != 0; ++i) {
      last = writeAtOnce(pair.ours, asio::buffer(block), ec);
      sent += last;
      ASSERT_FALSE(ec) << ec.message();
    }
    EXPECT_EQ(last, 0u) << "the peer never reads, so the send buffer fills";
    EXPECT_GT(sent, 0u);
  }
  {
    Pair pair;
    pair.theirs.set_option(asio::socket_base::linger(true, 0));
    pair.theirs.close();  // a reset
    boost::system::error_code ec;
    for (int i = 0; i < 100 && !ec; ++i) writeAtOnce(pair.ours, asio::buffer("x", 1), ec);
    EXPECT_TRUE(ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
        << ec.message();
  }
  {
    Pair pair;
    pair.ours.close();
    boost::system::error_code ec;
    EXPECT_EQ(writeAtOnce(pair.ours, asio::buffer("x", 1), ec), 0u);
    EXPECT_TRUE(ec);
  }
}

}  // namespace
}  // namespace vantrel::http
