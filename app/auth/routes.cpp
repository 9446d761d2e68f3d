// The `auth` page group; its routes come with the pages it serves.
#include "app/module.hpp"

namespace qn::modules {

namespace {

http::PageGroup make_group() {
  http::PageGroup group("auth");
  return group;
}

}  // namespace

Module auth() {
  return {.name = "auth", .group = page_group<&make_group>(), .prefix = "/auth"};
}

}  // namespace qn::modules
