// Who acts in a service call: the user written in audit rows and notified, the client of the request,
// and the practice the call is limited to. Built once per request by the page kit (web::Page::actor).
#pragma once

#include <cstdint>

#include "app/base/request_context.hpp"

namespace qn::services {

struct Actor {
  std::int64_t user_id = 0;
  audit::RequestContext ctx{};
  std::int64_t cabinet_id = 0;
};

}  // namespace qn::services
