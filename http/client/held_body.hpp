#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http/client/splice_bytes.hpp"
#include "http/wire/body_source.hpp"

namespace vantrel::http {

// The rest of an answer's body, already read whole into a pipe. The answer is
// complete before any of it is relayed, as a body held in memory is, yet its
// bytes go from socket to socket without being copied into this process.
// Nothing can fail on its side: only the sink can.
class HeldBody final : public BodySource {
 public:
  HeldBody(std::unique_ptr<SplicePipe> pipe, std::uint64_t size);
  ~HeldBody() override;
  HeldBody(const HeldBody&) = delete;
  HeldBody& operator=(const HeldBody&) = delete;

  std::optional<std::uint64_t> remaining() const override { return left_; }
  // Copies out of the pipe, for a sink that cannot take a splice.
  boost::asio::awaitable<std::expected<std::string_view, std::string>> next() override;
  boost::asio::awaitable<std::optional<Moved>> moveTo(boost::asio::ip::tcp::socket& sink,
                                                      bool chunkedToSink) override;

 private:
  std::unique_ptr<SplicePipe> pipe_;
  std::uint64_t left_;  // bytes still in the pipe
  std::string part_;    // the part handed out last
};

}  // namespace vantrel::http
