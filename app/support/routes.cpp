// The `support` page group; its routes come with the pages it serves.
#include "app/module.hpp"

namespace qn::support {

http::PageGroup make_group() {
  http::PageGroup group("support", "/support");
  return group;
}

}  // namespace qn::support

namespace qn::modules {

Module support() {
  return {.name = "support", .group = page_group<&support::make_group>()};
}

}  // namespace qn::modules
