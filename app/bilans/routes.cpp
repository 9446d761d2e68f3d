// The `bilans` page group; its routes come with the pages it serves.
#include "app/models/bilan.hpp"
#include "app/module.hpp"
#include "framework/sql/schema.hpp"

namespace qn::modules {

namespace {

http::PageGroup make_group() {
  http::PageGroup group("bilans");
  return group;
}

}  // namespace

Module bilans() {
  return {.name = "bilans", .group = page_group<&make_group>(), .prefix = "/bilans", .tables = models::bilan_tables};
}

}  // namespace qn::modules
