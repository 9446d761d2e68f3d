/*
 * Applies the rules for the user accounts of a practice and writes them to the database, along
 * with the practice key copies and Redis entries that hang on them. A form post goes through
 * refuse_role and clashes before create or update, which do not repeat those checks. Each write
 * commits first and then touches the key store or Redis, since neither is covered by the SQL
 * transaction. The key store and Redis handles are the only shared state, and either may be null.
 * Refusals leave as http::UserError, while the key sharing and re-wrapping steps only log their
 * failures because the account change already stands.
 */
#include "app/auth/user_admin_service.hpp"

#include <algorithm>
#include <stdexcept>

#include "app/models/account_rules.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/model_error.hpp"
#include "app/models/remember_token.hpp"
#include "app/models/roles.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/keys/key_manager.hpp"
#include "app/services/keys/recovery_key_service.hpp"
#include "app/services/redis_service.hpp"
#include "app/utils/pagination.hpp"
#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::auth {

namespace {

using models::User;
namespace roles = models::roles;

struct Sql {
  static constexpr const char* kRoles = "SELECT id, name FROM roles ORDER BY id";
  static constexpr const char* kRoleName = "SELECT name FROM roles WHERE id = :id";
  static constexpr const char* kUsernameAnywhere = "SELECT 1 FROM users WHERE username = :v";
  static constexpr const char* kUsernameInPractice = "SELECT 1 FROM users WHERE username = :v AND cabinet_id = :c";
  static constexpr const char* kEmailAnywhere = "SELECT 1 FROM users WHERE email = :v";
  static constexpr const char* kEmailInPractice = "SELECT 1 FROM users WHERE email = :v AND cabinet_id = :c";
  // Must keep the same condition as kPage: the total counted here decides which pages exist there.
  static constexpr const char* kCount =
      "SELECT COUNT(*) FROM users u JOIN roles r ON r.id = u.role_id WHERE u.cabinet_id = :c AND r.name <> :sa";
  // Only the tail of a query, from the condition onwards, so it relies on User::query naming the
  // tables u and r. Ending the sort on u.id gives two users with the same names a fixed order, so
  // neither repeats nor vanishes between pages.
  static constexpr const char* kPage =
      "u.cabinet_id = :c AND r.name <> :sa ORDER BY u.last_name, u.first_name, u.id LIMIT :limit OFFSET :offset";
  // Other active Admins of the practice than the user named (0: none).
  static constexpr const char* kOtherAdministrators =
      "SELECT COUNT(*) FROM users u JOIN roles r ON r.id = u.role_id WHERE u.cabinet_id = :c AND u.id <> :id"
      " AND u.is_active = :on AND r.name = :admin";
  static constexpr const char* kActiveTrackedSessions =
      "SELECT id FROM user_sessions WHERE user_id = :id AND is_active = :on";
  static constexpr const char* kEndTrackedSessions =
      "UPDATE user_sessions SET is_active = :off, logout_time = :now WHERE user_id = :id AND is_active = :on";
  // Unlike kActiveTrackedSessions, this takes ended sessions too, because a deletion removes every
  // row of the user.
  static constexpr const char* kTrackedSessions = "SELECT id FROM user_sessions WHERE user_id = :id";
  static constexpr const char* kDeleteKeys = "DELETE FROM cabinet_keys WHERE user_id = :id";
  static constexpr const char* kKeyCopy = "SELECT 1 FROM cabinet_keys WHERE user_id = :id AND cabinet_id = :c";
  static constexpr const char* kDeleteSessions = "DELETE FROM user_sessions WHERE user_id = :id";
};

// An unknown id gives an empty name. refuse_role reads that as a role that does not exist, and
// update as a role other than Admin.
std::string role_name_of(sql::Session& s, std::int64_t role_id) {
  auto v = s.scalar(Sql::kRoleName, {{"id", role_id}});
  return v ? v->as_string() : std::string();
}

std::string user_names(const User& u) { return u.first_name + " " + u.last_name; }

// Refuses the change when `user` is an active Admin now, will not be one afterwards, and no other active
// Admin of the practice remains: the practice would be left to the super-administrator. The practice row
// is locked first, so that two Admins demoting each other at once cannot both pass.
void keep_an_administrator(sql::Session& s, const User& user, bool stays_administrator) {
  // Both tests read the account as it was loaded, so the call has to come before new values are
  // copied into `user`. An inactive Admin passes at once: it was not counted among the active
  // ones, so losing it changes nothing.
  if (stays_administrator || !user.is_active || user.role_name != roles::kAdmin) return;
  s.lock_row("cabinets", user.cabinet_id);
  const auto others = s.scalar(Sql::kOtherAdministrators,
                               {{"c", user.cabinet_id}, {"id", user.id}, {"on", true}, {"admin", roles::kAdmin}});
  // The rollback ends the transaction, which releases the row lock and drops pending changes
  // before the exception leaves.
  if (!others || others->as_int() == 0) {
    s.rollback();
    throw http::UserError(kLastAdministratorMessage);
  }
}

// Leaves role_name, cabinet_id and the password alone: the practice is never taken from the form,
// and after this call role_id may be newer than role_name.
void copy_values(User& u, const UserValues& v) {
  u.username = v.username;
  u.email = v.email;
  u.first_name = v.first_name;
  u.last_name = v.last_name;
  u.role_id = v.role_id;
  u.phone = v.phone;
  u.adresse = v.adresse;
  u.numero_rpps = v.numero_rpps;
  u.is_active = v.is_active;
}

// A super-administrator looks everywhere; anyone else within its practice.
bool taken(sql::Session& s, const User& acting, const char* anywhere, const char* in_practice,
           const std::string& value) {
  // A value used in another practice therefore clashes for a super-administrator only; the query
  // for anyone else cannot see it.
  if (acting.is_super_admin()) return s.query_one(anywhere, {{"v", value}}).has_value();
  return s.query_one(in_practice, {{"v", value}, {"c", acting.cabinet_id}}).has_value();
}

// The text is built from the fields `user` holds at the time of the call, so after an update the
// row carries the new username and names.
void audit_user(sql::Session& s, const services::Actor& actor, const char* action, const User& user, const std::string& what) {
  services::audit::log_action(s, actor.user_id, action,
                    {.resource_type = "user",
                     .resource_id = user.id,
                     .details = what + " de l'utilisateur " + user.username + " (" + user_names(user) + ")"},
                    actor.ctx);
}

}  // namespace

