#include "http/client/client.hpp"

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <exception>
#include <optional>

#include "http/client/curl_easy_pool.hpp"
#include "http/client/curl_global.hpp"
#include "http/client/curl_multi_thread.hpp"
#include "http/client/curl_transfer.hpp"
#include "http/client/exchange_guard.hpp"
#include "http/client/hop.hpp"
#include "http/client/proxy.hpp"
#include "text/ascii.hpp"

namespace vantrel::http {
namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

bool sameName(std::string_view a, std::string_view b) { return text::equalsIgnoreCaseAscii(a, b); }

// Shared by an exchange, the cancellation handlers and the multi thread: a
// cancellation that arrives while no transfer runs is kept for the next.
struct CancelState {
  explicit CancelState(CurlMultiThread& thread) : thread(thread) {}

  // The flag is set before the id is read, while asyncPerform stores the id before it reads the
  // flag. Whichever runs first, at least one of them sees the other's write and cancels the
  // transfer. An id of zero stands for no transfer.
  void cancel() {
    canceled = true;
    if (const auto id = transfer.load()) thread.cancel(id);
  }

  CurlMultiThread& thread;
  std::atomic<bool> canceled{false};
  std::atomic<std::uint64_t> transfer{0};
};

// Runs one transfer on the multi thread and resumes the awaiting coroutine
// on its own executor. A cancellation through the operation's own slot (the
// awaiting coroutine's, e.g. from `||`) counts like one through the
// exchange's slot.
template <typename Token>
auto asyncPerform(std::shared_ptr<CancelState> state, CURL* easy, Token&& token) {
  return asio::async_initiate<Token, void(CURLcode)>(
      [](auto handler, std::shared_ptr<CancelState> state, CURL* easy) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([state](asio::cancellation_type) { state->cancel(); });
        }
        // The executor has no operation of its own pending while libcurl works, so tracked work
        // keeps its context from running out before the result is posted.
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        const auto id = state->thread.start(
            easy,
            [handler = std::move(handler), work = std::move(work), slot](CURLcode result) mutable {
              asio::post(work, [handler = std::move(handler), slot, result]() mutable {
                // The slot is emptied before the coroutine goes on, or this transfer's handler
                // would still sit in it afterwards.
                if (slot.is_connected()) slot.clear();
                std::move(handler)(result);
              });
            });
        state->transfer = id;
        // A cancel that came before the id was known would have missed it.
        if (state->canceled) state->thread.cancel(id);
      },
      token, std::move(state), easy);
}

}  // namespace

class Client::Impl {
 public:
  explicit Impl(ClientOptions options)
      : options_(options),
        proxyRules_(options.proxyFromEnvironment ? &ProxyRules::fromEnvironment() : nullptr),
        easyPool_(std::make_shared<CurlEasyPool>(kIdleEasyHandles)),
        thread_(options.maxIdleConnections) {}

  asio::awaitable<Exchange> send(OutgoingRequest request, asio::cancellation_slot cancellation);

 private:
  asio::awaitable<Exchange> exchange(const OutgoingRequest& request,
                                     asio::cancellation_slot cancellation);
  std::expected<HopSettings, std::string> hopSettings(const OutgoingRequest& request,
                                                      std::string_view method, const Target& target,
                                                      bool sameOrigin,
                                                      Clock::time_point deadline) const;

  static constexpr std::size_t kIdleEasyHandles = 256;

  const ClientOptions options_;
  const ProxyRules* proxyRules_;  // null: never a proxy
  // Shared with the transfers, which may end after the client when it is
  // destroyed with exchanges under way.
  std::shared_ptr<CurlEasyPool> easyPool_;
  // Declared last and so destroyed first, while the options and the handle pool still exist.
  CurlMultiThread thread_;
};

std::expected<HopSettings, std::string> Client::Impl::hopSettings(
    const OutgoingRequest& request, std::string_view method, const Target& target, bool sameOrigin,
    Clock::time_point deadline) const {
  HopSettings hop;
  hop.method = method;
  hop.url = std::string(target.url.buffer());
  // A redirect that made a GET of the POST leaves its body behind.
  if (method == "POST") hop.formBody = request.formBody;
  for (const auto& header : request.headers) {
    const bool bound =
        std::ranges::any_of(request.originBoundHeaders,
                            [&](const std::string& name) { return sameName(name, header.first); });
    if (sameOrigin || !bound) hop.headers.push_back(header);
  }
  if (proxyRules_ != nullptr) {
    auto proxy =
        proxyRules_->proxyFor(target.origin.scheme, target.origin.host, target.origin.port);
    if (!proxy) return std::unexpected(std::move(proxy.error()));
    hop.proxy = std::move(*proxy);
  }
  if (options_.totalTimeout.count() > 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return std::unexpected("timeout of " + std::to_string(options_.totalTimeout.count()) +
                             " ms exceeded while following redirects");
    }
    hop.timeout = left;
  }
  // libcurl's connection limit covers the TLS handshake too; the two limits
  // add up to what a separate handshake limit would allow.
  if (options_.connectTimeout.count() > 0) {
    hop.connectTimeout = options_.connectTimeout;
    if (target.origin.scheme == "https") hop.connectTimeout += options_.tlsHandshakeTimeout;
  }
  hop.tcpKeepAlive = options_.tcpKeepAlive;
  hop.maxBodyBytes = options_.maxBodyBytes;
  hop.share = thread_.share();
  return hop;
}

