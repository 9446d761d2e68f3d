/*
 * Carries out the changes to practices and their users, each function ending in a single commit on
 * the session it is given. Form values are copied onto the model by one shared helper, so creation
 * and edit write the same columns. Refusals are thrown as http::UserError before anything is
 * written. The two switches store the new state and delete remembered sign-ins in one transaction,
 * then end tracked sessions once that is committed.
 */
#include "app/superadmin/cabinet_writer.hpp"

#include <nlohmann/json.hpp>

#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/remember_token.hpp"
#include "app/services/records/document_service.hpp"
#include "app/services/user_session_service.hpp"
#include "framework/http/user_error.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::superadmin {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kPraticienDescription = "Professionnel de santé réalisant des bilans et consultations";
// Counts over all practices, so a name or an e-mail held by a user of another one is enough to
// refuse.
constexpr const char* kLoginUsed = "SELECT COUNT(*) FROM users WHERE username = :username OR email = :email";
constexpr const char* kSwitchUser = "UPDATE users SET is_active = :on, updated_at = :now WHERE id = :id";
constexpr const char* kSwitchCabinet = "UPDATE cabinets SET is_active = :on, updated_at = :now WHERE id = :id";
constexpr const char* kEndCabinetRememberTokens =
    "DELETE FROM remember_tokens WHERE user_id IN (SELECT id FROM users WHERE cabinet_id = :c)";
// Creations with a first practitioner take this lock in turn on PostgreSQL (SQLite's BEGIN IMMEDIATE
// serialises every writer), so that the uniqueness checks and the inserts of one are never interleaved
// with another's.
constexpr const char* kCreationLock = "SELECT 1 FROM pg_advisory_xact_lock(7241)";

Json modules_json(const ModuleSwitches& on) {
  Json m = Json::object();
  // The position in the array is what ties a switch to its key, so the order of ModuleSwitches and
  // of kModuleKeys must change together.
  for (std::size_t i = 0; i < on.size(); ++i) m[models::Cabinet::kModuleKeys[i]] = on[i];
  return m;
}

void assign(models::Cabinet& c, const CabinetValues& v) {
  c.nom = v.nom;
  c.adresse = v.adresse;
  c.code_postal = v.code_postal;
  c.ville = v.ville;
  c.telephone = v.telephone;
  c.email = v.email;
  c.siret = v.siret;
  c.is_active = v.is_active;
  c.specialty_id = v.specialty_id;
  // Replaces the whole stored object: a key outside kModuleKeys does not survive an edit.
  c.modules_enabled = modules_json(v.modules);
}

}  // namespace

// Starts with everything on and lets only a stored boolean change a switch. A value that is not an
// object gives five switches on; {key: false} turns that one off, while 0 or "false" under the key
// is ignored.
ModuleSwitches shown_modules(const models::Cabinet& cabinet) {
  ModuleSwitches on{true, true, true, true, true};
  const Json& stored = cabinet.modules_enabled;
  if (!stored.is_object()) return on;
  for (std::size_t i = 0; i < on.size(); ++i) {
    auto it = stored.find(models::Cabinet::kModuleKeys[i]);
    if (it != stored.end() && it->is_boolean()) on[i] = it->get<bool>();
  }
  return on;
}

models::Cabinet create_cabinet(sql::Session& s, const CabinetValues& values) {
  models::Cabinet c;
  assign(c, values);
  c = models::Cabinet::create(s, std::move(c));
  s.commit();
  return c;
}

void update_cabinet(sql::Session& s, models::Cabinet& cabinet, const CabinetValues& values,
                    std::int64_t acting_cabinet_id) {
  // Tested before assign, so a refusal leaves the caller's model as it was loaded.
  if (cabinet.id == acting_cabinet_id && !values.is_active) throw http::UserError(kOwnCabinet);
  assign(cabinet, values);
  cabinet.save(s);
  s.commit();
}

