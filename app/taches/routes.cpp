// The `taches` page group; its routes come with the pages it serves.
#include "app/module.hpp"

namespace qn::modules {

namespace {

http::PageGroup make_group() {
  http::PageGroup group("taches");
  return group;
}

}  // namespace

Module taches() {
  return {.name = "taches", .group = page_group<&make_group>(), .prefix = "/taches"};
}

}  // namespace qn::modules
