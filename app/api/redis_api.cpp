#include "app/api/redis_api.hpp"

#include "app/factory.hpp"

namespace qn {

http::PageGroup make_redis_api_group(App&) {
  qn::http::PageGroup group("redis_api");
  return group;
}

}  // namespace qn
