#include "http/client/held_body.hpp"

#include <algorithm>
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
  part_.clear();
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kPartBytes));
  const bool whole = readPipeInto(*pipe_, part_, want);
  left_ -= part_.size();
  if (!whole) co_return std::unexpected("reading the answer: the held body ended early");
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
