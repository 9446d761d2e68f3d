/*
 * Turns text into IP addresses and CIDR networks, tells public addresses from internal ones, and
 * finds the client behind trusted proxies. IpAddress::parse reduces IPv4-mapped text to plain
 * IPv4, so the network comparisons see one form of it. The constructor of TrustedProxies parses
 * the list once; client_address then passes each hop to trusts, which tries the networks in turn.
 */
#include "framework/net/ip_network.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace qn::net {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool public_ipv4_bytes(const std::uint8_t* b) {
  if (b[0] == 0 || b[0] == 10 || b[0] == 127) return false;  // this network, private, loopback
  if (b[0] == 169 && b[1] == 254) return false;                // link-local
  // The mask keeps the top four bits: 172.31 gives 31 & 0xf0 = 16 and is private, 172.32 gives 32
  // and is not.
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return false;         // 172.16.0.0/12
  if (b[0] == 192 && b[1] == 168) return false;
  if (b[0] == 100 && (b[1] & 0xc0) == 64) return false;         // shared address space 100.64.0.0/10
  if (b[0] >= 224) return false;                                // multicast, reserved, broadcast
  return true;
}

}  // namespace

bool is_public_address(const IpAddress& address) {
  const auto* b = address.bytes.data();
  if (!address.v6) return public_ipv4_bytes(b);
  const bool zero_80 = std::all_of(b, b + 10, [](std::uint8_t c) { return c == 0; });
  // ::ffff:a.b.c.d (mapped), ::a.b.c.d (compatible, also :: and ::1) and 64:ff9b::a.b.c.d (NAT64).
  if (zero_80 && ((b[10] == 0xff && b[11] == 0xff) || (b[10] == 0 && b[11] == 0))) return public_ipv4_bytes(b + 12);
  static constexpr std::uint8_t nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(nat64, nat64 + 12, b)) return public_ipv4_bytes(b + 12);
  if (b[0] == 0xff) return false;                           // multicast
  if ((b[0] & 0xfe) == 0xfc) return false;                  // unique local fc00::/7
  if (b[0] == 0xfe && (b[1] & 0x80) == 0x80) return false;  // link-local fe80::/10, site-local fec0::/10
  return true;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise; 45 characters plus
  // the terminator fill the buffer exactly.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buffer[46];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  IpAddress a;
  if (inet_pton(AF_INET, buffer, a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, buffer, a.bytes.data()) != 1) return std::nullopt;
  if (std::memcmp(a.bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
    IpAddress v4;
    std::memcpy(v4.bytes.data(), a.bytes.data() + 12, 4);
    return v4;
  }
  a.v6 = true;
  return a;
}

IpNetwork IpNetwork::parse(std::string_view text) {
  const auto fail = [&] { return NetworkError("réseau invalide dans TRUSTED_PROXY_CIDRS: " + std::string(text)); };
  const auto slash = text.find('/');
  const std::string_view address_text = slash == std::string_view::npos ? text : text.substr(0, slash);
  // An IPv4-mapped address would silently become an IPv4 network with the wrong prefix length.
  if (address_text.find(':') != std::string_view::npos && address_text.find('.') != std::string_view::npos)
    throw fail();
  auto address = IpAddress::parse(address_text);
  if (!address) throw fail();
  const int bits = address->v6 ? 128 : 32;
  // Without a slash the prefix stays at full width, so a bare address is a network of one host.
  int prefix = bits;
  if (slash != std::string_view::npos) {
    const std::string_view p = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
    // from_chars stops at the first non-digit, so the end check is what rejects "8x". The range
    // check keeps the byte indexes below and in contains within the address.
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || prefix < 0 || prefix > bits) throw fail();
  }
  IpNetwork network{*address, prefix};
  // Host bits must be clear: "10.0.0.1/8" is a mistake, not a network.
  for (int bit = prefix; bit < bits; ++bit)
    if (address->bytes[bit / 8] & (0x80 >> (bit % 8))) throw fail();
  return network;
}

bool IpNetwork::contains(const IpAddress& address) const {
  if (address.v6 != base.v6) return false;
  const int whole = prefix / 8;
  if (std::memcmp(address.bytes.data(), base.bytes.data(), static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = prefix % 8;
  // Needed before the partial byte is read: for a /128, whole is 16, one past the array.
  if (rest == 0) return true;
  const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (address.bytes[whole] & mask) == (base.bytes[whole] & mask);
}

TrustedProxies::TrustedProxies(std::string_view cidrs) {
  while (!cidrs.empty()) {
    const auto comma = cidrs.find(',');
    const std::string_view entry = trim(cidrs.substr(0, comma));
    if (!entry.empty()) networks_.push_back(IpNetwork::parse(entry));
    if (comma == std::string_view::npos) break;
    cidrs.remove_prefix(comma + 1);
  }
}

bool TrustedProxies::trusts(std::string_view text) const {
  const auto address = IpAddress::parse(text);
  if (!address) return false;
  for (const auto& network : networks_)
    if (network.contains(*address)) return true;
  return false;
}

std::string TrustedProxies::client_address(std::string_view peer, std::string_view forwarded_for) const {
  const std::string peer_text = peer.empty() ? std::string("0.0.0.0") : std::string(peer);
  // The header is looked at only when the peer itself is a listed proxy.
  if (networks_.empty() || !trusts(peer_text)) return peer_text;
  // Right to left: the nearest hop first; every trusted proxy appends the address it saw.
  std::string_view rest = forwarded_for;
  while (!rest.empty()) {
    const auto comma = rest.rfind(',');
    const std::string_view entry = trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(0, comma);
    if (entry.empty()) continue;
    if (!IpAddress::parse(entry)) return peer_text;
    if (!trusts(entry)) return std::string(entry);
  }
  return peer_text;
}

}  // namespace qn::net
