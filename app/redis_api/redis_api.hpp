// The Redis administration API (`redis_api`, mounted under /api/redis): the practice's counters, cache
// drops, the signed-in user's notifications, job queues, locks, temporary tokens and a health probe.
#pragma once

#include <string_view>

namespace qn::redis_api {

// Requests of this API do not renew the signed-in user's tracked session: the session tracker asks this
// of the request's path before renewing (scripts poll these addresses without the user being active).
bool skips_tracked_session_renewal(std::string_view path);

}  // namespace qn::redis_api
