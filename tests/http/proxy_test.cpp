/*
 * Checks which proxy ProxyRules picks for a URL. A table drives the main test: each row's proxy
 * setting and bypass list are parsed into fresh rules, the rules are asked about one URL, and the
 * result is compared with a proxy, an empty string for a direct connection, or a failure. Two
 * plain tests after the table cover what rows cannot express: URLs that do not parse, and the call
 * that takes scheme, host and port separately.
 */
#include "http/client/proxy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::http {
namespace {

struct ProxyCase {
  const char* name;
  const char* httpProxy;
  const char* noProxy;
  const char* url;
  const char* want;  // the proxy, "" for direct, or "error" for a failure
};

class ProxyRulesTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyRulesTest, ChoosesProxy) {
  const ProxyCase& c = GetParam();
  const auto rules = ProxyRules::parse(c.httpProxy, c.noProxy);
  const auto got = rules.proxyForUrl(c.url);
  if (std::string(c.want) == "error") {
    EXPECT_FALSE(got.has_value()) << "got proxy " << got.value_or("");
  } else {
    // This has to be a fatal check, because the next line dereferences the result, which is
    // undefined when it holds an error.
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

// Rows also use this as the expected value for settings written without a scheme or with spaces
// around them, so they check that the setting is normalised and not just handed back.
constexpr const char* kProxy = "http://proxy.test:3128";

const ProxyCase kCases[] = {
    {"NoProxyConfigured", "", "", "http://prom.test:9090/api/v1/query", ""},
    {"ProxyForHttp", kProxy, "", "http://prom.test:9090/api/v1/query", kProxy},
    {"NeverForHttps", kProxy, "", "https://prom.test/api/v1/query", ""},
    {"BareHostPortMeansHttp", "proxy.test:3128", "", "http://prom.test/", kProxy},
    {"BareAddressPortMeansHttp", "10.0.0.1:3128", "", "http://prom.test/", "http://10.0.0.1:3128"},
    {"SpacesAroundProxy", "  proxy.test:3128 ", "", "http://prom.test/", kProxy},
    {"SocksProxyKept", "socks5://10.0.0.1:1080", "", "http://prom.test/", "socks5://10.0.0.1:1080"},
    {"UnknownProxySchemeFails", "ftp://proxy.test:21", "", "http://prom.test/", "error"},
    {"UnparsableProxyFails", "http://[bad", "", "http://prom.test/", "error"},
    {"UnparsableProxyUnusedForLoopback", "http://[bad", "", "http://127.0.0.1/", ""},
    // Loopback and localhost always go direct.
    {"Localhost", kProxy, "", "http://localhost:9090/", ""},
    {"LocalhostUpperCase", kProxy, "", "http://LOCALHOST:9090/", ""},
    {"LoopbackV4", kProxy, "", "http://127.0.0.1:9090/", ""},
    {"LoopbackV4WholeRange", kProxy, "", "http://127.1.2.3:9090/", ""},
    {"LoopbackV6", kProxy, "", "http://[::1]:9090/", ""},
    {"LoopbackV4MappedV6", kProxy, "", "http://[::ffff:127.0.0.1]:9090/", ""},
    {"UnspecifiedAddressIsNotLoopback", kProxy, "", "http://0.0.0.0:9090/", kProxy},
    {"LocalhostSubdomainIsProxied", kProxy, "", "http://localhost.test/", kProxy},
    // NO_PROXY entries.
    {"StarBypassesAll", kProxy, "*", "http://prom.test/", ""},
    {"StarAmongOthers", kProxy, "a.test, *", "http://prom.test/", ""},
    {"DomainMatchesItself", kProxy, "prom.test", "http://prom.test/", ""},
    {"DomainMatchesSubdomain", kProxy, "prom.test", "http://a.prom.test/", ""},
    {"DomainIsNotAnySuffix", kProxy, "prom.test", "http://xprom.test/", kProxy},
    {"LeadingDotOnlySubdomains", kProxy, ".prom.test", "http://prom.test/", kProxy},
    {"LeadingDotMatchesSubdomain", kProxy, ".prom.test", "http://a.prom.test/", ""},
    {"StarDotOnlySubdomains", kProxy, "*.prom.test", "http://prom.test/", kProxy},
    {"StarDotMatchesSubdomain", kProxy, "*.prom.test", "http://a.b.prom.test/", ""},
    {"CaseInsensitive", kProxy, "PROM.Test", "http://a.prom.TEST/", ""},
    {"TrailingDotOfHost", kProxy, "prom.test", "http://prom.test./", ""},
    {"ListWithSpacesAndEmpties", kProxy, " a.test ,, prom.test ", "http://prom.test/", ""},
    {"OtherDomainProxied", kProxy, "a.test,b.test", "http://prom.test/", kProxy},
    {"DomainWithMatchingPort", kProxy, "prom.test:9090", "http://prom.test:9090/", ""},
    {"DomainWithOtherPort", kProxy, "prom.test:9090", "http://prom.test:9091/", kProxy},
    {"DomainPortAgainstDefault", kProxy, "prom.test:80", "http://prom.test/", ""},
    {"IpAddress", kProxy, "10.1.2.3", "http://10.1.2.3:9090/", ""},
    {"IpAddressOther", kProxy, "10.1.2.3", "http://10.1.2.4:9090/", kProxy},
    {"IpAddressWithPort", kProxy, "10.1.2.3:9090", "http://10.1.2.3:9090/", ""},
    {"IpAddressWithOtherPort", kProxy, "10.1.2.3:9090", "http://10.1.2.3:80/", kProxy},
    {"IpDoesNotMatchName", kProxy, "10.1.2.3", "http://prom.test/", kProxy},
    {"CidrV4Inside", kProxy, "10.0.0.0/8", "http://10.200.3.4/", ""},
    {"CidrV4Outside", kProxy, "10.0.0.0/8", "http://11.0.0.1/", kProxy},
    {"CidrV4Narrow", kProxy, "192.168.1.0/25", "http://192.168.1.200/", kProxy},
    {"CidrV4NarrowInside", kProxy, "192.168.1.0/25", "http://192.168.1.100/", ""},
    {"CidrV6Inside", kProxy, "fd00::/8", "http://[fd12::1]/", ""},
    {"CidrV6Outside", kProxy, "fd00::/8", "http://[fe80::1]/", kProxy},
    {"Ipv6Address", kProxy, "fd00::1", "http://[fd00::1]:9090/", ""},
    {"Ipv6AddressBracketsWithPort", kProxy, "[fd00::1]:9090", "http://[fd00::1]:9090/", ""},
    {"Ipv6AddressBracketsOtherPort", kProxy, "[fd00::1]:9090", "http://[fd00::1]:80/", kProxy},
    {"CidrDoesNotMatchName", kProxy, "10.0.0.0/8", "http://prom.test/", kProxy},
    {"BadCidrIgnored", kProxy, "10.0.0.0/99", "http://10.0.0.1/", kProxy},
};

// The name field becomes part of the test's name, so it must be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, ProxyRulesTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyRules, UnparsableUrlIsAnError) {
  const auto rules = ProxyRules::parse(kProxy, "");
  EXPECT_FALSE(rules.proxyForUrl("not a url").has_value());
  // 99999 is above the highest port, 65535, and must be refused, not cut down to 16 bits.
  EXPECT_FALSE(rules.proxyForUrl("http://prom.test:99999/").has_value());
}

TEST(ProxyRules, HostAndPortForm) {
  const auto rules = ProxyRules::parse(kProxy, "prom.test:9090");
  EXPECT_EQ(rules.proxyFor("http", "prom.test", 9090).value(), "");
  // Port 0 does not act as a wildcard: the entry names port 9090, so this request is still
  // proxied.
  EXPECT_EQ(rules.proxyFor("http", "prom.test", 0).value(), kProxy);
  EXPECT_EQ(rules.proxyFor("http", "[::1]", 0).value(), "");
  // Port 1 misses the bypass entry, so the proxy is expected only if the scheme is compared
  // without regard to case. Taken for another scheme, as https is in the table, it would go
  // direct.
  EXPECT_EQ(rules.proxyFor("HTTP", "prom.test", 1).value(), kProxy);
}

}  // namespace
}  // namespace vantrel::http
