// The `session_types` page group; its routes come with the pages it serves.
#include "app/module.hpp"

namespace qn::session_types {

http::PageGroup make_group() {
  http::PageGroup group("session_types", "/seances/types-seances");
  return group;
}

}  // namespace qn::session_types

namespace qn::modules {

Module session_types() {
  return {.name = "session_types", .group = page_group<&session_types::make_group>()};
}

}  // namespace qn::modules
