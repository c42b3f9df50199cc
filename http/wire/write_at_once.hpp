#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <cerrno>
#include <cstddef>

#include "http/wire/direct_syscall.hpp"

namespace vantrel::http {

// Writes to the socket what it takes now, without waiting. A request or a
// small answer fits the socket's send buffer; written this way it costs no
// asynchronous operation (no completion to post, no coroutine to suspend and
// resume). Returns how many bytes went; the caller writes the rest
// asynchronously. `ec` is set only for a failure, not for a full send buffer.
template <class ConstBufferSequence>
std::size_t writeAtOnce(boost::asio::ip::tcp::socket& socket, const ConstBufferSequence& buffers,
                        boost::system::error_code& ec) {
  // Later synchronous operations on the socket must not block the loop either.
  if (!socket.non_blocking()) {
    socket.non_blocking(true, ec);
    if (ec) return 0;
  }
  std::array<iovec, 8> parts;
  std::size_t count = 0;
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers); ++it) {
    const boost::asio::const_buffer part(*it);
    if (part.size() == 0) continue;
    if (count == parts.size()) {
      const std::size_t written = socket.write_some(buffers, ec);
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
      return written;
    }
    parts[count++] = iovec{const_cast<void*>(part.data()), part.size()};
  }
  if (count == 0) return 0;
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = count;
  constexpr int kFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
  for (;;) {
    const ssize_t n =
        count == 1 ? sendDirect(socket.native_handle(), parts[0].iov_base, parts[0].iov_len, kFlags)
                   : sendmsgDirect(socket.native_handle(), &message, kFlags);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec.assign(errno, boost::asio::error::get_system_category());
    }
    return 0;
  }
}

// Writes the buffers past their first `sent` bytes, which `writeAtOnce`
// wrote. A coroutine of its own, so it is only called when something is
// left: the usual whole write then costs no coroutine frame.
template <class ConstBufferSequence>
boost::asio::awaitable<boost::system::error_code> writeRest(boost::asio::ip::tcp::socket& socket,
                                                            const ConstBufferSequence& buffers,
                                                            std::size_t sent) {
  boost::beast::buffers_suffix<ConstBufferSequence> rest(buffers);
  rest.consume(sent);
  auto [restEc, written] = co_await boost::asio::async_write(
      socket, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)written;
  co_return restEc;
}

}  // namespace vantrel::http
