#include "app/superadmin/routes.hpp"

#include "app/factory.hpp"

namespace qn {

http::PageGroup make_superadmin_group(App&) {
  qn::http::PageGroup group("superadmin", "/superadmin");
  return group;
}

}  // namespace qn
