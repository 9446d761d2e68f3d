// The `dem_test` page group; its routes come with the pages it serves.
#include "app/module.hpp"

namespace qn::modules {

namespace {

http::PageGroup make_group() {
  http::PageGroup group("dem_test");
  return group;
}

}  // namespace

Module dem_test() {
  return {.name = "dem_test", .group = page_group<&make_group>(), .prefix = "/dem_test"};
}

}  // namespace qn::modules
