#include "app/planning/routes.hpp"

#include "app/factory.hpp"

namespace qn {

http::PageGroup make_planning_group(App&) {
  qn::http::PageGroup group("planning");
  return group;
}

}  // namespace qn
