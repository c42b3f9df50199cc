#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <cstddef>

namespace vantrel::http {

// Writes to the socket what it takes now, without waiting. A request or a
// small answer fits the socket's send buffer; written this way it costs no
// asynchronous operation (no completion to post, no coroutine to suspend and
// resume). Returns how many bytes went; the caller writes the rest
// asynchronously. `ec` is set only for a failure, not for a full send buffer.
template <class ConstBufferSequence>
std::size_t writeAtOnce(boost::asio::ip::tcp::socket& socket, const ConstBufferSequence& buffers,
                        boost::system::error_code& ec) {
  // A socket that blocks would stall the event loop here.
  if (!socket.non_blocking()) {
    socket.non_blocking(true, ec);
    if (ec) return 0;
  }
  const std::size_t written = socket.write_some(buffers, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
  return written;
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
