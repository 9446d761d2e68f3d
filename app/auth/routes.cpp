#include "app/auth/routes.hpp"

#include "app/factory.hpp"

namespace qn {

http::PageGroup make_auth_group(App&) {
  qn::http::PageGroup group("auth");
  return group;
}

}  // namespace qn
