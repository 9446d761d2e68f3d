// The `abonnement` page group; its routes come with the pages it serves.
#include "app/module.hpp"

namespace qn::modules {

namespace {

http::PageGroup make_group() {
  http::PageGroup group("abonnement", "/parametres");
  return group;
}

}  // namespace

Module abonnement() {
  return {.name = "abonnement", .group = page_group<&make_group>()};
}

}  // namespace qn::modules
