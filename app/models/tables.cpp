#include "app/models/tables.hpp"

#include "framework/sql/schema.hpp"

namespace qn::models {

std::vector<sql::Table> foundation_tables() {
  register_foundation_tables();
  std::vector<sql::Table> out;
  for (const char* name : {"specialties", "cabinets", "external_tests", "specialty_external_tests", "specialty_custom_links",
                           "roles",
                           "permissions", "users", "audit_logs", "security_events", "cabinet_keys"})
    if (auto t = sql::TableRegistry::instance().find(name)) out.push_back(*t);
  return out;
}

}  // namespace qn::models
