// What audit rows, security events, tracked sessions and rate limits record of the requester.
#pragma once

#include <string>

namespace qn::http {
struct Request;
}

namespace qn::access {

// The client address: the peer, or behind a trusted reverse proxy (TRUSTED_PROXY_CIDRS) the nearest
// forwarded address outside the trusted networks.
std::string get_client_ip(const http::Request& req);

// The User-Agent header cut to its first 255 characters; empty when absent.
std::string get_user_agent(const http::Request& req);

}  // namespace qn::access
