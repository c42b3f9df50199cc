#include "cmd/vantrel/front/config_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vantrel {
namespace {

struct Case {
  std::function<void(Config&)> change;
  std::string problem;  // empty: accepted
};

TEST(ConfigCheck, RefusesWhatCannotWorkNamingTheFlag) {
  const std::vector<Case> cases = {
      {[](Config&) {}, ""},
      {[](Config& c) { c.ListenAddress = ""; }, ""},  // port 80 on all addresses
      {[](Config& c) { c.ListenAddress = ":0"; }, ""},
      {[](Config& c) { c.ListenAddress = "[::1]:3101"; }, ""},
      {[](Config& c) { c.ListenAddress = "127.0.0.1:99999"; },
       R"(--listen-address="127.0.0.1:99999": the port "99999" is not in 1-65535)"},
      {[](Config& c) { c.ListenAddress = "http://0.0.0.0:3101"; },
       R"(--listen-address="http://0.0.0.0:3101" has a scheme; give host:port without one)"},
      {[](Config& c) { c.PrometheusAddress = "http://127.0.0.1:9090"; },
       R"(--prometheus-address="http://127.0.0.1:9090" has a scheme; give host:port without one)"},
      {[](Config& c) { c.PrometheusAddress = ""; },
       "--prometheus-address is empty; give host:port"},
      {[](Config& c) { c.PrometheusAddress = ":9090"; },
       R"(--prometheus-address=":9090" has no host)"},
      {[](Config& c) { c.PrometheusAddress = "127.0.0.1:0"; },
       R"(--prometheus-address="127.0.0.1:0": the port "0" is not in 1-65535)"},
      {[](Config& c) { c.PrometheusAddress = "prom:9090/prefix"; }, ""},
      {[](Config& c) { c.PrometheusAddress = "prom"; }, ""},
      {[](Config& c) { c.PrometheusAddress = "::1:9090"; },
       R"(--prometheus-address="::1:9090": an IPv6 address goes in brackets, as [::1]:port)"},
      {[](Config& c) { c.KeystoneAddress = "keystone:5000/v3"; },
       R"(--keystone-address="keystone:5000/v3" has a path; give host:port)"},
      {[](Config& c) { c.KeystoneAddress = "keystone:"; },
       R"(--keystone-address="keystone:": the port "" is not in 1-65535)"},
      {[](Config& c) { c.KeystoneAuthUrl = "v3/auth/tokens"; },
       R"(--keystone-auth-url="v3/auth/tokens" must be a path beginning with "/")"},
      {[](Config& c) { c.BackendAuthUrl = ""; }, ""},  // no session back-end
      {[](Config& c) { c.BackendAuthUrl = "http://[::1]:8888/whoami"; }, ""},
      {[](Config& c) { c.BackendAuthUrl = "not a url"; },
       R"(--backend-auth-url="not a url" is not an absolute URL such as https://host/path; leave it empty for no session back-end)"},
      {[](Config& c) { c.BackendAuthUrl = "ftp://host/whoami"; },
       R"(--backend-auth-url="ftp://host/whoami": the scheme must be http or https)"},
      {[](Config& c) { c.BackendAuthUrl = "https:///whoami"; },
       R"(--backend-auth-url="https:///whoami" has no host)"},
      {[](Config& c) { c.BackendAuthUrl = "https://h:70000/whoami"; },
       R"(--backend-auth-url="https://h:70000/whoami": the port "70000" is not in 1-65535)"},
  };
  for (const Case& c : cases) {
    Config config = DefaultConfig;
    c.change(config);
    const auto problem = checkConfig(config);
    EXPECT_EQ(problem.value_or(""), c.problem);
  }
}

}  // namespace
}  // namespace vantrel
