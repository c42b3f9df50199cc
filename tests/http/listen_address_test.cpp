/*
 * Checks resolveListenAddress row by row: every table entry gives a listen text and either the
 * endpoint, flag and display text it must resolve to, or the exact error message. An empty
 * `address` marks an error row and switches the meaning of `displayOrError`. The rows also fix
 * that a wildcard of either family resolves to `::`, while its display text stays as written.
 */
#include "http/server/listen_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::http {
namespace {

struct AddressCase {
  std::string name;
  std::string text;
  std::string address;  // empty: an error is expected
  // Compared in success rows only, like `allAddresses`; error rows fill both with 0 and false.
  unsigned short port;
  bool allAddresses;
  std::string displayOrError;
};

class ListenAddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(ListenAddressTest, Resolves) {
  const AddressCase& c = GetParam();
  const auto resolved = resolveListenAddress(c.text);
  if (c.address.empty()) {
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error(), c.displayOrError);
    return;
  }
  // Must stop the test on failure, because the lines below dereference `resolved`.
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(resolved->endpoint.address().to_string(), c.address);
  EXPECT_EQ(resolved->endpoint.port(), c.port);
  EXPECT_EQ(resolved->allAddresses, c.allAddresses);
  EXPECT_EQ(resolved->display, c.displayOrError);
}

// The last argument names each test after its row, so names must be unique and made of letters,
// digits or underscores. Edge cases: an empty text means port 80, but an empty port after a host
// means 0; 65536 is one past the largest 16-bit port.
INSTANTIATE_TEST_SUITE_P(
    Forms, ListenAddressTest,
    testing::Values(
        AddressCase{"EmptyIsPort80Everywhere", "", "::", 80, true, ":80"},
        AddressCase{"PortOnly", ":8080", "::", 8080, true, ":8080"},
        AddressCase{"ServiceName", ":http", "::", 80, true, ":80"},
        AddressCase{"EmptyPortIsAnyPort", "127.0.0.1:", "127.0.0.1", 0, false, "127.0.0.1:0"},
        AddressCase{"Ipv4", "127.0.0.1:3101", "127.0.0.1", 3101, false, "127.0.0.1:3101"},
        AddressCase{"Ipv6", "[::1]:3101", "::1", 3101, false, "[::1]:3101"},
        AddressCase{"Ipv4Wildcard", "0.0.0.0:3101", "::", 3101, true, "0.0.0.0:3101"},
        AddressCase{"Ipv6Wildcard", "[::]:3101", "::", 3101, true, "[::]:3101"},
        AddressCase{"HostName", "localhost:3101", "127.0.0.1", 3101, false, "127.0.0.1:3101"},
        AddressCase{"NoPort", "127.0.0.1", "", 0, false,
                    "listen tcp: address 127.0.0.1: missing port in address"},
        AddressCase{"BareIpv6", "::1:3101", "", 0, false,
                    "listen tcp: address ::1:3101: too many colons in address"},
        AddressCase{"BracketsWithoutPort", "[::1]", "", 0, false,
                    "listen tcp: address [::1]: missing port in address"},
        AddressCase{"UnclosedBracket", "[::1:3101", "", 0, false,
                    "listen tcp: address [::1:3101: missing ']' in address"},
        AddressCase{"StrayBracket", "a]:1", "", 0, false,
                    "listen tcp: address a]:1: unexpected ']' in address"},
        AddressCase{"PortTooLarge", ":65536", "", 0, false,
                    "listen tcp: address 65536: invalid port"},
        AddressCase{"UnknownService", ":no-such-service", "", 0, false,
                    "listen tcp: lookup tcp/no-such-service: unknown port"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::http
