// The `abonnement` page group; its routes come with the pages it serves.
#include "app/module.hpp"

namespace qn::abonnement {

http::PageGroup make_group() {
  http::PageGroup group("abonnement", "/parametres");
  return group;
}

}  // namespace qn::abonnement

namespace qn::modules {

Module abonnement() {
  return {.name = "abonnement", .group = page_group<&abonnement::make_group>()};
}

}  // namespace qn::modules
