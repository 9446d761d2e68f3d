#include "app/support/routes.hpp"

#include "app/factory.hpp"

namespace qn {

http::PageGroup make_support_group(App&) {
  qn::http::PageGroup group("support", "/support");
  return group;
}

}  // namespace qn
