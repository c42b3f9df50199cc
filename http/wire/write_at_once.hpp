#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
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

}  // namespace vantrel::http
