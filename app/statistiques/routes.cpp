// The `statistiques` page group; its routes come with the pages it serves.
#include "app/module.hpp"

namespace qn::statistiques {

http::PageGroup make_group() {
  http::PageGroup group("statistiques");
  return group;
}

}  // namespace qn::statistiques

namespace qn::modules {

Module statistiques() {
  return {.name = "statistiques", .group = page_group<&statistiques::make_group>(), .prefix = "/statistiques"};
}

}  // namespace qn::modules
