// The `orthoptie` page group; its routes come with the pages it serves.
#include "app/models/reeducation.hpp"
#include "app/module.hpp"
#include "framework/sql/schema.hpp"

namespace qn::orthoptie {

http::PageGroup make_group() {
  http::PageGroup group("orthoptie");
  return group;
}

}  // namespace qn::orthoptie

namespace qn::modules {

Module orthoptie() {
  return {.name = "orthoptie", .group = page_group<&orthoptie::make_group>(), .prefix = "/patients",
          .tables = models::dossier_orthoptie_tables};
}

}  // namespace qn::modules
