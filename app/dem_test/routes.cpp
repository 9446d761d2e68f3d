#include "app/dem_test/routes.hpp"

#include "app/factory.hpp"

namespace qn {

http::PageGroup make_dem_test_group(App&) {
  qn::http::PageGroup group("dem_test");
  return group;
}

}  // namespace qn
