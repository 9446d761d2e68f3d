#include "app/api/notifications.hpp"

#include "app/factory.hpp"

namespace qn {

http::PageGroup make_notifications_group(App&) {
  qn::http::PageGroup group("notifications");
  return group;
}

}  // namespace qn