UserAdminService::UserAdminService(std::shared_ptr<services::KeyManager> keys, std::shared_ptr<services::RedisService> redis)
    : keys_(std::move(keys)), redis_(std::move(redis)) {}

namespace {

// Whether `acting` may give the role (`role_id`, `name`): see role_choices.
bool may_give(const User& acting, std::int64_t role_id, const std::string& name, const User* edited) {
  // The order of the tests matters. SuperAdmin is refused even to those who manage accounts, who
  // may give any other role. Anyone else editing an account may only leave its role as it is,
  // whatever the ranks; ranks count on creation alone, where a role equal to or below the acting
  // user's own is allowed.
  if (name == roles::kSuperAdmin) return false;
  if (models::manages_accounts(acting)) return true;
  if (edited) return role_id == edited->role_id;
  return models::role_rank(name) <= models::role_rank(acting.role_name);
}

}  // namespace

// Builds the (id as text, label) pairs of the form's role list, in id order, keeping the roles
// may_give allows. The kOrthoptiste role is stricter than may_give: it is listed only when someone
// who does not manage accounts edits an account already holding it, and never on creation.
std::vector<std::pair<std::string, std::string>> UserAdminService::role_choices(sql::Session& s, const User& acting,
                                                                                const User* edited) const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : s.query(Sql::kRoles)) {
    const auto name = r.get<std::string>("name");
    const auto id = r.get<std::int64_t>("id");
    // An account of the older role keeps it on its own edit page: it is its current value.
    if (name == roles::kOrthoptiste && !(edited && edited->role_id == id && !models::manages_accounts(acting))) continue;
    if (!may_give(acting, id, name, edited)) continue;
    out.emplace_back(std::to_string(id), name == roles::kPraticien ? "Praticien(ne)" : name);
  }
  return out;
}

