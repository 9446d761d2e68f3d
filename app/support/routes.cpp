// The `support` page group; its routes come with the pages it serves. It declares the support tickets'
// table, which the header notifications read.
#include "app/models/support.hpp"
#include "app/module.hpp"
#include "framework/sql/schema.hpp"

namespace qn::support {

http::PageGroup make_group() {
  http::PageGroup group("support", "/support");
  return group;
}

}  // namespace qn::support

namespace qn::modules {

Module support() {
  return {.name = "support", .group = page_group<&support::make_group>(), .tables = models::support_tables};
}

}  // namespace qn::modules
