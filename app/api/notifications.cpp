// The `notifications` page group; its routes come with the pages it serves.
#include "app/module.hpp"

namespace qn::modules {

namespace {

http::PageGroup make_group() {
  http::PageGroup group("notifications");
  return group;
}

}  // namespace

Module notifications() {
  return {.name = "notifications", .group = page_group<&make_group>(), .prefix = "/api/notifications"};
}

}  // namespace qn::modules
