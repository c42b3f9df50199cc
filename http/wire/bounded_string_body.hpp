#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::http {

// A body held in a std::string, like Beast's string_body, that trusts an
// announced Content-Length only up to a small bound when it reserves memory.
// Beast's own body reserves the whole announced length up front, so a peer
// that announces a petabyte makes it throw `bad_alloc` (or take memory it
// never sends) before a single body byte arrived. Past the bound the string
// grows as bytes really come.
struct BoundedStringBody {
  using value_type = std::string;

  // Memory reserved at most on the word of the Content-Length.
  static constexpr std::uint64_t kMaxReserve = 1 << 20;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  // Appends `data` unless the string cannot grow that far.
  static bool append(value_type& body, std::string_view data) {
    if (data.size() > body.max_size() - body.size()) return false;
    body.append(data.data(), data.size());
    return true;
  }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      if (length) body_.reserve(static_cast<std::size_t>(std::min(*length, kMaxReserve)));
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      const std::size_t n = boost::asio::buffer_size(buffers);
      if (n > body_.max_size() - body_.size()) {
        ec = boost::beast::http::error::buffer_overflow;
        return 0;
      }
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      ec = {};
      return n;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };

  using writer = boost::beast::http::string_body::writer;
};

}  // namespace vantrel::http
