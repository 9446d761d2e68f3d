// The `planning` page group; its routes come with the pages it serves.
#include "app/models/planning.hpp"
#include "app/module.hpp"
#include "framework/sql/schema.hpp"

namespace qn::planning {

http::PageGroup make_group() {
  http::PageGroup group("planning");
  return group;
}

}  // namespace qn::planning

namespace qn::modules {

Module planning() {
  return {.name = "planning", .group = page_group<&planning::make_group>(), .prefix = "/planning", .tables = models::planning_tables};
}

}  // namespace qn::modules
