// The foundation: practices, specialties, users, roles and permissions, the audit records and the
// wrapped practice keys; and the `bootstrap` command that prepares a new installation.
#include <charconv>
#include <iostream>
#include <limits>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/factory.hpp"
#include "app/foundation/commands.hpp"
#include "app/utils/dates.hpp"
#include "config/config.hpp"
#include "app/models/assessment_type.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/tables.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/services/mail/email_service.hpp"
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

// A whole number of the command line within [low, high]; nothing (and a French line on stderr) otherwise.
std::optional<std::int64_t> option_number(const std::string& option, const std::string& text, std::int64_t low,
                                          std::int64_t high) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc() && end == text.data() + text.size() && n >= low && n <= high) return n;
  std::cerr << "quillarion: " << option << " attend un nombre entier de " << low << " à " << high << "\n";
  return std::nullopt;
}

// The reminder commands' optional practice: nothing for every practice, or the run refused (exit 2).
struct PracticeOption {
  std::optional<std::int64_t> cabinet_id;
  bool valid = true;
};
PracticeOption practice_option(const CommandArgs& args) {
  const auto text = args.value("--cabinet");
  if (!text) return {};
  const auto id = option_number("--cabinet", *text, 1, std::numeric_limits<std::int64_t>::max());
  return {id, id.has_value()};
}

const CommandFlag kPracticeFlag{"--cabinet", "Identifiant du cabinet (par défaut: tous les cabinets aux rappels activés)",
                                true};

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
                    }},
                   {"send-rappels-rdv",
                    "Send the due appointment reminders (meant for an hourly run: an appointment is reminded once)",
                    [](App& app, const CommandArgs& args) {
                      const auto practice = practice_option(args);
                      if (!practice.valid) return 2;
                      return commands::send_rappels_rdv(*app.email, *app.db, practice.cabinet_id, std::cout, std::cerr);
                    },
                    {kPracticeFlag}},
                   {"send-rappels-paiement",
                    "Send the due payment reminders (meant for an hourly run: a session at most once in seven days)",
                    [](App& app, const CommandArgs& args) {
                      const auto practice = practice_option(args);
                      if (!practice.valid) return 2;
                      return commands::send_rappels_paiement(*app.email, *app.db, practice.cabinet_id, std::cout,
                                                             std::cerr);
                    },
                    {kPracticeFlag}},
                   {"retry-failed-emails",
                    "Send again the failed e-mails that have had fewer attempts than the bound",
                    [](App& app, const CommandArgs& args) {
                      std::optional<std::int64_t> bound = app.email->options().max_tentatives;
                      if (const auto text = args.value("--max-tentatives"))
                        bound = option_number("--max-tentatives", *text, 1, 100);
                      if (!bound) return 2;
                      return commands::retry_failed_emails(*app.email, *app.db, static_cast<int>(*bound), std::cout);
                    },
                    {{"--max-tentatives", "Nombre d'essais au-delà duquel un email n'est plus renvoyé (défaut: 3)",
                      true}}}},
  };
}

}  // namespace qn::modules
