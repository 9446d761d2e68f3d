// The `taches` page group; its routes come with the pages it serves.
#include "app/models/tache.hpp"
#include "app/module.hpp"
#include "framework/sql/schema.hpp"

namespace qn::taches {

http::PageGroup make_group() {
  http::PageGroup group("taches");
  return group;
}

}  // namespace qn::taches

namespace qn::modules {

Module taches() {
  return {.name = "taches", .group = page_group<&taches::make_group>(), .prefix = "/taches", .tables = models::tache_tables};
}

}  // namespace qn::modules
