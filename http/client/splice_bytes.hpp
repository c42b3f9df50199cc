#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vantrel::http {

// A pipe to move bytes from socket to socket inside the kernel.
class SplicePipe {
 public:
  SplicePipe();
  ~SplicePipe();
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;

  // False when the process is out of descriptors or pipes.
  bool open() const { return read_ >= 0; }
  int readEnd() const { return read_; }
  int writeEnd() const { return write_; }
  // What the pipe holds at most, in bytes; it holds less when the bytes come
  // in many small pieces (each takes a slot of a page).
  std::size_t capacity() const { return capacity_; }

 private:
  int read_ = -1;
  int write_ = -1;
  std::size_t capacity_ = 0;
};

// How a move ended; `error` is set unless it ended well.
struct SpliceOutcome {
  boost::system::error_code error;
  bool sinkFailed = false;  // the error is the receiving socket's, not the sending one's
};

// Moves exactly `count` bytes from one socket to another through `pipe`, so
// that they are never copied into this process: for the long rest of an
// answer whose length is known. An end of stream before `count` bytes is a
// partial message. The sockets are read and written without blocking; a
// socket closed meanwhile (the exchange canceled) fails the move. Writing to
// a socket whose peer has gone raises SIGPIPE, which the program ignores.
boost::asio::awaitable<SpliceOutcome> spliceBytes(SplicePipe& pipe,
                                                  boost::asio::ip::tcp::socket& from,
                                                  boost::asio::ip::tcp::socket& to,
                                                  std::uint64_t count);

// An open pipe for this thread, empty: one kept from before when there is
// one, so that a pipe costs no system calls per answer.
std::unique_ptr<SplicePipe> takeSplicePipe();
// Keeps an empty pipe for the thread's next answer, within a bound; a pipe
// that may hold bytes must be closed instead.
void keepSplicePipe(std::unique_ptr<SplicePipe> pipe);

// How filling a pipe ended.
struct FillOutcome {
  boost::system::error_code error;
  bool pipeFull = false;     // no error: the pipe took `filled` bytes and no more
  std::uint64_t filled = 0;  // bytes now in the pipe
};

// Moves exactly `count` bytes from `from` into `pipe` (never one past them),
// waiting for them as they arrive. An end of stream before `count` bytes is
// a partial message; a socket closed meanwhile fails the fill.
boost::asio::awaitable<FillOutcome> fillPipe(SplicePipe& pipe, boost::asio::ip::tcp::socket& from,
                                             std::uint64_t count);

// Appends `count` bytes that are in `pipe` to `out`; false when fewer were there.
bool readPipeInto(SplicePipe& pipe, std::string& out, std::size_t count);

// Moves `count` bytes that are in `pipe` to `to`. The error is the socket's.
boost::asio::awaitable<boost::system::error_code> drainPipe(SplicePipe& pipe,
                                                            boost::asio::ip::tcp::socket& to,
                                                            std::size_t count);

}  // namespace vantrel::http
