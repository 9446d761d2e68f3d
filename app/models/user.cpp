/*
 * Stores and loads users, roles and permissions, and seeds the rows a new installation needs. The
 * field lists drive both the table definitions and the SQL text, which is built once and shared by
 * the lookups. Seeding has an order: insert_roles, then insert_permissions, which passes over
 * roles it can't find, then the bootstrap accounts, of which the admin needs its role to exist.
 * User::create, save and remove leave the commit to the caller, while the seeding functions and
 * update_last_login commit the session themselves. Database errors on user writes leave as
 * refusals with a French message for the user.
 */
#include "app/models/user.hpp"

#include <cstdlib>

#include "app/models/cabinet.hpp"
#include "app/models/model_error.hpp"
#include "app/models/tables.hpp"
#include "app/utils/passwords.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/utf8.hpp"

namespace qn::models {
namespace {

using namespace qn::sql;




struct RoleSeed {
  const char *name, *description;
};
// kSuperAdmin is not in this list; create_super_admin inserts that role when needed. A role added
// here gets no permissions until insert_permissions loops over its name and seeded_pairs has a
// branch for it.
const RoleSeed kRoles[] = {
    {roles::kAdmin, "Administrateur avec tous les droits"},
    {roles::kPraticien, "Professionnel de santé réalisant des bilans et consultations"},
    {roles::kSecretaire, "Personnel administratif du cabinet"},
    {roles::kPatient, "Patient avec accès à ses propres données"},
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Gives 35 pairs: 2 for users, 7 resources times 4 actions, and 5 single ones. Users get only read
// and update here, so neither creating nor deleting accounts is granted by these pairs.
Pairs admin_pairs() {
  Pairs p{{"users", "read"}, {"users", "update"}};
  for (const char* r : {"patients", "bilans", "documents", "comptabilite", "taches", "planning", "reeducation"})
    for (const char* a : {"create", "read", "update", "delete"}) p.emplace_back(r, a);
  p.insert(p.end(), {{"parametres", "read"}, {"parametres", "update"}, {"ai", "use"}, {"exports", "create"}, {"config", "update"}});
  return p;
}

// Gives 13 pairs: 4 resources times 3 actions, plus exports. Delete is left out for all of them.
Pairs secretaire_pairs() {
  Pairs p;
  for (const char* r : {"patients", "comptabilite", "taches", "planning"})
    for (const char* a : {"create", "read", "update"}) p.emplace_back(r, a);
  p.emplace_back("exports", "create");
  return p;
}

// An unset variable is read as an empty string, so it fails the length check and throws just as a
// short password does. The message names the variable and not its value.
std::string bootstrap_password(const char* variable) {
  const char* v = std::getenv(variable);
  std::string password = v ? v : "";
  if (qn::text::utf8_length(password) < 12)
    throw BootstrapError(std::string(variable) + " must be explicitly configured with at least 12 characters");
  return password;
}

// Both spellings are tested because some databases report the constraint's name and others, such
// as SQLite, the columns. An error that mentions neither gets the username message. Callers rely
// on this never returning: after a failed insert, create would otherwise go on with a user that
// has no row.
[[noreturn]] void refuse_user(Session& s, const DatabaseError& e) {
  // The two uniqueness rules of a practice have their own messages (those of the user forms).
  const bool email = e.mentions("uq_user_cabinet_email") || e.mentions("users.email");
  refuse(s, e,
         email ? "Cette adresse email est déjà utilisée. Veuillez en choisir une autre."
               : "Ce nom d'utilisateur existe déjà. Veuillez en choisir un autre.");
}

}  // namespace

const Model<Role>& Role::fields() {
  static const Model<Role> m{"roles",
                             {{&Role::id, col::id()},
                              {&Role::name, col::string("name", 50).not_null().unique_key()},
                              {&Role::description, col::string("description", 255)},
                              {&Role::created_at, col::date_time("created_at")}}};
  return m;
}

const Model<Permission>& Permission::fields() {
  static const Model<Permission> m{"permissions",
                                   {{&Permission::id, col::id()},
                                    {&Permission::role_id, col::integer("role_id").indexed().not_null().refs("roles")},
                                    {&Permission::resource, col::string("resource", 50).not_null()},
                                    {&Permission::action, col::string("action", 50).not_null()},
                                    {&Permission::created_at, col::date_time("created_at")}}};
  return m;
}

// Both uniqueness rules include cabinet_id, so two practices may each have a user with the same
// username or email. role_name is not listed because it is no column of users; it comes from the
// join with roles.
const Model<User>& User::fields() {
  static const Model<User> m{
      "users",
      {{&User::id, col::id()},
       {&User::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&User::username, col::string("username", 80).not_null()},
       {&User::email, col::string("email", 120).not_null()},
       field(&User::password_hash, col::string("password_hash", 255).not_null()).not_in_dict(),
       {&User::first_name, col::string("first_name", 80).not_null()},
       {&User::last_name, col::string("last_name", 80).not_null()},
       {&User::role_id, col::integer("role_id").indexed().not_null().refs("roles")},
       {&User::is_active, col::boolean("is_active").default_to(true)},
       {&User::last_login, col::date_time("last_login")},
       {&User::created_at, col::date_time("created_at")},
       {&User::updated_at, col::date_time("updated_at")},
       {&User::first_use, col::boolean("first_use").default_to(true)},
       {&User::phone, col::string("phone", 20)},
       {&User::adresse, col::text("adresse")},
       {&User::numero_rpps, col::string("numero_rpps", 20)},
       {&User::rdv_en_ligne_enabled, col::boolean("rdv_en_ligne_enabled").not_null().default_to(false)},
       {&User::notifications_paiement_actives,
        col::boolean("notifications_paiement_actives").not_null().default_to(true)}},
      {{"uq_user_cabinet_username", {"cabinet_id", "username"}}, {"uq_user_cabinet_email", {"cabinet_id", "email"}}},
      {{"idx_user_cabinet_username", {"cabinet_id", "username"}}, {"idx_user_cabinet_email", {"cabinet_id", "email"}}}};
  return m;
}

// roles comes first because permissions and users both refer to it. users also refers to cabinets,
// which is not part of this list.
std::vector<Table> user_tables() {
  return {Role::fields().table(), Permission::fields().table(), User::fields().table()};
}

namespace {

// Statements of roles, permissions and users, built once from the field lists.
struct UserSql {
  const std::string role_by_name = "SELECT " + Role::fields().select_list() + " FROM roles WHERE name = :name";
  // Users carry their role's name, joined.
  const std::string user_select =
      "SELECT " + User::fields().select_list("u") + ", r.name AS role_name FROM users u JOIN roles r ON r.id = u.role_id";
  // Members are initialised in the order they are declared, so this must stay below user_select,
  // as it copies its text.
  const std::string user_by_id = user_select + " WHERE u.id = :id";

