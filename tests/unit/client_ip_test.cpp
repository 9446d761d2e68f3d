// The client address recorded by audit rows, tracked sessions and rate limits: only a trusted proxy's
// forwarding header is believed, and only up to the first hop that is not one of ours.
#include <gtest/gtest.h>

#include "app/options.hpp"
#include "app/utils/client_ip.hpp"
#include "config/config.hpp"
#include "framework/http/request.hpp"
#include "framework/http/web_app.hpp"
#include "framework/net/ip_network.hpp"
#include "tests/support/test_env.hpp"

namespace {

using namespace qn;

// One row of the walk: cidrs is the configured list of trusted networks, peer the connected
// address, forwarded the raw header text and expected the address that should be recorded.
struct WalkCase {
  const char* name;
  const char* cidrs;
  const char* peer;
  const char* forwarded;
  const char* expected;
};

class ClientAddressWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(ClientAddressWalk, Answers) {
  const auto& c = GetParam();
  EXPECT_EQ(net::TrustedProxies(c.cidrs).client_address(c.peer, c.forwarded), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientAddressWalk,
    testing::Values(
        WalkCase{"NoProxyTrusted", "", "192.0.2.1", "203.0.113.9", "192.0.2.1"},
        WalkCase{"UntrustedPeerHeaderIgnored", "10.0.0.0/8", "192.0.2.1", "203.0.113.9", "192.0.2.1"},
        WalkCase{"NearestUntrustedHop", "10.0.0.0/8", "10.0.0.5", "198.51.100.7, 10.0.0.9", "198.51.100.7"},
        WalkCase{"SpoofedLeftEntryNotBelieved", "10.0.0.0/8", "10.0.0.5", "1.2.3.4, 198.51.100.7", "198.51.100.7"},
        WalkCase{"WordEndsTheWalk", "10.0.0.0/8", "10.0.0.5", "198.51.100.7, unknown", "10.0.0.5"},
        WalkCase{"OnlyTrustedHops", "10.0.0.0/8", "10.0.0.5", "10.1.1.1", "10.0.0.5"},
        WalkCase{"HeaderAbsent", "10.0.0.0/8", "10.0.0.5", "", "10.0.0.5"},
        WalkCase{"EmptyEntriesSkipped", " 10.0.0.0/8 , ,", "10.0.0.5", ",198.51.100.7,, ", "198.51.100.7"},
        WalkCase{"NoPeer", "", "", "203.0.113.9", "0.0.0.0"},
        WalkCase{"MappedPeerMatchesIpv4Network", "10.0.0.0/8", "::ffff:10.0.0.5", "198.51.100.7", "198.51.100.7"},
        WalkCase{"Ipv6Proxy", "2001:db8::/32", "2001:db8::1", "2001:db9::9, 2001:db8:ffff::2", "2001:db9::9"},
        WalkCase{"Ipv6OutsideNetwork", "2001:db8::/32", "2001:db9::1", "198.51.100.7", "2001:db9::1"},
        WalkCase{"OddPrefixBoundary", "192.168.0.0/23", "192.168.1.200", "192.168.2.1", "192.168.2.1"},
        WalkCase{"AddressWithPortIsNoAddress", "10.0.0.0/8", "10.0.0.5", "198.51.100.7:443", "10.0.0.5"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrustedProxies, RefusesWhatIsNotANetwork) {
  for (const char* bad : {"10.0.0.1/8", "10.0.0.0/33", "10.0.0.0/", "proxy", "10.0.0.0/8x", "::ffff:10.0.0.0/104",
                          "2001:db8::1/32"})
    EXPECT_THROW(net::TrustedProxies{bad}, net::NetworkError) << bad;
  // A bare address without a prefix is accepted, and so is a prefix of 0.
  EXPECT_NO_THROW(net::TrustedProxies("10.0.0.1, 2001:db8::/32, 0.0.0.0/0"));
}

TEST(TrustedProxies, AWrongNetworkStopsTheStart) {
  auto env = test::base_env();
  env["TRUSTED_PROXY_CIDRS"] = "10.0.0.0/8, 10.0.0.1/8";
  // One wrong entry after a valid one is enough to refuse the whole list.
  EXPECT_THROW(options::web(config::mode_config("testing", env)), config::ConfigError);
}

TEST(ClientIp, RequestReadsEveryForwardingLineAndCutsTheAgent) {
  auto env = test::base_env();
  env["TRUSTED_PROXY_CIDRS"] = "10.0.0.0/8";
  http::WebApp app(options::web(config::mode_config("testing", env)));
  http::Request req;
  req.app = &app;
  req.remote_addr = "10.0.0.5";
  // The client's own header line comes first; the proxy's line holds the address it saw.
  req.headers.add("X-Forwarded-For", "203.0.113.66");
  // The order of the two lines matters: joined in order, the proxy's entry is the rightmost and
  // wins.
  req.headers.add("X-Forwarded-For", "198.51.100.7");
  EXPECT_EQ(access::get_client_ip(req), "198.51.100.7");

  const std::string head(254, 'a');
  const std::string e_acute = "\xC3\xA9";
  // The 255th and 256th characters are two bytes each.
  req.headers.add("User-Agent", head + e_acute + e_acute);
  // The text holds 256 characters in 258 bytes; the cut keeps 255 characters, here 256 bytes, so
  // no character is split.
  std::string expected = head;
  expected.append(e_acute);
  EXPECT_EQ(access::get_user_agent(req), expected);
}

}  // namespace
