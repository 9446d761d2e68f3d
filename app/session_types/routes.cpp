// The `session_types` page group; its routes come with the pages it serves. The module declares the
// session types and the session templates.
#include "app/models/session_template.hpp"
#include "app/models/session_type.hpp"
#include "app/module.hpp"
#include "framework/sql/schema.hpp"

namespace qn::session_types {

http::PageGroup make_group() {
  http::PageGroup group("session_types", "/seances/types-seances");
  return group;
}

std::vector<sql::Table> session_types_module_tables() {
  auto tables = models::session_type_tables();
  for (auto& t : models::session_template_tables()) tables.push_back(std::move(t));
  return tables;
}

}  // namespace qn::session_types

namespace qn::modules {

Module session_types() {
  return {.name = "session_types",
          .group = page_group<&session_types::make_group>(),
          .tables = session_types::session_types_module_tables};
}

}  // namespace qn::modules
