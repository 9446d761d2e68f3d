// The `patients` page group; its routes come with the pages it serves.
#include "app/module.hpp"

namespace qn::modules {

namespace {

http::PageGroup make_group() {
  http::PageGroup group("patients");
  return group;
}

}  // namespace

Module patients() {
  return {.name = "patients", .group = page_group<&make_group>(), .prefix = "/patients"};
}

}  // namespace qn::modules
