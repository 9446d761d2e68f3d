// The foundation: practices, specialties, users, roles and permissions, the audit records and the
// wrapped practice keys; and the `bootstrap` command that prepares a new installation.
#include <iostream>

#include "app/factory.hpp"
#include "app/foundation/commands.hpp"
#include "app/utils/dates.hpp"
#include "config/config.hpp"
#include "app/models/assessment_type.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/tables.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"

namespace qn::modules {

namespace {

// The default practice starts with the assessment types of its specialty, as the desktop first run
// gives it (an installation bootstrapped before gets them on the next run); a practice that has any
// type, even a deactivated one, keeps its own.
void seed_assessment_types(sql::Session& s) {
  const auto cabinet = models::Cabinet::find_by_nom(s, "Cabinet Principal");
  if (!cabinet) return;
  if (s.scalar("SELECT 1 FROM assessment_types WHERE cabinet_id = :c LIMIT 1", {{"c", cabinet->id}})) return;
  models::AssessmentType::create_defaults_for_cabinet(s, *cabinet);
  s.commit();
}

// Creates or completes the schema, seeds roles, permissions and specialties, then creates the
// super-administrator and the administrator of the default practice when missing, and the practice's
// assessment types.
int bootstrap(App& app, const CommandArgs&) {
  prepare_database(app);
  auto s = app.db->session();
  models::Role::insert_roles(s);
  models::Permission::insert_permissions(s);
  models::Specialty::insert_default_specialties(s);
  try {
    if (auto u = models::create_super_admin(s)) std::cout << "Super-administrateur créé: " << u->username << "\n";
    if (auto u = models::create_admin_user(s)) std::cout << "Administrateur créé: " << u->username << "\n";
    seed_assessment_types(s);
    // The practice just created knows its specialty by name: linked to the record its pages read.
    if (models::Cabinet::migrate_specialty_type_to_id(s) > 0) QN_LOG_INFO("Spécialité du cabinet reliée");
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
                    bootstrap},
                   {"migrate-bilan-paths",
                    "Copy the assessments' report DOCX files to their per-practice paths and record them",
                    [](App& app, const CommandArgs& args) {
                      return commands::migrate_bilan_paths(*app.db, app.config->upload_folder,
                                                           args.has("--dry-run"), std::cout);
                    },
                    {{"--dry-run", "Mode simulation sans modification"}}},
                   {"generate-recurrent-depenses",
                    "Generate the recurring expenses that have fallen due (meant for a daily run)",
                    [](App& app, const CommandArgs&) {
                      return commands::generate_recurrent_depenses(*app.db, utils::local_today(), std::cout);
                    }}},
  };
}

}  // namespace qn::modules
