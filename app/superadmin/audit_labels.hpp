// How the audit log's action names read in French on the back office's page (the CSV export keeps the
// names themselves, which scripts filter on).
#pragma once

#include <string>
#include <string_view>

namespace qn::superadmin {

// "Connexion réussie" for "login_success"; a name of no known wording is read word by word ("create_x"
// as "Création x"), the words the log uses in French, the others as they are.
std::string audit_action_label(std::string_view action);

}  // namespace qn::superadmin
