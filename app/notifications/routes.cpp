// The `notifications` page group: mounted under /api/notifications; its routes come with the pages they
// serve.
#include "app/module.hpp"

namespace qn::notifications {

http::PageGroup make_group() { return http::PageGroup("notifications"); }

}  // namespace qn::notifications

namespace qn::modules {

Module notifications() {
  return {.name = "notifications", .group = page_group<&notifications::make_group>(), .prefix = "/api/notifications"};
}

}  // namespace qn::modules
