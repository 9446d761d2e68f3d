/*
 * Prepares the database, then seeds roles, permissions and specialties and creates the first
 * accounts through one session.
 */
#include "launcher/commands.hpp"

#include <iostream>

#include "app/factory.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/user.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::launcher {

int run_bootstrap(App& app) {
  prepare_database(app);
  auto s = app.db->session();
  models::Role::insert_roles(s);
  models::Permission::insert_permissions(s);
  models::Specialty::insert_default_specialties(s);
  // Only a BootstrapError becomes status 2; other exceptions leave the function. An account call
  // that answers nothing prints no line and the run goes on.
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

}  // namespace qn::launcher
