// The `bilans` page group; its routes come with the pages it serves.
#include "app/models/bilan.hpp"
#include "app/module.hpp"
#include "framework/sql/schema.hpp"

namespace qn::bilans {

http::PageGroup make_group() {
  http::PageGroup group("bilans");
  return group;
}

}  // namespace qn::bilans

namespace qn::modules {

Module bilans() {
  return {.name = "bilans", .group = page_group<&bilans::make_group>(), .prefix = "/bilans", .tables = models::bilan_tables};
}

}  // namespace qn::modules