// Only records the attempt; the caller still has to throw the refusal. `target_id` is empty when
// the refused action was a creation, as no account exists yet.
void UserAdminService::audit_refusal(sql::Session& s, const services::Actor& actor, const User& acting,
                                     std::optional<std::int64_t> target_id, const std::string& what) {
  services::audit::log_action(s, actor.user_id, "unauthorized_user_admin_attempt",
                              {.resource_type = "user", .resource_id = target_id, .details = what + " par " + acting.username},
                              actor.ctx);
}

// `current` is the account being edited, or null on creation. A value left unchanged is not looked
// up, otherwise the account would clash with its own row: changing only the email runs only the
// email query. Empty values are skipped, and both clashes can be returned together so the form
// shows them at once.
std::vector<Clash> UserAdminService::clashes(sql::Session& s, const User& acting, const std::string& username,
                                             const std::string& email, const User* current) const {
  std::vector<Clash> out;
  if (!username.empty() && (!current || username != current->username) &&
      taken(s, acting, Sql::kUsernameAnywhere, Sql::kUsernameInPractice, username))
    out.push_back({"username", "Ce nom d'utilisateur existe déjà. Veuillez en choisir un autre."});
  if (!email.empty() && (!current || email != current->email) &&
      taken(s, acting, Sql::kEmailAnywhere, Sql::kEmailInPractice, email))
    out.push_back({"email", "Cette adresse email est déjà utilisée. Veuillez en choisir une autre."});
  return out;
}

void UserAdminService::refuse_role(sql::Session& s, const User& acting, std::int64_t role_id, const User* edited,
                                   const services::Actor& actor) const {
  const std::string name = role_name_of(s, role_id);
  // Tested before may_give, which would refuse this role as well, but with the general message, a
  // 403 and an audit row.
  if (name == roles::kSuperAdmin) throw http::UserError(kSuperAdminRoleMessage);
  // A role the table does not hold is the form's own refusal (not a valid choice).
  if (name.empty() || may_give(acting, role_id, name, edited)) return;
  audit_refusal(s, actor, acting, edited ? std::optional<std::int64_t>(edited->id) : std::nullopt,
                edited ? "Tentative de changement du rôle de l'utilisateur " + edited->username + " en " + name
                       : "Tentative de création d'un utilisateur " + name);
  throw http::UserError(kAccountRefusedMessage, 403);
}

// The page returned is the one page_window settled on, which callers should use rather than the
// number they asked for. When the window has no parameters the second query is skipped and the
// items stay empty.
UsersPage UserAdminService::list(sql::Session& s, int page, const services::Actor& actor) const {
  UsersPage out;
  const auto window =
      utils::page_window(s, Sql::kCount, {{"c", actor.cabinet_id}, {"sa", roles::kSuperAdmin}}, page, out.per_page);
  out.page = window.page;
  out.total = window.total;
  if (window.page_params) out.items = User::query(s, Sql::kPage, *window.page_params);
  services::audit::log_action(s, actor.user_id, "view_users_list", {.details = "Consultation de la liste des utilisateurs"},
                    actor.ctx);
  return out;
}

User UserAdminService::create(sql::Session& s, const UserValues& values, const std::string& password,
                              const services::Actor& actor) const {
  User u;
  copy_values(u, values);
  // The practice comes from the acting user and the account starts active, whatever `values` says.
  u.cabinet_id = actor.cabinet_id;
  u.is_active = true;
  u.set_password(password);
  try {
    // The returned record replaces the local one because the steps below need the id given by the
    // database.
    u = User::create(s, std::move(u));
  } catch (const models::ModelError& e) {
    throw http::UserError(e.what());
  }
  // Committed before the key work, so a failure there leaves a usable account without a copy of
  // the practice key, and a log line.
  s.commit();
  try {
    // Thrown inside the try on purpose: a missing key store ends in the same log line as a failing
    // one.
    if (!keys_) throw std::runtime_error("Dedicated volatile key store is required");
    if (!keys_->setup_key_for_new_user(actor.user_id, u.id, u.cabinet_id, password))
      QN_LOG_WARNING("Utilisateur {} créé sans copie de la clé du cabinet {}", u.id, u.cabinet_id);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur partage/création clé cabinet: {}", e.what());
  }
  drop_practitioner_lists(u.cabinet_id);
  audit_user(s, actor, "create_user", u, "Création");
  return u;
}

