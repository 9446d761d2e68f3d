// The `parametres` page group; its routes come with the pages it serves.
#include "app/module.hpp"

namespace qn::modules {

namespace {

http::PageGroup make_group() {
  http::PageGroup group("parametres", "/parametres");
  return group;
}

}  // namespace

Module parametres() {
  return {.name = "parametres", .group = page_group<&make_group>()};
}

}  // namespace qn::modules
