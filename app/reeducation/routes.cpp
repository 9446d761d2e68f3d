#include "app/reeducation/routes.hpp"

#include "app/factory.hpp"

namespace qn {

http::PageGroup make_reeducation_group(App&) {
  qn::http::PageGroup group("reeducation");
  return group;
}

}  // namespace qn