void UserAdminService::update(sql::Session& s, User& user, const UserValues& values, const services::Actor& actor) const {
  // True only if the account ends up both active and Admin. For the sole active Admin, unticking
  // the active flag or picking another role makes it false, the count of others is 0 and the
  // update is refused.
  const bool stays = values.is_active && role_name_of(s, values.role_id) == roles::kAdmin;
  keep_an_administrator(s, user, stays);
  copy_values(user, values);
  try {
    user.save(s);
  } catch (const models::ModelError& e) {
    throw http::UserError(e.what());
  }
  // A deactivated account keeps no remember-me cookie that would sign in again once it is reactivated.
  if (!user.is_active) models::RememberToken::end_all(s, user.id);
  s.commit();
  drop_practitioner_lists(user.cabinet_id);
  audit_user(s, actor, "update_user", user, "Modification");
}

// Works in two modes. On their own account the user must prove the current password, which also
// serves to re-wrap their key copy. On someone else's, `current` is ignored, the target's sessions
// are ended and the key copy is made again from the acting user's side.
void UserAdminService::reset_password(sql::Session& s, User& user, const std::string& current,
                                      const std::string& password, const services::Actor& actor) const {
  const bool own = user.id == actor.user_id;
  if (own && (current.empty() || !user.check_password(current)))
    throw http::UserError("Mot de passe actuel incorrect.");
  user.set_password(password);
  user.save(s);
  models::RememberToken::end_all(s, user.id);
  // Whoever knew the old password is signed out: the browsers go at their next request (their sign-in
  // no longer matches the password), their tracked sessions and Redis records here.
  std::vector<std::string> tracked;
  if (!own) {
    // The ids are read before the update, since afterwards no row would match the active filter
    // and the Redis records could not be found.
    for (const auto& r : s.query(Sql::kActiveTrackedSessions, {{"id", user.id}, {"on", true}}))
      tracked.push_back(r.get<std::string>("id"));
    s.execute(Sql::kEndTrackedSessions, {{"off", false}, {"now", sql::utc_now()}, {"id", user.id}, {"on", true}});
  }
  s.commit();
  if (redis_)
    for (const auto& id : tracked) redis_->remove_user_session(id);
  // The target's copy of the practice key, re-wrapped for the new password; the password stands
  // whatever happens here.
  try {
    if (!keys_) throw std::runtime_error("Dedicated volatile key store is required");
    // Only the owner's path has the old password to open the existing copy. The other path needs
    // the acting user to have the practice key; a false result is logged and the reset goes on.
    const bool ok = own ? keys_->update_password(user.id, user.cabinet_id, current, password)
                        : keys_->share_cabinet_key(actor.user_id, user.id, user.cabinet_id, password);
    if (!ok) QN_LOG_WARNING("Copie de la clé cabinet de l'utilisateur {} non rechiffrée", user.id);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur rechiffrement clé cabinet: {}", e.what());
  }
  // The browsers signed in under the old password go: so does the key they had unwrapped.
  if (!own && keys_) {
    // Caught here so that a key store failure does not stop the audit row below. On an own reset
    // the session key is kept, as the user stays signed in.
    try {
      keys_->clear_session_key(user.id);
    } catch (const std::exception& e) {
      QN_LOG_ERROR("Clé cabinet de l'utilisateur {} non retirée du stockage: {}", user.id, e.what());
    }
  }
  services::audit::log_action(s, actor.user_id, "reset_user_password",
                    {.resource_type = "user",
                     .resource_id = user.id,
                     .details = "Réinitialisation du mot de passe pour " + user.username + " (" + user_names(user) + ")"},
                    actor.ctx);
}

// Tells only that a copy is stored for the user's current practice, not that their present
// password opens it.
bool UserAdminService::holds_key_copy(sql::Session& s, const User& user) const {
  return s.query_one(Sql::kKeyCopy, {{"id", user.id}, {"c", user.cabinet_id}}).has_value();
}

