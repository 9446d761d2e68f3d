// The `support_files` page group; its routes come with the pages it serves.
#include "app/module.hpp"

namespace qn::modules {

namespace {

http::PageGroup make_group() {
  http::PageGroup group("support_files", "/api/support");
  return group;
}

}  // namespace

Module support_files() {
  return {.name = "support_files", .group = page_group<&make_group>()};
}

}  // namespace qn::modules
