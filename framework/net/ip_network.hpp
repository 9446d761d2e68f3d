// IP addresses and networks in CIDR form, and the client address seen through trusted reverse proxies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qn::net {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

  // Dotted IPv4 or IPv6 text; an IPv4-mapped IPv6 address ("::ffff:10.0.0.5") is taken as IPv4, so a
  // dual-stack listener's peers match IPv4 networks. Nothing for anything else (ports, zones, words).
  static std::optional<IpAddress> parse(std::string_view text);
};

// True for an address a server on the public Internet may have. False for this network (0/8), private
// (10/8, 172.16/12, 192.168/16), shared (100.64/10), loopback, link-local, multicast, reserved and broadcast
// IPv4 addresses; for IPv6: unspecified and loopback, unique-local (fc00::/7), link- and site-local,
// multicast, and the forms that carry an IPv4 address (mapped ::ffff:a.b.c.d, compatible ::a.b.c.d, NAT64
// 64:ff9b::a.b.c.d), judged by the IPv4 address they carry.
bool is_public_address(const IpAddress& address);

// A network that is not in CIDR form, or whose host bits are set ("10.0.0.1/8").
struct NetworkError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

struct IpNetwork {
  IpAddress base;
  int prefix = 0;

  static IpNetwork parse(std::string_view text);  // throws NetworkError
  bool contains(const IpAddress& address) const;
};

// The reverse proxies whose X-Forwarded-For header is believed.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Comma-separated networks; blanks around entries are ignored and empty entries skipped.
  // Throws NetworkError naming the first entry that is not a network.
  explicit TrustedProxies(std::string_view cidrs);

  bool empty() const { return networks_.empty(); }
  bool trusts(std::string_view address) const;

  // The client's address: the peer ("0.0.0.0" when unknown) unless the peer is a trusted proxy; then the
  // right-most X-Forwarded-For entry that is a valid address outside every trusted network. An entry that
  // is not an address ends the walk with the peer, as does a header of trusted addresses only.
  std::string client_address(std::string_view peer, std::string_view forwarded_for) const;

 private:
  std::vector<IpNetwork> networks_;
};

}  // namespace qn::net
