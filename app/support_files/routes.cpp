// The `support_files` page group; its routes come with the pages it serves.
#include "app/module.hpp"

namespace qn::support_files {

http::PageGroup make_group() {
  http::PageGroup group("support_files", "/api/support");
  return group;
}

}  // namespace qn::support_files

namespace qn::modules {

Module support_files() {
  return {.name = "support_files", .group = page_group<&support_files::make_group>()};
}

}  // namespace qn::modules
