#include "app/models/user.hpp"

#include <cstdlib>

#include "app/models/cabinet.hpp"
#include "app/models/model_error.hpp"
#include "app/models/tables.hpp"
#include "app/utils/passwords.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"
#include "framework/text/utf8.hpp"

namespace qn::models {
namespace {

using namespace qn::sql;




struct RoleSeed {
  const char *name, *description;
};
const RoleSeed kRoles[] = {
    {"Admin", "Administrateur avec tous les droits"},
    {"Praticien", "Professionnel de santé réalisant des bilans et consultations"},
    {"Secrétaire", "Personnel administratif du cabinet"},
    {"Patient", "Patient avec accès à ses propres données"},
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs admin_pairs() {
  Pairs p{{"users", "read"}, {"users", "update"}};
  for (const char* r : {"patients", "bilans", "documents", "comptabilite", "taches", "planning", "reeducation"})
    for (const char* a : {"create", "read", "update", "delete"}) p.emplace_back(r, a);
  p.insert(p.end(), {{"parametres", "read"}, {"parametres", "update"}, {"ai", "use"}, {"exports", "create"}, {"config", "update"}});
  return p;
}

Pairs secretaire_pairs() {
  Pairs p;
  for (const char* r : {"patients", "comptabilite", "taches", "planning"})
    for (const char* a : {"create", "read", "update"}) p.emplace_back(r, a);
  p.emplace_back("exports", "create");
  return p;
}

constexpr const char* kUserSelect = "SELECT u.*, r.name AS role_name FROM users u JOIN roles r ON r.id = u.role_id";

std::string bootstrap_password(const char* variable) {
  const char* v = std::getenv(variable);
  std::string password = v ? v : "";
  if (qn::text::utf8_length(password) < 12)
    throw BootstrapError(std::string(variable) + " must be explicitly configured with at least 12 characters");
  return password;
}

Params user_columns(const User& u) {
  return {{"cabinet_id", u.cabinet_id},
          {"username", u.username},
          {"email", u.email},
          {"password_hash", u.password_hash},
          {"first_name", u.first_name},
          {"last_name", u.last_name},
          {"role_id", u.role_id},
          {"is_active", u.is_active},
          {"last_login", u.last_login},
          {"created_at", u.created_at},
          {"updated_at", u.updated_at},
          {"first_use", u.first_use},
          {"phone", u.phone},
          {"adresse", u.adresse},
          {"numero_rpps", u.numero_rpps},
          {"rdv_en_ligne_enabled", u.rdv_en_ligne_enabled},
          {"notifications_paiement_actives", u.notifications_paiement_actives}};
}

[[noreturn]] void refuse_user(Session& s, const DatabaseError& e) {
  // The two uniqueness rules of a practice have their own messages (those of the user forms).
  const bool email = e.mentions("uq_user_cabinet_email") || e.mentions("users.email");
  refuse(s, e,
         email ? "Cette adresse email est déjà utilisée. Veuillez en choisir une autre."
               : "Ce nom d'utilisateur existe déjà. Veuillez en choisir un autre.");
}

}  // namespace

void register_user_tables() {
  auto& r = TableRegistry::instance();
  r.add(Table{
    "roles",
    {col::id(), col::string("name", 50).not_null().unique_key(), col::string("description", 255),
     col::date_time("created_at")}});
  r.add(Table{
    "permissions",
    {col::id(), col::integer("role_id").not_null().refs("roles"), col::string("resource", 50).not_null(),
     col::string("action", 50).not_null(), col::date_time("created_at")}});
  r.add(Table{
    "users",
    {col::id(),
     col::integer("cabinet_id").not_null().refs("cabinets"),
     col::string("username", 80).not_null(),
     col::string("email", 120).not_null(),
     col::string("password_hash", 255).not_null(),
     col::string("first_name", 80).not_null(),
     col::string("last_name", 80).not_null(),
     col::integer("role_id").not_null().refs("roles"),
     col::boolean("is_active").default_to(true),
     col::date_time("last_login"),
     col::date_time("created_at"),
     col::date_time("updated_at"),
     col::boolean("first_use").default_to(true),
     col::string("phone", 20),
     col::text("adresse"),
     col::string("numero_rpps", 20),
     col::boolean("rdv_en_ligne_enabled").not_null().default_to(false),
     col::boolean("notifications_paiement_actives").not_null().default_to(true)},
    {{"uq_user_cabinet_username", {"cabinet_id", "username"}}, {"uq_user_cabinet_email", {"cabinet_id", "email"}}},
    {{"idx_user_cabinet_username", {"cabinet_id", "username"}}, {"idx_user_cabinet_email", {"cabinet_id", "email"}}}});
}


// --- Role and Permission ---

Role Role::from_row(const Row& r) {
  Role role;
  role.id = r.get<std::int64_t>("id");
  role.name = r.get<std::string>("name");
  role.description = r.opt<std::string>("description");
  role.created_at = r.opt<Timestamp>("created_at");
  return role;
}

std::optional<Role> Role::find_by_name(Session& s, const std::string& name) {
  auto r = s.query_one("SELECT * FROM roles WHERE name = :name", {{"name", name}});
  if (!r) return std::nullopt;
  return from_row(*r);
}

void Role::insert_roles(Session& s) {
  const auto now = utc_now();
  for (const auto& seed : kRoles)
    if (!find_by_name(s, seed.name))
      s.insert("roles", {{"name", seed.name}, {"description", seed.description}, {"created_at", now}});
  s.commit();
}

std::vector<std::pair<std::string, std::string>> Permission::seeded_pairs(const std::string& role_name) {
  if (role_name == "Admin" || role_name == "Praticien") return admin_pairs();
  if (role_name == "Secrétaire") return secretaire_pairs();
  if (role_name == "Patient") return {{"own_data", "read"}, {"own_data", "update"}};
  return {};
}

void Permission::insert_permissions(Session& s) {
  const auto now = utc_now();
  for (const char* name : {"Admin", "Praticien", "Secrétaire", "Patient"}) {
    auto role = Role::find_by_name(s, name);
    if (!role) continue;
    // What the role has, read once rather than one look-up per pair.
    std::vector<std::pair<std::string, std::string>> have;
    for (const auto& r : s.query("SELECT resource, action FROM permissions WHERE role_id = :r", {{"r", role->id}}))
      have.emplace_back(r.get<std::string>("resource"), r.get<std::string>("action"));
    for (const auto& pair : seeded_pairs(name)) {
      if (std::find(have.begin(), have.end(), pair) != have.end()) continue;
      s.insert("permissions",
               {{"role_id", role->id}, {"resource", pair.first}, {"action", pair.second}, {"created_at", now}});
      have.push_back(pair);
    }
  }
  s.commit();
}

// --- User ---

User User::from_row(const Row& r) {
  User u;
  u.id = r.get<std::int64_t>("id");
  u.cabinet_id = r.get<std::int64_t>("cabinet_id");
  u.username = r.get<std::string>("username");
  u.email = r.get<std::string>("email");
  u.password_hash = r.get<std::string>("password_hash");
  u.first_name = r.get<std::string>("first_name");
  u.last_name = r.get<std::string>("last_name");
  u.role_id = r.get<std::int64_t>("role_id");
  u.is_active = r.opt<bool>("is_active").value_or(true);
  u.last_login = r.opt<Timestamp>("last_login");
  u.created_at = r.opt<Timestamp>("created_at");
  u.updated_at = r.opt<Timestamp>("updated_at");
  u.first_use = r.opt<bool>("first_use").value_or(true);
  u.phone = r.opt<std::string>("phone");
  u.adresse = r.opt<std::string>("adresse");
  u.numero_rpps = r.opt<std::string>("numero_rpps");
  u.rdv_en_ligne_enabled = r.get<bool>("rdv_en_ligne_enabled");
  u.notifications_paiement_actives = r.get<bool>("notifications_paiement_actives");
  if (r.has("role_name")) u.role_name = r.get<std::string>("role_name");
  return u;
}

std::optional<User> User::find(Session& s, std::int64_t id) {
  auto r = s.query_one(std::string(kUserSelect) + " WHERE u.id = :id", {{"id", id}});
  if (!r) return std::nullopt;
  return from_row(*r);
}

std::vector<User> User::query(Session& s, const std::string& where, const Params& params) {
  std::vector<User> out;
  std::string sql = kUserSelect;
  if (!where.empty()) sql += " WHERE " + where;
  for (const auto& r : s.query(sql, params)) out.push_back(from_row(r));
  return out;
}

User User::create(Session& s, User u) {
  const auto now = utc_now();
  if (!u.created_at) u.created_at = now;
  u.updated_at = u.created_at;
  try {
    u.id = s.insert("users", user_columns(u));
  } catch (const DatabaseError& e) {
    refuse_user(s, e);
  }
  if (auto r = s.scalar("SELECT name FROM roles WHERE id = :id", {{"id", u.role_id}})) u.role_name = r->as_string();
  return u;
}

void User::save(Session& s) {
  updated_at = utc_now();
  try {
    s.update("users", id, user_columns(*this));
  } catch (const DatabaseError& e) {
    refuse_user(s, e);
  }
  if (auto r = s.scalar("SELECT name FROM roles WHERE id = :id", {{"id", role_id}})) role_name = r->as_string();
}

void User::remove(Session& s) {
  try {
    s.execute("DELETE FROM users WHERE id = :id", {{"id", id}});
  } catch (const DatabaseError& e) {
    refuse(s, e, "Suppression impossible.");
  }
}

void User::set_password(const std::string& password) { password_hash = utils::hash_password(password); }

bool User::check_password(const std::string& password) const { return utils::verify_password(password_hash, password); }

bool User::has_permission(Session& s, const std::string& resource, const std::string& action) const {
  return s.query_one("SELECT 1 FROM permissions WHERE role_id = :r AND resource = :res AND action = :a",
                     {{"r", role_id}, {"res", resource}, {"a", action}})
      .has_value();
}

void User::update_last_login(Session& s) {
  last_login = utc_now();
  s.execute("UPDATE users SET last_login = :t WHERE id = :id", {{"t", *last_login}, {"id", id}});
  s.commit();
}

std::pair<std::string, Params> User::get_non_superadmin_users_query(Session& s, std::optional<std::int64_t> cabinet_id) {
  std::string where = "1 = 1";
  Params params;
  if (auto sa = Role::find_by_name(s, "SuperAdmin")) {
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
  return s.query_one("SELECT 1 FROM users u JOIN roles r ON r.id = u.role_id WHERE u.id = :id AND r.name = :sa",
                     {{"id", user_id}, {"sa", "SuperAdmin"}})
      .has_value();
}

// --- Bootstrap ---

namespace {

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

std::optional<User> create_admin_user(Session& s, std::optional<std::int64_t> cabinet_id) {
  std::optional<Cabinet> cabinet;
  if (cabinet_id) {
    cabinet = Cabinet::find(s, *cabinet_id);
    if (!cabinet) return std::nullopt;
  } else {
    cabinet = Cabinet::create_default_cabinet(s);
  }
  auto admin = Role::find_by_name(s, "Admin");
  if (!admin) return std::nullopt;
  if (s.query_one("SELECT 1 FROM users WHERE cabinet_id = :c AND role_id = :r", {{"c", cabinet->id}, {"r", admin->id}}))
    return std::nullopt;
  return create_bootstrap_user(s, {cabinet->id, admin->id, "ADMIN_PASSWORD", "admin", "admin@quillarion.localhost",
                                   "Administrateur", "Système"});
}

std::optional<User> create_super_admin(Session& s) {
  auto role = Role::find_by_name(s, "SuperAdmin");
  if (!role) {
    s.insert("roles", {{"name", "SuperAdmin"}, {"description", "Super administrateur multi-cabinets"}, {"created_at", utc_now()}});
    s.commit();
    role = Role::find_by_name(s, "SuperAdmin");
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
  if (s.query_one("SELECT 1 FROM users WHERE role_id = :r", {{"r", role->id}})) return std::nullopt;
  return create_bootstrap_user(s, {cabinet->id, role->id, "SUPERADMIN_PASSWORD", "superadmin",
                                   "superadmin@quillarion.localhost", "Super", "Administrateur"});
}

}  // namespace qn::models
