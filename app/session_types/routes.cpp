// The `session_types` page group; its routes come with the pages it serves.
#include "app/module.hpp"

namespace qn::modules {

namespace {

http::PageGroup make_group() {
  http::PageGroup group("session_types", "/seances/types-seances");
  return group;
}

}  // namespace

Module session_types() {
  return {.name = "session_types", .group = page_group<&make_group>()};
}

}  // namespace qn::modules
