// The `documents` page group; its routes come with the pages it serves.
#include "app/module.hpp"

namespace qn::modules {

namespace {

http::PageGroup make_group() {
  http::PageGroup group("documents", "/documents");
  return group;
}

}  // namespace

Module documents() {
  return {.name = "documents", .group = page_group<&make_group>(), .csrf_exempt = {"onlyoffice_callback"}};
}

}  // namespace qn::modules
