// The `sync_api` page group; its routes come with the pages it serves.
#include "app/module.hpp"

namespace qn::modules {

namespace {

http::PageGroup make_group() {
  http::PageGroup group("sync_api");
  return group;
}

}  // namespace

Module sync_api() {
  return {.name = "sync_api", .group = page_group<&make_group>(), .prefix = "/api/sync"};
}

}  // namespace qn::modules
