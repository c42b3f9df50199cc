#include "http/client/held_body.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace vantrel::http {
namespace {

constexpr std::size_t kPartBytes = 64 << 10;

}  // namespace

HeldBody::HeldBody(std::unique_ptr<SplicePipe> pipe, std::uint64_t size)
    : pipe_(std::move(pipe)), left_(size) {}

HeldBody::~HeldBody() {
  // A pipe still holding bytes of this answer is closed, never kept.
  if (left_ == 0) keepSplicePipe(std::move(pipe_));
}

boost::asio::awaitable<std::expected<std::string_view, std::string>> HeldBody::next() {
  part_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left_, kPartBytes)));
  std::size_t got = 0;
  while (got < part_.size()) {
    // Every byte is in the pipe already, so a read never finds it empty.
    const ssize_t n = ::read(pipe_->readEnd(), part_.data() + got, part_.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) co_return std::unexpected("reading the answer: the held body ended early");
    got += static_cast<std::size_t>(n);
  }
  left_ -= got;
  co_return std::string_view(part_);
}

boost::asio::awaitable<std::optional<BodySource::Moved>> HeldBody::moveTo(
    boost::asio::ip::tcp::socket& sink, bool chunkedToSink) {
  (void)chunkedToSink;  // the length is announced: the body ends with its bytes
  const auto count = static_cast<std::size_t>(left_);
  const auto ec = co_await drainPipe(*pipe_, sink, count);
  if (ec)
    co_return Moved{.end = Moved::End::sinkFailed, .error = "writing the answer: " + ec.message()};
  left_ = 0;
  co_return Moved{};
}

}  // namespace vantrel::http
