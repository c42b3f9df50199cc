#include "cmd/vantrel/lifecycle/operator_routes.hpp"

#include <memory>
#include <utility>

namespace vantrel {
namespace {

namespace bhttp = boost::beast::http;

http::Response plainText(unsigned version, bhttp::status status, std::string body,
                         std::string_view contentType = "text/plain; charset=utf-8") {
  http::Response response{status, version};
  response.set(bhttp::field::content_type, contentType);
  // Probes and scrapers must never see a stale answer from a cache between.
  response.set(bhttp::field::cache_control, "no-store");
  response.body() = std::move(body);
  return response;
}

}  // namespace

http::Router buildOperatorRouter(OperatorEndpoints endpoints) {
  const auto shared = std::make_shared<const OperatorEndpoints>(std::move(endpoints));
  http::Router router;
  for (const char* method : {"GET", "HEAD"}) {
    router.handle(method, "/metrics",
                  [shared](http::Request& request) -> boost::asio::awaitable<http::Answer> {
                    co_return plainText(request.message().version(), bhttp::status::ok,
                                        shared->metricsText(),
                                        "text/plain; version=0.0.4; charset=utf-8");
                  });
    router.handle(method, "/-/healthy",
                  [](http::Request& request) -> boost::asio::awaitable<http::Answer> {
                    co_return plainText(request.message().version(), bhttp::status::ok,
                                        "Vantrel is healthy.\n");
                  });
    router.handle(method, "/-/ready",
                  [shared](http::Request& request) -> boost::asio::awaitable<http::Answer> {
                    const bool ready = shared->ready();
                    co_return plainText(
                        request.message().version(),
                        ready ? bhttp::status::ok : bhttp::status::service_unavailable,
                        ready ? "Vantrel is ready.\n" : "Vantrel is not ready.\n");
                  });
  }
  return router;
}

}  // namespace vantrel
