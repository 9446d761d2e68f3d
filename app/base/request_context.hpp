// What a request tells about its client, as audit rows, security events and tracked sessions record it.
#pragma once

#include <optional>
#include <string>

namespace qn::services::audit {

// The client address and user agent as the access checks compute them; absent values are stored empty.
struct RequestContext {
  std::optional<std::string> ip_address;
  std::optional<std::string> user_agent;
};

}  // namespace qn::services::audit