void UserAdminService::remove(sql::Session& s, const User& user, const services::Actor& actor) const {
  if (user.id == actor.user_id) throw http::UserError("Vous ne pouvez pas supprimer votre propre compte.");
  audit_user(s, actor, "delete_user", user, "Suppression");
  // Passing false says the account will not remain an Admin, so deleting the last active one is
  // refused like a demotion.
  keep_an_administrator(s, user, false);
  std::vector<std::string> tracked;
  // Collected while the rows still exist; the Redis records are removed from this list once the
  // commit has gone through.
  for (const auto& r : s.query(Sql::kTrackedSessions, {{"id", user.id}})) tracked.push_back(r.get<std::string>("id"));
  // The schema would cascade these; deleting them here keeps the unit of work explicit.
  s.execute(Sql::kDeleteKeys, {{"id", user.id}});
  s.execute(Sql::kDeleteSessions, {{"id", user.id}});
  models::RememberToken::end_all(s, user.id);
  try {
    // Runs on a copy, leaving the caller's object whole for the message that names the deleted
    // user.
    User(user).remove(s);
  } catch (const models::ModelError&) {
    // Records that still name the user (patients, assessments...) keep the account.
    throw http::UserError("Impossible de supprimer l'utilisateur " + user_names(user) +
                         " : des données du cabinet lui sont rattachées. Désactivez plutôt son compte.");
  }
  s.commit();
  if (redis_)
    for (const auto& id : tracked) redis_->remove_user_session(id);
  if (keys_) keys_->clear_session_key(user.id);
  drop_practitioner_lists(user.cabinet_id);
}

// Returns nothing when there is no key store or the admin's session holds no key, which the page
// answers by asking for a new sign-in. A PDF failure becomes a 500 error. The audit row is written
// only once the PDF exists.
std::optional<std::string> UserAdminService::recovery_code(sql::Session& s, const models::Cabinet& cabinet,
                                                           const User& admin, const services::Actor& actor,
                                                           std::chrono::system_clock::time_point now) const {
  auto key = keys_ ? keys_->get_cabinet_key_from_session(admin.id, cabinet.id) : std::nullopt;
  if (!key) return std::nullopt;
  std::string pdf;
  try {
    pdf = services::RecoveryKeyService::generate_emergency_pdf(cabinet.nom, cabinet.id, *key, admin.get_full_name(), now);
  } catch (const services::RecoveryKeyError& e) {
    throw http::UserError(e.what(), 500);
  }
  services::audit::log_action(s, actor.user_id, "generate_recovery_key",
                    {.resource_type = "cabinet",
                     .resource_id = cabinet.id,
                     .details = "Génération du code de secours pour le cabinet " + cabinet.nom},
                    actor.ctx);
  return pdf;
}

bool UserAdminService::has_active_manager(sql::Session& s, std::int64_t cabinet_id) const {
  // Id 0 stands for no one, so nobody is left out of the count. With a single active Admin of id 7
  // this gives 1 and true, whereas keep_an_administrator passes 7, gets 0 and refuses.
  const auto n = s.scalar(Sql::kOtherAdministrators, {{"c", cabinet_id}, {"id", 0}, {"on", true}, {"admin", roles::kAdmin}});
  return n && n->as_int() > 0;
}

// Called after the commit, so a Redis failure is logged and swallowed rather than reported as a
// failed change. For practice 1 it drops "orthoptistes_list:1" itself and whatever matches
// "orthoptistes_list:1:*".
void UserAdminService::drop_practitioner_lists(std::int64_t cabinet_id) const {
  if (!redis_) return;
  try {
    // The practice's own keys only: a bare "{id}*" would also take practice 10's lists for practice 1.
    const std::string prefix = "orthoptistes_list:" + std::to_string(cabinet_id);
    redis_->delete_cache(prefix);
    redis_->delete_cache(prefix + ":*");
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Listes de praticiens du cabinet {} non invalidées: {}", cabinet_id, e.what());
  }
}

}  // namespace qn::auth
