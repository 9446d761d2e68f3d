// The `statistiques` page group; its routes come with the pages it serves.
#include "app/module.hpp"

namespace qn::modules {

namespace {

http::PageGroup make_group() {
  http::PageGroup group("statistiques");
  return group;
}

}  // namespace

Module statistiques() {
  return {.name = "statistiques", .group = page_group<&make_group>(), .prefix = "/statistiques"};
}

}  // namespace qn::modules
