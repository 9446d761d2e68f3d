// The `superadmin` page group; its routes come with the pages it serves.
#include "app/module.hpp"

namespace qn::modules {

namespace {

http::PageGroup make_group() {
  http::PageGroup group("superadmin", "/superadmin");
  return group;
}

}  // namespace

Module superadmin() {
  return {.name = "superadmin", .group = page_group<&make_group>()};
}

}  // namespace qn::modules
