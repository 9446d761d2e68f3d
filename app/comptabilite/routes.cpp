// The `comptabilite` page group; its routes come with the pages it serves.
#include "app/module.hpp"

namespace qn::modules {

namespace {

http::PageGroup make_group() {
  http::PageGroup group("comptabilite");
  return group;
}

}  // namespace

Module comptabilite() {
  return {.name = "comptabilite", .group = page_group<&make_group>(), .prefix = "/comptabilite"};
}

}  // namespace qn::modules
