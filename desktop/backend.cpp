/*
 * Builds the desktop edition's application on a data folder and sets up its single practice.
 * create_backend() migrates the database, registers a "desktop" mode, makes the application from
 * it, fills an empty database, runs the remaining migrations and only then adds the setup, office
 * and network parts. Until the cabinets table has a row, the hook added by register_setup() sends
 * requests to the setup page. create_local_practice() writes that row with its administrator and
 * first key, and commits at the end.
 */
#include "desktop/backend.hpp"

#include <atomic>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/factory.hpp"
#include "app/models/assessment_type.hpp"
#include "app/models/session_type.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/roles.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/services/keys/key_manager.hpp"
#include "desktop/migrations.hpp"
#include "app/services/keys/stored_secrets.hpp"
#include "desktop/network/settings_page.hpp"
#include "desktop/setup_page.hpp"
#include "desktop/office/office.hpp"
#include "config/config.hpp"
#include "desktop/runtime.hpp"
#include "framework/http/errors.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/web_app.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"
#include "framework/template/environment.hpp"
#include "framework/text/ascii.hpp"

namespace qn::desktop {

namespace fs = std::filesystem;

namespace {

// Page groups the desktop edition does not serve: the practice data export, the super-administrator's
// back office, online booking and the patient portal.
constexpr std::string_view kSetupEndpoint = "desktop.setup";

// Compared whole with the part of an endpoint before its first dot, in the hook of
// register_setup().
constexpr const char* kServerOnlyGroups[] = {"abonnement", "superadmin", "public_booking", "portail_patient"};

// Whether the practice exists. A practice is never removed in this edition, so once seen it is
// remembered and the check costs no query afterwards.
class PracticeState {
 public:
  explicit PracticeState(std::shared_ptr<sql::Database> db) : db_(std::move(db)) {}
  // Only a yes is remembered. While the answer is no, each call asks the database again, so a
  // practice just created is noticed by the next request. Two threads may both run the query at
  // first, which does no harm since they can only store the same true.
  bool exists() {
    if (known_.load(std::memory_order_acquire)) return true;
    auto s = db_->session();
    const bool found = s.scalar("SELECT 1 FROM cabinets LIMIT 1").has_value();
    if (found) known_.store(true, std::memory_order_release);
    return found;
  }

