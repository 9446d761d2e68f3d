// Declarations of the foundation tables, one function per model file, answered from the models' field
// lists (framework/sql/model.hpp). A module's registry calls these functions; nothing registers itself
// from a static object, which the linker may drop with an unreferenced object file.
#pragma once

#include <vector>

namespace qn::sql {
struct Table;
}

namespace qn::models {

std::vector<sql::Table> cabinet_tables();      // specialties, cabinets, external_tests and their associations
std::vector<sql::Table> user_tables();         // roles, permissions, users
std::vector<sql::Table> audit_tables();        // audit_logs, security_events
std::vector<sql::Table> cabinet_key_tables();  // cabinet_keys

// All of the above, added to sql::TableRegistry::instance(); idempotent. create_app calls it.
void register_foundation_tables();

}  // namespace qn::models