  static constexpr const char* kRolePairs = "SELECT resource, action FROM permissions WHERE role_id = :r";
  static constexpr const char* kRoleName = "SELECT name FROM roles WHERE id = :id";
  static constexpr const char* kDeleteUser = "DELETE FROM users WHERE id = :id";
  static constexpr const char* kHasPermission =
      "SELECT 1 FROM permissions WHERE role_id = :r AND resource = :res AND action = :a";
  static constexpr const char* kSetLastLogin = "UPDATE users SET last_login = :t WHERE id = :id";
  static constexpr const char* kIsSuperAdmin =
      "SELECT 1 FROM users u JOIN roles r ON r.id = u.role_id WHERE u.id = :id AND r.name = :sa";
  static constexpr const char* kPracticeHasRole = "SELECT 1 FROM users WHERE cabinet_id = :c AND role_id = :r";
  static constexpr const char* kAnyWithRole = "SELECT 1 FROM users WHERE role_id = :r";
};

const UserSql& user_statements() {
  static const UserSql q;
  return q;
}

}  // namespace

// --- Role and Permission ---

Role Role::from_row(const Row& r) { return fields().from_row(r); }

std::optional<Role> Role::find_by_name(Session& s, const std::string& name) {
  auto r = s.query_one(user_statements().role_by_name, {{"name", name}});
  if (!r) return std::nullopt;
  return from_row(*r);
}

// Can be run again: a role already present by name is left as it is, so a changed description in
// kRoles does not reach existing rows.
void Role::insert_roles(Session& s) {
  const auto now = utc_now();
  for (const auto& seed : kRoles)
    if (!find_by_name(s, seed.name))
      s.insert("roles", fields().insert_params(Role{0, seed.name, seed.description, now}));
  s.commit();
}

// Admin and praticien share one list, so a change to admin_pairs affects both. An unknown role
// name gets an empty list rather than an error.
std::vector<std::pair<std::string, std::string>> Permission::seeded_pairs(const std::string& role_name) {
  if (role_name == roles::kAdmin || role_name == roles::kPraticien) return admin_pairs();
  if (role_name == roles::kSecretaire) return secretaire_pairs();
  if (role_name == roles::kPatient) return {{"own_data", "read"}, {"own_data", "update"}};
  return {};
}

// Only adds what is missing: pairs granted by other means stay, and a pair taken out of the seed
// list is not withdrawn from existing roles. A seeded pair that was deleted by hand comes back on
// the next run.
void Permission::insert_permissions(Session& s) {
  const auto now = utc_now();
  for (const char* name : {roles::kAdmin, roles::kPraticien, roles::kSecretaire, roles::kPatient}) {
    auto role = Role::find_by_name(s, name);
    if (!role) continue;
    // What the role has, read once rather than one look-up per pair.
    std::vector<std::pair<std::string, std::string>> have;
    for (const auto& r : s.query(UserSql::kRolePairs, {{"r", role->id}}))
      have.emplace_back(r.get<std::string>("resource"), r.get<std::string>("action"));
    for (const auto& pair : seeded_pairs(name)) {
      if (std::find(have.begin(), have.end(), pair) != have.end()) continue;
      s.insert("permissions", fields().insert_params(Permission{0, role->id, pair.first, pair.second, now}));
      // Recording the new pair keeps a pair listed twice in the seed from being inserted twice.
      have.push_back(pair);
    }
  }
  s.commit();
}

// --- User ---

User User::from_row(const Row& r) {
  User u = fields().from_row(r);
  // The test allows rows read without the join on roles; for those role_name keeps its default.
  if (r.has("role_name")) u.role_name = r.get<std::string>("role_name");
  return u;
}

std::optional<User> User::find(Session& s, std::int64_t id) {
  auto r = s.query_one(user_statements().user_by_id, {{"id", id}});
  if (!r) return std::nullopt;
  return from_row(*r);
}

// `where` becomes part of the SQL text, so values belong in `params` as named parameters. Its
// columns need the prefixes u. or r. of the join, since names such as id exist in both tables. An
// empty `where` returns the users of every practice.
std::vector<User> User::query(Session& s, const std::string& where, const Params& params) {
  std::vector<User> out;
  std::string sql = user_statements().user_select;
  if (!where.empty()) sql += " WHERE " + where;
  for (const auto& r : s.query(sql, params)) out.push_back(from_row(r));
  return out;
}

User User::create(Session& s, User u) {
  const auto now = utc_now();
  if (!u.created_at) u.created_at = now;
  // Overwrites any updated_at the caller set, so a new row starts with two equal time stamps.
  u.updated_at = u.created_at;
  try {
    u.id = s.insert("users", fields().insert_params(u));
  } catch (const DatabaseError& e) {
    refuse_user(s, e);
  }
  // The insert does not supply the role's name, so it is read here for the returned user to match
  // one loaded through the join.
  if (auto r = s.scalar(UserSql::kRoleName, {{"id", u.role_id}})) u.role_name = r->as_string();
  return u;
}

void User::save(Session& s) {
  updated_at = utc_now();
  try {
    s.update("users", id, fields().update_params(*this));
  } catch (const DatabaseError& e) {
    refuse_user(s, e);
  }
  // role_id may have changed since the user was loaded, so the name is read again to keep the two
  // in step.
  if (auto r = s.scalar(UserSql::kRoleName, {{"id", role_id}})) role_name = r->as_string();
}

void User::remove(Session& s) {
  try {
    s.execute(UserSql::kDeleteUser, {{"id", id}});
  } catch (const DatabaseError& e) {
    refuse(s, e, "Suppression impossible.");
  }
}

// Changes only the object in memory; the new hash reaches the database through create or save.
void User::set_password(const std::string& password) { password_hash = utils::hash_password(password); }

bool User::check_password(const std::string& password) const { return utils::verify_password(password_hash, password); }

// Asks the database on each call and needs an exact match of resource and action. No role is
// exempt: one without permission rows is refused everything here.
bool User::has_permission(Session& s, const std::string& resource, const std::string& action) const {
  return s.query_one(UserSql::kHasPermission, {{"r", role_id}, {"res", resource}, {"a", action}}).has_value();
}

// Joins each pair with a dot, for example patients and read become "patients.read". The query has
// no ORDER BY, so callers should not count on the order.
std::vector<std::string> User::permission_names(Session& s) const {
  std::vector<std::string> out;
  for (const auto& r : s.query(UserSql::kRolePairs, {{"r", role_id}}))
    out.push_back(r.get<std::string>("resource") + "." + r.get<std::string>("action"));
  return out;
}

// Writes this one column and leaves updated_at alone, so a login does not look like an edit. The
// commit also makes permanent whatever else is pending in the session.
void User::update_last_login(Session& s) {
  last_login = utc_now();
  s.execute(UserSql::kSetLastLogin, {{"t", *last_login}, {"id", id}});
  s.commit();
}

// Returns a condition and its parameters for User::query, whose alias u it uses. With both filters
// it reads "1 = 1 AND u.role_id <> :superadmin_role_id AND u.cabinet_id = :cabinet_id"; the
// leading 1 = 1 lets each filter start with AND. If the role does not exist, no user can hold it
// and that filter is dropped. Without a cabinet_id the condition covers all practices.
std::pair<std::string, Params> User::get_non_superadmin_users_query(Session& s, std::optional<std::int64_t> cabinet_id) {
  std::string where = "1 = 1";
  Params params;
  if (auto sa = Role::find_by_name(s, roles::kSuperAdmin)) {
    where += " AND u.role_id <> :superadmin_role_id";
    params.emplace_back("superadmin_role_id", sa->id);
  }
  if (cabinet_id) {
    where += " AND u.cabinet_id = :cabinet_id";
    params.emplace_back("cabinet_id", *cabinet_id);
  }
  return {where, params};
}

bool User::is_user_superadmin(Session& s, std::int64_t user_id) {
  return s.query_one(UserSql::kIsSuperAdmin, {{"id", user_id}, {"sa", roles::kSuperAdmin}}).has_value();
}

// --- Bootstrap ---

namespace {

// Filled by position in the two functions below, so reordering members can swap texts without a
// compile error, as five of them share one type.
struct BootstrapAccount {
  std::int64_t cabinet_id;
  std::int64_t role_id;
  const char* password_variable;
  const char* username;
  const char* email;
  const char* first_name;
  const char* last_name;
};

// The password is read (and its length checked) only once the account is known to be missing.
User create_bootstrap_user(Session& s, const BootstrapAccount& a) {
  // Comes before any write, so a missing or short password throws without leaving a partial user.
  const std::string password = bootstrap_password(a.password_variable);
  User u;
  u.cabinet_id = a.cabinet_id;
  u.username = a.username;
  u.email = a.email;
  u.first_name = a.first_name;
  u.last_name = a.last_name;
  u.role_id = a.role_id;
  u.set_password(password);
  u = User::create(s, std::move(u));
  s.commit();
  return u;
}

}  // namespace

// Returns nothing when the given practice is unknown, the admin role has not been seeded, or the
// practice already has an admin. Without an id it works on the practice from
// create_default_cabinet.
std::optional<User> create_admin_user(Session& s, std::optional<std::int64_t> cabinet_id) {
  std::optional<Cabinet> cabinet;
  if (cabinet_id) {
    cabinet = Cabinet::find(s, *cabinet_id);
    if (!cabinet) return std::nullopt;
  } else {
    cabinet = Cabinet::create_default_cabinet(s);
  }
  auto admin = Role::find_by_name(s, roles::kAdmin);
  if (!admin) return std::nullopt;
  // Looks for any user with the role in this practice, whatever their username and even if
  // inactive, so a renamed admin is not joined by a second one.
  if (s.query_one(UserSql::kPracticeHasRole, {{"c", cabinet->id}, {"r", admin->id}}))
    return std::nullopt;
  return create_bootstrap_user(s, {cabinet->id, admin->id, "ADMIN_PASSWORD", "admin", "admin@quillarion.localhost",
                                   "Administrateur", "Système"});
}

std::optional<User> create_super_admin(Session& s) {
  auto role = Role::find_by_name(s, roles::kSuperAdmin);
  if (!role) {
    s.insert("roles", Role::fields().insert_params(Role{0, roles::kSuperAdmin, "Super administrateur multi-cabinets", utc_now()}));
    s.commit();
    // Read again so that `role` holds the stored row with its id, needed for the checks and the
    // account below.
    role = Role::find_by_name(s, roles::kSuperAdmin);
  }
  auto cabinet = Cabinet::find_by_nom(s, "Système");
  if (!cabinet) {
    Cabinet c;
    c.nom = "Système";
    c.adresse = "Cabinet système pour SuperAdmin";
    c.is_active = true;
    cabinet = Cabinet::create(s, std::move(c));
    s.commit();
  }
  // Unlike the admin check, this looks across all practices: one super admin anywhere is enough.
  // By now the role and the "Système" practice are committed, so they remain even when no account
  // is created or the password is refused.
  if (s.query_one(UserSql::kAnyWithRole, {{"r", role->id}})) return std::nullopt;
  return create_bootstrap_user(s, {cabinet->id, role->id, "SUPERADMIN_PASSWORD", "superadmin",
                                   "superadmin@quillarion.localhost", "Super", "Administrateur"});
}

}  // namespace qn::models
