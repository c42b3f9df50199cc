// The proxy from the environment, end to end: this program sets HTTP_PROXY
// and NO_PROXY to stand-ins of its own before any client reads them (once
// per process). Only loopback is ever contacted: names under ".invalid" go
// to the stand-in proxy, which answers them itself, and 0.0.0.0 reaches
// this host's own listeners.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "http/client/client.hpp"
#include "http/client/client_settings.hpp"
#include "tests/http/client_peer.hpp"
#include "tests/http/client_run.hpp"

namespace vantrel::http {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Peer;
using testing::PeerConnection;
using testing::ReceivedRequest;

class ClientProxy : public ::testing::Test {
 protected:
  // Both suites share one set-up: the environment is read only once.
  static void SetUpTestSuite() {
    if (proxy_) return;
    proxy_ = std::make_unique<Peer>([](const ReceivedRequest& request, PeerConnection& c) {
      c.write(testing::answer(200, "proxy " + request.target()));
    });
    direct_ = std::make_unique<Peer>([](const ReceivedRequest& request, PeerConnection& c) {
      c.write(testing::answer(200, "direct " + request.target()));
    });
    exempt_ = std::make_unique<Peer>([](const ReceivedRequest& request, PeerConnection& c) {
      c.write(testing::answer(200, "exempt " + request.target()));
    });
    // The upper-case names win over the lower-case ones.
    ::setenv("HTTP_PROXY", ("127.0.0.1:" + std::to_string(proxy_->port())).c_str(), 1);
    ::setenv("http_proxy", "http://127.0.0.1:1", 1);
    ::setenv("NO_PROXY", ("0.0.0.0:" + std::to_string(exempt_->port())).c_str(), 1);
    ::setenv("no_proxy", "*", 1);
    upstream_ = std::make_unique<Client>(upstreamClientOptions());
    validation_ = std::make_unique<Client>(validationClientOptions());
  }

  static std::string at(const Peer& peer, const std::string& host, const std::string& path) {
    return "http://" + host + ":" + std::to_string(peer.port()) + path;
  }

  // Kept to the end of the program; the clients are destroyed first.
  static inline std::unique_ptr<Peer> proxy_;
  static inline std::unique_ptr<Peer> direct_;
  static inline std::unique_ptr<Peer> exempt_;
  static inline std::unique_ptr<Client> upstream_;
  static inline std::unique_ptr<Client> validation_;
};

TEST_F(ClientProxy, RemoteNamesGoThroughTheProxy) {
  const std::size_t before = proxy_->requests().size();
  const Exchange exchange = testing::runSend(
      *upstream_, testing::post("http://prometheus.invalid:9090/api/v1/query?query=up"));
  ASSERT_TRUE(exchange.ok()) << exchange.error;
  EXPECT_EQ(exchange.body, "proxy http://prometheus.invalid:9090/api/v1/query?query=up");
  const auto received = proxy_->requests();
  ASSERT_EQ(received.size(), before + 1);
  const ReceivedRequest& request = received.back();
  EXPECT_EQ(request.requestLine,
            "POST http://prometheus.invalid:9090/api/v1/query?query=up HTTP/1.1");
  EXPECT_EQ(request.header("Host"), "prometheus.invalid:9090");
  std::vector<std::string> names;
  for (const auto& header : request.headers) names.push_back(header.first);
  std::ranges::sort(names);
  EXPECT_THAT(names, ElementsAre("Accept-Encoding", "Content-Length", "Host", "User-Agent"));
}

struct RouteCase {
  const char* name;
  bool upstreamClient;  // else the validation client, which never uses a proxy
  const char* host;
  bool exemptPeer;    // the peer that NO_PROXY names by its port
  const char* reply;  // first word of the body: who answered
};

class ClientProxyRoute : public ClientProxy, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(ClientProxyRoute, ReachesTheRightPeer) {
  const RouteCase& c = GetParam();
  const Peer& target = c.exemptPeer ? *exempt_ : *direct_;
  const std::string url = at(target, c.host, "/api/v1/query?query=up");
  Client& client = c.upstreamClient ? *upstream_ : *validation_;
  const Exchange exchange = testing::runSend(client, testing::get(url));
  ASSERT_TRUE(exchange.ok()) << exchange.error;
  EXPECT_EQ(exchange.body.substr(0, exchange.body.find(' ')), c.reply) << exchange.body;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClientProxyRoute,
    ::testing::Values(RouteCase{"LoopbackAddressDirect", true, "127.0.0.1", false, "direct"},
                      RouteCase{"LocalhostDirect", true, "localhost", false, "direct"},
                      RouteCase{"UnspecifiedAddressProxied", true, "0.0.0.0", false, "proxy"},
                      RouteCase{"NoProxyHostAndPortDirect", true, "0.0.0.0", true, "exempt"},
                      RouteCase{"ValidationClientNeverProxied", false, "0.0.0.0", false, "direct"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel::http