asio::awaitable<Exchange> Client::Impl::send(OutgoingRequest request,
                                             asio::cancellation_slot cancellation) {
  // The inner coroutine holds the request by reference. It stays valid because this frame owns the
  // request and waits for the exchange to end.
  co_return co_await guardedExchange(request.method, request.url, exchange(request, cancellation));
}

asio::awaitable<Exchange> Client::Impl::exchange(const OutgoingRequest& request,
                                                 asio::cancellation_slot cancellation) {
  auto state = std::make_shared<CancelState>(thread_);
  if (cancellation.is_connected()) {
    cancellation.assign([state](asio::cancellation_type) { state->cancel(); });
  }
  const SlotGuard slotGuard(cancellation);
  // With a total timeout of zero this is simply the present moment, and hopSettings does not look
  // at it.
  const auto deadline = Clock::now() + options_.totalTimeout;

  const RedirectRules redirectRules{options_.maxRedirects, options_.postBecomesGetOnRedirect};
  std::string method = request.method;
  auto target = parseTarget(request.url);
  if (!target) co_return failure(method, request.url, target.error());
  const Origin firstOrigin = target->origin;

  // Counting starts at the redirects the caller has already followed, so with 2 behind it the
  // first redirect met here is passed on as number 2, not 0. The loop has no condition of its own
  // and ends only by a return.
  for (int redirects = request.redirectsFollowed;; ++redirects) {
    const std::string url(target->url.buffer());
    if (state->canceled) co_return failure(method, url, "context canceled");
    auto hop = hopSettings(request, method, *target, target->origin == firstOrigin, deadline);
    if (!hop) co_return failure(method, url, hop.error());
    CurlTransfer transfer(easyPool_);
    if (auto configured = transfer.configure(*hop); !configured) {
      co_return failure(method, url, configured.error());
    }

    const CURLcode result = co_await asyncPerform(state, transfer.easy(), asio::use_awaitable);
    // A cancellation from here until the next start should set only the flag, not name a transfer
    // that has ended.
    state->transfer = 0;

    // Asked before the result code, so that the error names the limit whatever code the transfer
    // ended with.
    if (transfer.bodyOverLimit()) {
      co_return failure(
          method, url,
          "answer body longer than " + std::to_string(options_.maxBodyBytes) + " bytes");
    }
    // Whoever answers for another origin may say anything: with the option
    // set, its answer, or the part of one, is not passed on as an answer.
    const bool foreign = options_.firstOriginAnswersOnly && target->origin != firstOrigin;
    const auto refused = [&] {
      return failure(method, url,
                     "answer not from " + originText(firstOrigin) + ", the origin asked");
    };
    const long status = transfer.status();
    if (result != CURLE_OK) {
      // A status of zero counts as no answer at all, so there is nothing foreign to withhold and
      // the transfer's own failure is reported.
      if (foreign && status != 0) co_return refused();
      std::string cause;
      // The multi thread uses one code for both causes; the exchange's own flag tells a
      // cancellation from a shutdown.
      if (result == CurlMultiThread::kCanceled) {
        cause = state->canceled ? "context canceled" : "the client was shut down";
      } else {
        cause = transfer.failureText(result);
      }
      Exchange exchange = failure(method, url, cause);
      exchange.status = status;
      exchange.body = transfer.takeBody();
      co_return exchange;
    }

    std::optional<std::string> location;
    // A negative limit turns following off, and the redirect is then returned as the answer, as is
    // one with a missing or empty location. A foreign origin may still redirect further: it is
    // refused only when its answer would be the final one.
    if (isRedirect(status) && options_.maxRedirects >= 0) location = transfer.location();
    if (!location || location->empty()) {
      if (foreign) co_return refused();
      Exchange exchange;
      exchange.status = status;
      exchange.body = transfer.takeBody();
      if (!request.answerHeader.empty()) {
        exchange.answerHeader = transfer.headerValues(request.answerHeader);
      }
      co_return exchange;
    }
    auto redirect = followRedirect(method, *target, status, *location, redirects, redirectRules);
    if (!redirect) co_return std::move(redirect.error());
    method = std::move(redirect->method);
    target = std::move(redirect->target);
  }
}

// The comma operator has libcurl initialized before Impl, whose members use it, is built.
Client::Client(ClientOptions options) : impl_((initCurl(), std::make_unique<Impl>(options))) {}

Client::~Client() = default;

boost::asio::awaitable<Exchange> Client::send(OutgoingRequest request,
                                              boost::asio::cancellation_slot cancellation) {
  return impl_->send(std::move(request), cancellation);
}

}  // namespace vantrel::http
