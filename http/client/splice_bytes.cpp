#include "http/client/splice_bytes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>

namespace vantrel::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A pipe of this size moves a large answer in a few system calls per
// megabyte; past the user's pipe allowance the kernel's default size
// (64 KiB) serves as well, only with more calls.
constexpr int kPipeBytes = 1 << 20;

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

error_code lastError() { return error_code(errno, boost::system::system_category()); }

}  // namespace

SplicePipe::SplicePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_ = ends[0];
  write_ = ends[1];
  (void)::fcntl(write_, F_SETPIPE_SZ, kPipeBytes);
}

SplicePipe::~SplicePipe() {
  if (read_ >= 0) ::close(read_);
  if (write_ >= 0) ::close(write_);
}

asio::awaitable<SpliceOutcome> spliceBytes(SplicePipe& pipe, tcp::socket& from, tcp::socket& to,
                                           std::uint64_t count) {
  const auto sourceFailed = [](error_code ec) { return SpliceOutcome{.error = ec}; };
  const auto sinkFailed = [](error_code ec) {
    return SpliceOutcome{.error = ec, .sinkFailed = true};
  };
  // splice honours each socket's own blocking mode.
  error_code ec;
  if (!from.non_blocking()) from.non_blocking(true, ec);
  if (ec) co_return sourceFailed(ec);
  if (!to.non_blocking()) to.non_blocking(true, ec);
  if (ec) co_return sinkFailed(ec);

  std::uint64_t toRead = count;  // not yet taken from `from`
  std::size_t inPipe = 0;        // taken, not yet given to `to`
  while (toRead > 0 || inPipe > 0) {
    if (toRead > 0) {
      // The descriptor is looked up each time: a canceled exchange closes it.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(toRead, kPipeBytes));
      const ssize_t n = ::splice(from.native_handle(), nullptr, pipe.writeEnd(), nullptr, want,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        toRead -= static_cast<std::uint64_t>(n);
        inPipe += static_cast<std::size_t>(n);
      } else if (n == 0) {
        co_return sourceFailed(boost::beast::http::error::partial_message);
      } else if (!wouldBlock(errno)) {
        co_return sourceFailed(lastError());
      } else if (inPipe == 0) {
        // Nothing to read yet (with the pipe empty, the socket is what would
        // block). The wait is never tried at once, so it waits for the next edge.
        auto [waitEc] = co_await from.async_wait(tcp::socket::wait_read, kAwait);
        if (waitEc) co_return sourceFailed(waitEc);
        if (!from.is_open()) co_return sourceFailed(asio::error::operation_aborted);
        continue;
      }
    }
    while (inPipe > 0) {
      const ssize_t n = ::splice(pipe.readEnd(), nullptr, to.native_handle(), nullptr, inPipe,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        inPipe -= static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) co_return sinkFailed(asio::error::broken_pipe);
      if (!wouldBlock(errno)) co_return sinkFailed(lastError());
      auto [waitEc] = co_await to.async_wait(tcp::socket::wait_write, kAwait);
      if (waitEc) co_return sinkFailed(waitEc);
    }
  }
  co_return SpliceOutcome{};
}

}  // namespace vantrel::http