 private:
  std::shared_ptr<sql::Database> db_;
  std::atomic<bool> known_{false};
};

// A file that cannot be read gives an empty string and not an error, so the caller has to judge
// the text.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The office editor's path from settings.json, when the shell has written one there.
std::optional<std::string> onlyoffice_path(const fs::path& directory) {
  std::error_code ec;
  if (!fs::exists(directory / kSettingsFile, ec)) return std::nullopt;
  nlohmann::json j;
  // Text that is not valid JSON, or is JSON but not an object, counts as having no path, so a
  // damaged settings file does not stop the start here.
  if (http::parse_json_text(read_text(directory / kSettingsFile), j) != http::JsonText::ok || !j.is_object())
    return std::nullopt;
  auto it = j.find("onlyoffice_path");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An empty database gets every declared table and the reference rows; a database with tables is left to
// the migrations.
void create_schema_when_empty(App& app) {
  auto s = app.db->session();
  const auto tables = s.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table'");
  // A single table is enough to leave the database alone: the reference rows are written only
  // together with a new schema.
  if (tables && tables->as_int() > 0) return;
  sql::sync_schema(s);
  s.commit();
  models::Role::insert_roles(s);
  models::Permission::insert_permissions(s);
  models::Specialty::insert_default_specialties(s);
}

}  // namespace

// Answers false, with nothing written, when a practice already exists, and true once the new one
// is committed. A failure on the way leaves by exception before the commit.
bool create_local_practice(sql::Database& db, const SetupRequest& r) {
  // The slow password hash is made before the write lock is taken.
  models::User user;
  user.set_password(r.password);
  auto s = db.session();
  // SQLite refuses to begin a transaction inside another, so whatever the session may have open is
  // ended first. The immediate mode takes the write lock at once, before the check below; with a
  // lock taken only at the first write, two setups could both see an empty table.
  s.rollback();
  s.begin(sql::TxMode::immediate);
  // Checked again inside the write lock: a concurrent setup may have finished meanwhile.
  if (s.scalar("SELECT 1 FROM cabinets LIMIT 1")) {
    s.rollback();
    return false;
  }
  auto specialty = models::Specialty::get_by_technical_name(s, r.specialty);
  if (!specialty) {
    models::Specialty sp;
    sp.name = "Ophtalmologie";
    sp.technical_name = "ophtalmologue";
    sp.professional_title = "Ophtalmologue";
    sp.created_at = sp.updated_at = sql::utc_now();
    sp.id = s.insert("specialties", models::Specialty::fields().insert_params(sp));
    specialty = sp;
  }
  models::Cabinet cabinet;
  cabinet.nom = text::strip_blanks(r.cabinet);
  cabinet.specialty_id = specialty->id;
  cabinet.specialty_type = r.specialty;
  cabinet.onboarding_completed = true;
  // The returned record replaces the local one because the default types, the account and the key
  // below all need the practice's id.
  cabinet = models::Cabinet::create(s, std::move(cabinet));
  models::AssessmentType::create_defaults_for_cabinet(s, cabinet);
  models::SessionType::create_defaults_for_cabinet(s, cabinet);

  const auto admins = s.query("SELECT id FROM roles WHERE name = :name", {{"name", models::roles::kAdmin}});
  // The role comes from the reference rows. With none, or with several, there is no sure choice
  // for the administrator, so setup stops before the account is made.
  if (admins.size() != 1) throw std::runtime_error("expected exactly one Admin role, found " + std::to_string(admins.size()));
  user.cabinet_id = cabinet.id;
  user.role_id = admins[0].get<std::int64_t>("id");
  // The e-mail address doubles as the user name.
  user.username = r.email;
  user.email = r.email;
  user.first_name = text::strip_blanks(r.first_name);
  user.last_name = text::strip_blanks(r.last_name);
  user.first_use = false;
  user = models::User::create(s, std::move(user));

  // Needs the ids of both the user and the practice, so it follows their creation. It is given the
  // password itself, since the hash stored in user cannot be turned back into it.
  services::KeyManager::create_initial_key(s, user.id, cabinet.id, r.password);
  s.commit();
  return true;
}

// The hook and the setup pages share one PracticeState, so a practice seen by either is known to
// both. The lambdas hold it by shared pointer, which keeps it alive after this function returns.
void register_setup(App& app) {
  app.templates->add_fallback_folder(config::program_root() / "desktop" / "templates");
  auto practice = std::make_shared<PracticeState>(app.db);

  app.web->add_before_request(http::hook_order::desktop_scope, [practice](http::Request& req) -> std::optional<http::Response> {
    // Let through before the practice check, so that static files still load while the setup page
    // is the only page served.
    if (req.endpoint == "static") return std::nullopt;
    if (!practice->exists()) {
      // Without this exception the setup page would be redirected to itself without end.
      if (req.endpoint == kSetupEndpoint) return std::nullopt;
      return http::Response::redirect(kSetupPath);
    }
    const std::string_view endpoint = req.endpoint;
    const std::string_view group = endpoint.substr(0, endpoint.find('.'));
    // For "superadmin.index" the group is "superadmin" and the answer is 404. An endpoint without
    // a dot belongs to no group, but substr would return its whole name, so it is left out of the
    // comparison.
    if (endpoint.find('.') != std::string_view::npos)
      for (const char* name : kServerOnlyGroups)
        if (group == name) throw http::HttpError(404);
    return std::nullopt;
  });

  // The setup pages get a function and not a yes or no, so they ask for the state at the time of
  // each call and not at mounting.
  mount_page_group(app, {.name = "desktop",
                         .group = [practice](App& a) { return setup_group(a, [practice] { return practice->exists(); }); },
                         .prefix = "/desktop"});
}

std::shared_ptr<App> create_backend(const fs::path& directory, bool startup_lock_held) {
  return create_backend(directory, config::process_env(), startup_lock_held);
}

// The empty braces make an empty std::function, which the full overload tests for and skips.
std::shared_ptr<App> create_backend(const fs::path& directory, const config::Env& env, bool startup_lock_held) {
  return create_backend(directory, env, startup_lock_held, {});
}

// The order of the steps matters: the database is migrated before the application is made on it,
// and the pages are registered after the last migration. adjust sees the finished configuration,
// office path included, and may change it, except for mode_name, which ConfigTable::add() sets
// again.
std::shared_ptr<App> create_backend(const fs::path& directory, const config::Env& env, bool startup_lock_held,
                                    const std::function<void(config::Config&)>& adjust) {
  migrate_database(directory, startup_lock_held);
  config::Config cfg = config::desktop_config(directory, env);
  cfg.onlyoffice_desktop_path = onlyoffice_path(directory);
  if (adjust) adjust(cfg);
  // The mode of this data folder joins the table of modes, and the application is made from it by name
  // as in the server edition.
  config::config_table().add("desktop", std::move(cfg));
  std::shared_ptr<App> app = create_app("desktop");
  create_schema_when_empty(*app);
  {
    // The braces end this session before the migrations below, which are given the folder and not
    // the session.
    auto s = app->db->session();
    const auto practices = s.scalar("SELECT count(*) FROM cabinets");
    // No practice at all is accepted, since setup is then still to come; two or more are refused.
    if (practices && practices->as_int() > 1) throw DesktopError(kSinglePractice);
  }
  // From here on the migrations also run on a database that create_schema_when_empty() has just
  // filled, so each one must cope with a new schema as well as an old one.
  migrate_ai_permissions(directory, startup_lock_held);
  migrate_assessments(directory, startup_lock_held);
  migrate_document_templates(directory, startup_lock_held);
  migrate_bilan_templates(directory, startup_lock_held);
  migrate_email_settings(directory, startup_lock_held);
  migrate_email_log_counts(directory, startup_lock_held);
  migrate_document_edited_docx(directory, startup_lock_held);
  migrate_mssante_settings(directory, startup_lock_held);
  migrate_ai_settings(directory, startup_lock_held);
  migrate_field_value_key(directory, startup_lock_held);
  migrate_schedule_tables(directory, startup_lock_held);
  migrate_seance_search(directory, startup_lock_held);
  migrate_session_types(directory, startup_lock_held);
  migrate_expenses(directory, startup_lock_held);
  migrate_portal_sessions(directory, startup_lock_held);
  migrate_ics_sequence(directory, startup_lock_held);
  migrate_support_tickets(directory, startup_lock_held);
  migrate_support_desk(directory, startup_lock_held);
  migrate_task_board(directory, startup_lock_held);
  migrate_patient_phone_digits(directory, startup_lock_held);
  migrate_rdv_search(directory, startup_lock_held);
  migrate_statistics_index(directory, startup_lock_held);
  migrate_support_ticket_order(directory, startup_lock_held);
  migrate_support_ticket_filters(directory, startup_lock_held);
  migrate_task_board_index(directory, startup_lock_held);
  migrate_foreign_key_indexes(directory, startup_lock_held);
  {
    auto s = app->db->session();
    // Comes after the migrations, so the stored secrets are checked as they left them. Without a
    // settings cipher the check is skipped.
    if (app->settings_cipher) services::check_stored_secrets(s, *app->settings_cipher);
  }
  register_setup(*app);
  office::register_office(*app);
  network::register_network(*app);
  return app;
}

}  // namespace qn::desktop
