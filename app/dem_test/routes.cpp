// The `dem_test` page group; its routes come with the pages it serves.
#include "app/module.hpp"

namespace qn::dem_test {

http::PageGroup make_group() {
  http::PageGroup group("dem_test");
  return group;
}

}  // namespace qn::dem_test

namespace qn::modules {

Module dem_test() {
  return {.name = "dem_test", .group = page_group<&dem_test::make_group>(), .prefix = "/dem_test"};
}

}  // namespace qn::modules
