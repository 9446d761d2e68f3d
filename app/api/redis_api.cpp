// The `redis_api` page group; its routes come with the pages it serves.
#include "app/module.hpp"

namespace qn::modules {

namespace {

http::PageGroup make_group() {
  http::PageGroup group("redis_api");
  return group;
}

}  // namespace

Module redis_api() {
  return {.name = "redis_api", .group = page_group<&make_group>(), .prefix = "/api/redis"};
}

}  // namespace qn::modules
