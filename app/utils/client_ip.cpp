#include "app/utils/client_ip.hpp"

#include "framework/http/request.hpp"
#include "framework/http/web_app.hpp"
#include "framework/net/ip_network.hpp"

namespace qn::access {

std::string get_client_ip(const http::Request& req) {
  static const net::TrustedProxies kNone;
  const net::TrustedProxies& proxies = req.app ? req.app->options().trusted_proxies : kNone;
  if (proxies.empty()) return req.remote_addr.empty() ? std::string("0.0.0.0") : req.remote_addr;
  // Repeated header lines form one list in order; reading only the first would believe the client's own.
  std::string forwarded;
  for (const auto& line : req.headers.get_all("X-Forwarded-For")) {
    if (!forwarded.empty()) forwarded += ',';
    forwarded += line;
  }
  return proxies.client_address(req.remote_addr, forwarded);
}

std::string get_user_agent(const http::Request& req) {
  std::string agent = req.header_or("User-Agent");
  // Count characters, not bytes, and never cut a UTF-8 sequence in half.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < agent.size(); ++i) {
    if ((static_cast<unsigned char>(agent[i]) & 0xC0) == 0x80) continue;
    if (++chars > 255) {
      agent.resize(i);
      break;
    }
  }
  return agent;
}

}  // namespace qn::access
