// The foundation: practices, specialties, users, roles and permissions, the audit records and the
// wrapped practice keys; and the `bootstrap` command that prepares a new installation.
#include <iostream>

#include "app/factory.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/tables.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"

namespace qn::modules {

namespace {

// Creates or completes the schema, seeds roles, permissions and specialties, then creates the
// super-administrator and the administrator of the default practice when missing.
int bootstrap(App& app) {
  prepare_database(app);
  auto s = app.db->session();
  models::Role::insert_roles(s);
  models::Permission::insert_permissions(s);
  models::Specialty::insert_default_specialties(s);
  try {
    if (auto u = models::create_super_admin(s)) std::cout << "Super-administrateur créé: " << u->username << "\n";
    if (auto u = models::create_admin_user(s)) std::cout << "Administrateur créé: " << u->username << "\n";
  } catch (const models::BootstrapError& e) {
    QN_LOG_ERROR("{}", e.what());
    std::cerr << "quillarion: " << e.what() << "\n";
    return 2;
  }
  std::cout << "Installation prête.\n";
  return 0;
}

}  // namespace

Module foundation() {
  return {
      .name = "foundation",
      .tables = models::foundation_tables,
      .commands = {{"bootstrap",
                    "Create or complete the schema, seed roles, permissions and specialties, and create the "
                    "super-administrator and the administrator (ADMIN_PASSWORD, SUPERADMIN_PASSWORD)",
                    bootstrap}},
  };
}

}  // namespace qn::modules
