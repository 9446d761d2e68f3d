// The `support` page group; its routes come with the pages it serves.
#include "app/module.hpp"

namespace qn::modules {

namespace {

http::PageGroup make_group() {
  http::PageGroup group("support", "/support");
  return group;
}

}  // namespace

Module support() {
  return {.name = "support", .group = page_group<&make_group>()};
}

}  // namespace qn::modules
