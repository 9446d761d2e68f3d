// The `reeducation` page group; its routes come with the pages it serves.
#include "app/models/reeducation.hpp"
#include "app/module.hpp"
#include "framework/sql/schema.hpp"

namespace qn::modules {

namespace {

http::PageGroup make_group() {
  http::PageGroup group("reeducation");
  return group;
}

}  // namespace

Module reeducation() {
  return {.name = "reeducation", .group = page_group<&make_group>(), .prefix = "/reeducation",
          .tables = models::seance_reeducation_tables};
}

}  // namespace qn::modules
