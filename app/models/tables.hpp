// Declarations of the foundation tables, put in the table registry (framework/sql/schema.hpp).
// Other modules register their own tables the same way (TableRegistry::instance().add, or a
// static sql::TableRegistration in a file that is linked whenever the module is used).
#pragma once

#include <vector>

namespace qn::sql {
struct Table;
}

namespace qn::models {

// Every foundation table, cabinet_keys included: the foundation module's declarations.
std::vector<sql::Table> foundation_tables();

void register_cabinet_tables();  // specialties, cabinets, external_tests and their associations
void register_user_tables();     // roles, permissions, users
void register_audit_tables();    // audit_logs, security_events

// All of the above; idempotent. create_app calls it.
inline void register_foundation_tables() {
  register_cabinet_tables();
  register_user_tables();
  register_audit_tables();
}

}  // namespace qn::models