CreatedCabinet create_cabinet_with_practitioner(sql::Session& s, const services::DocumentService& documents,
                                                const CabinetValues& cabinet, const PractitionerValues& practitioner) {
  // The hash is made before the transaction: it takes a while, and the lock must not wait for it.
  models::User user;
  user.set_password(practitioner.password);

  // Ends any transaction already open on the session so that the next one can start in immediate
  // mode. Uncommitted work on `s` is lost here, so callers must not have any pending.
  s.rollback();
  s.begin(sql::TxMode::immediate);
  // PostgreSQL releases this lock by itself when the transaction ends, by commit or rollback.
  if (s.is_postgresql()) s.query(kCreationLock);
  if (models::Cabinet::find_by_nom(s, cabinet.nom)) throw http::UserError(kNameTaken);
  const auto used = s.scalar(kLoginUsed, {{"username", practitioner.username}, {"email", practitioner.email}});
  if (used && used->as_int() > 0) throw http::UserError(kLoginTaken);

  // Whatever the form says, a practice created with its practitioner starts active.
  CabinetValues active = cabinet;
  active.is_active = true;
  models::Cabinet created;
  assign(created, active);
  created = models::Cabinet::create(s, std::move(created));

  auto role = models::Role::find_by_name(s, models::roles::kPraticien);
  if (!role) {
    // The id 0 holds the place until the insert returns the real one, which the user row needs
    // below.
    models::Role r{0, models::roles::kPraticien, std::string(kPraticienDescription), sql::utc_now()};
    r.id = s.insert("roles", models::Role::fields().insert_params(r));
    role = r;
  }

  user.cabinet_id = created.id;
  user.username = practitioner.username;
  user.email = practitioner.email;
  user.first_name = practitioner.first_name;
  user.last_name = practitioner.last_name;
  user.phone = practitioner.phone;
  user.adresse = practitioner.adresse;
  user.numero_rpps = practitioner.numero_rpps;
  user.role_id = role->id;
  user.role_name = role->name;
  user.is_active = true;
  user = models::User::create(s, std::move(user));

  models::ParametresOrthoptiste settings;
  settings.cabinet_id = created.id;
  settings.nom = practitioner.last_name;
  settings.prenom = practitioner.first_name;
  settings.email = practitioner.email;
  settings.telephone = practitioner.phone;
  settings.adresse = practitioner.adresse;
  settings.numero_rpps = practitioner.numero_rpps;
  settings.created_at = settings.updated_at = sql::utc_now();
  s.insert(models::ParametresOrthoptiste::kTable, models::ParametresOrthoptiste::fields().insert_params(settings));

  documents.create_default_templates(s, created.id);
  s.commit();
  return {std::move(created), std::move(user)};
}

bool toggle_cabinet(sql::Session& s, services::UserSessionService& sessions, models::Cabinet& cabinet,
                    std::int64_t acting_cabinet_id) {
  // Only switching off is refused; the same call may switch an inactive practice back on.
  if (cabinet.id == acting_cabinet_id && cabinet.is_active) throw http::UserError(kOwnCabinet);
  cabinet.is_active = !cabinet.is_active;
  s.execute(kSwitchCabinet, {{"on", cabinet.is_active}, {"now", sql::utc_now()}, {"id", cabinet.id}});
  // The deleted tokens do not come back when the practice is switched on again.
  if (!cabinet.is_active) s.execute(kEndCabinetRememberTokens, {{"c", cabinet.id}});
  s.commit();
  // Runs after the commit, so a failed commit leaves the tracked sessions alone.
  if (!cabinet.is_active) sessions.deactivate_cabinet_sessions(cabinet.id);
  return cabinet.is_active;
}

models::User toggle_user(sql::Session& s, services::UserSessionService& sessions, std::int64_t cabinet_id,
                         std::int64_t user_id, std::int64_t acting_user_id) {
  auto user = models::User::find(s, user_id);
  // An unknown id and a user of another practice get the same refusal.
  if (!user || user->cabinet_id != cabinet_id) throw http::UserError(kUserNotInCabinet);
  if (user->id == acting_user_id && user->is_active) throw http::UserError(kOwnAccount);
  user->is_active = !user->is_active;
  s.execute(kSwitchUser, {{"on", user->is_active}, {"now", sql::utc_now()}, {"id", user->id}});
  if (!user->is_active) models::RememberToken::end_all(s, user->id);
  s.commit();
  if (!user->is_active) sessions.deactivate_user_sessions(user->id);
  return *user;
}

}  // namespace qn::superadmin
