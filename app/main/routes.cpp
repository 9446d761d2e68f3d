// The `main` page group; its routes come with the pages it serves.
#include "app/module.hpp"

namespace qn::modules {

namespace {

http::PageGroup make_group() {
  http::PageGroup group("main");
  return group;
}

}  // namespace

Module main() {
  return {.name = "main", .group = page_group<&make_group>()};
}

}  // namespace qn::modules
