// The `reeducation` page group; its routes come with the pages it serves.
#include "app/models/reeducation.hpp"
#include "app/module.hpp"
#include "framework/sql/schema.hpp"

namespace qn::reeducation {

http::PageGroup make_group() {
  http::PageGroup group("reeducation");
  return group;
}

}  // namespace qn::reeducation

namespace qn::modules {

Module reeducation() {
  return {.name = "reeducation", .group = page_group<&reeducation::make_group>(), .prefix = "/reeducation",
          .tables = models::seance_reeducation_tables};
}

}  // namespace qn::modules
