// Declarations of the foundation tables, one function per model file, answered from the models' field
// lists (framework/sql/model.hpp). The foundation module's entry lists them; nothing registers itself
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
std::vector<sql::Table> user_session_tables();            // user_sessions
std::vector<sql::Table> remember_token_tables();          // remember_tokens
std::vector<sql::Table> parametres_globaux_tables();      // the installation's settings rows and custom links
std::vector<sql::Table> parametres_orthoptiste_tables();  // parametres_orthoptiste
std::vector<sql::Table> sharing_tables();                 // practitioner_sharing_grants, cabinet_sharing_settings

// All of the above: the foundation module's tables.
std::vector<sql::Table> foundation_tables();

// The documents module's own tables (app/models/document.hpp): documents, document_templates.
std::vector<sql::Table> document_tables();

}  // namespace qn::models
