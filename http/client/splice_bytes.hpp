#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>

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

 private:
  int read_ = -1;
  int write_ = -1;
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

}  // namespace vantrel::http
