// The `bilans` page group; its routes come with the pages it serves.
#include "app/models/bilan.hpp"
#include "app/models/bilan_template.hpp"
#include "app/module.hpp"
#include "framework/sql/schema.hpp"

namespace qn::bilans {

std::vector<sql::Table> bilans_module_tables() {
  auto tables = models::bilan_tables();
  for (auto& t : models::bilan_template_tables()) tables.push_back(std::move(t));
  return tables;
}

http::PageGroup make_group() {
  http::PageGroup group("bilans");
  return group;
}

}  // namespace qn::bilans

namespace qn::modules {

Module bilans() {
  return {.name = "bilans", .group = page_group<&bilans::make_group>(), .prefix = "/bilans", .tables = bilans::bilans_module_tables};
}

}  // namespace qn::modules
