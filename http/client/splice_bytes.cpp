#include "http/client/splice_bytes.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <vector>

#include "http/wire/draining_read.hpp"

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

// Empty pipes a thread keeps for its next answers: as many as answers it
// holds in pipes at once, up to this.
constexpr std::size_t kKeptPipesPerThread = 16;

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

error_code lastError() { return error_code(errno, boost::system::system_category()); }

std::vector<std::unique_ptr<SplicePipe>>& keptPipes() {
  thread_local std::vector<std::unique_ptr<SplicePipe>> kept;
  return kept;
}

// Whether bytes wait to be read on the socket.
bool bytesWaiting(tcp::socket& socket) {
  int waiting = 0;
  return ::ioctl(socket.native_handle(), FIONREAD, &waiting) == 0 && waiting > 0;
}

}  // namespace

SplicePipe::SplicePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_ = ends[0];
  write_ = ends[1];
  int bytes = ::fcntl(write_, F_SETPIPE_SZ, kPipeBytes);
  if (bytes < 0) bytes = ::fcntl(write_, F_GETPIPE_SZ);
  capacity_ = bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}

SplicePipe::~SplicePipe() {
  if (read_ >= 0) ::close(read_);
  if (write_ >= 0) ::close(write_);
}

std::unique_ptr<SplicePipe> takeSplicePipe() {
  auto& kept = keptPipes();
  if (kept.empty()) return std::make_unique<SplicePipe>();
  auto pipe = std::move(kept.back());
  kept.pop_back();
  return pipe;
}

void keepSplicePipe(std::unique_ptr<SplicePipe> pipe) {
  auto& kept = keptPipes();
  if (pipe != nullptr && pipe->open() && kept.size() < kKeptPipesPerThread) {
    kept.push_back(std::move(pipe));
  }
}

asio::awaitable<FillOutcome> fillPipe(SplicePipe& pipe, tcp::socket& from, std::uint64_t count) {
  // Read past the reactor: what it knew of the socket being drained no
  // longer holds.
  forgetDrained(from);
  FillOutcome outcome;
  if (!from.non_blocking()) from.non_blocking(true, outcome.error);
  bool triedAgain = false;
  while (!outcome.error && outcome.filled < count) {
    // The descriptor is looked up each time: a canceled exchange closes it.
    const ssize_t n = ::splice(from.native_handle(), nullptr, pipe.writeEnd(), nullptr,
                               static_cast<std::size_t>(count - outcome.filled),
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      outcome.filled += static_cast<std::uint64_t>(n);
      triedAgain = false;
    } else if (n == 0) {
      outcome.error = boost::beast::http::error::partial_message;
    } else if (!wouldBlock(errno)) {
      outcome.error = lastError();
    } else if (bytesWaiting(from)) {
      // Bytes wait, yet none went: the pipe has no slot left (or they came
      // just now, so one more try tells).
      if (triedAgain) {
        outcome.pipeFull = true;
        break;
      }
      triedAgain = true;
    } else {
      // The wait is never tried at once, so it waits for the next edge.
      auto [waitEc] = co_await from.async_wait(tcp::socket::wait_read, kAwait);
      outcome.error = waitEc;
      if (!waitEc && !from.is_open()) outcome.error = asio::error::operation_aborted;
    }
  }
  co_return outcome;
}

bool readPipeInto(SplicePipe& pipe, std::string& out, std::size_t count) {
  const std::size_t start = out.size();
  out.resize(start + count);
  for (std::size_t got = 0; got < count;) {
    // The bytes are in the pipe already, so a read never finds it empty.
    const ssize_t n = ::read(pipe.readEnd(), out.data() + start + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.resize(start + got);
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

asio::awaitable<error_code> drainPipe(SplicePipe& pipe, tcp::socket& to, std::size_t count) {
  error_code ec;
  if (!to.non_blocking()) to.non_blocking(true, ec);
  while (!ec && count > 0) {
    const ssize_t n = ::splice(pipe.readEnd(), nullptr, to.native_handle(), nullptr, count,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      count -= static_cast<std::size_t>(n);
    } else if (n == 0) {
      ec = asio::error::broken_pipe;
    } else if (!wouldBlock(errno)) {
      ec = lastError();
    } else {
      auto [waitEc] = co_await to.async_wait(tcp::socket::wait_write, kAwait);
      ec = waitEc;
    }
  }
  co_return ec;
}

asio::awaitable<SpliceOutcome> spliceBytes(SplicePipe& pipe, tcp::socket& from, tcp::socket& to,
                                           std::uint64_t count) {
  forgetDrained(from);  // read past the reactor, as above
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
    if (inPipe > 0) {
      if (const error_code drained = co_await drainPipe(pipe, to, inPipe)) {
        co_return sinkFailed(drained);
      }
      inPipe = 0;
    }
  }
  co_return SpliceOutcome{};
}

}  // namespace vantrel::http
