// Users, roles and permissions: the role and permission seeds, the role predicates, and the bootstrap
// operations that create the installation's first administrator and super-administrator.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/models/roles.hpp"
#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
class Row;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::models {

using sql::Timestamp;

struct Role {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  std::optional<Timestamp> created_at;

  static const sql::Model<Role>& fields();
  static Role from_row(const sql::Row& r);
  static std::optional<Role> find_by_name(sql::Session& s, const std::string& name);
  // Admin, Praticien, Secrétaire, Patient with their descriptions, when absent; commits once.
  static void insert_roles(sql::Session& s);
};

struct Permission {
  std::int64_t id = 0;
  std::int64_t role_id = 0;
  std::string resource;
  std::string action;
  std::optional<Timestamp> created_at;

  static const sql::Model<Permission>& fields();
  // The seeded pairs of each existing role, those it lacks; commits once.
  static void insert_permissions(sql::Session& s);
  // The (resource, action) pairs the seed gives a role name (empty for others).
  static std::vector<std::pair<std::string, std::string>> seeded_pairs(const std::string& role_name);
};

struct User {
  static constexpr const char* kModelName = "User";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::string username;
  std::string email;
  std::string password_hash;
  std::string first_name;
  std::string last_name;
  std::int64_t role_id = 0;
  bool is_active = true;
  std::optional<Timestamp> last_login;
  std::optional<Timestamp> created_at, updated_at;
  bool first_use = true;
  std::optional<std::string> phone;
  std::optional<std::string> adresse;
  std::optional<std::string> numero_rpps;
  bool rdv_en_ligne_enabled = false;
  bool notifications_paiement_actives = true;

  std::string role_name;  // loaded with the user (joined from roles, not a column)

  static const sql::Model<User>& fields();
  // The columns, and role_name when the row carries it.
  static User from_row(const sql::Row& r);
  static std::optional<User> find(sql::Session& s, std::int64_t id);
  // Users with their role name; `where` is a condition on the alias u with bound parameters.
  static std::vector<User> query(sql::Session& s, const std::string& where, const sql::Params& params = {});

  // Inserts the user (time stamps set now) and answers it with its id. A user name or e-mail already
  // used in the practice, a missing practice or role, or an over-long value is refused with a
  // ModelError and the unit of work rolled back. Does not commit.
  static User create(sql::Session& s, User u);
  // Writes the columns back, updated_at set to now; same refusals as create. Does not commit.
  void save(sql::Session& s);
  // Deletes the user; rows that belong to the user go with it by the schema's rules. Does not commit.
  void remove(sql::Session& s);

  void set_password(const std::string& password);
  bool check_password(const std::string& password) const;
  std::string get_full_name() const { return first_name + " " + last_name; }
  bool has_permission(sql::Session& s, const std::string& resource, const std::string& action) const;
  // Every right of the user's role as "resource.action", in one read.
  std::vector<std::string> permission_names(sql::Session& s) const;
  bool is_admin() const { return role_name == roles::kAdmin || role_name == roles::kPraticien; }
  bool is_orthoptiste() const { return role_name == roles::kPraticien || role_name == roles::kOrthoptiste; }
  bool is_practitioner_only() const { return is_orthoptiste(); }
  // Admin, Praticien or Orthoptiste.
  bool is_practitioner() const { return roles::is_practitioner(role_name); }
  // The role Admin itself, which passes every permission check of its practice.
  bool is_practice_admin() const { return role_name == roles::kAdmin; }
  bool is_secretaire() const { return role_name == roles::kSecretaire; }
  bool is_patient() const { return role_name == roles::kPatient; }
  bool is_super_admin() const { return role_name == roles::kSuperAdmin; }
  // Sets last_login to now and commits the unit of work at once.
  void update_last_login(sql::Session& s);

  // The SQL condition (on the alias u) and parameters of the users that are not super-administrators,
  // optionally of one practice; callers add their own order, filters and paging.
  static std::pair<std::string, sql::Params> get_non_superadmin_users_query(sql::Session& s,
                                                                            std::optional<std::int64_t> cabinet_id = {});
  static bool is_user_superadmin(sql::Session& s, std::int64_t user_id);
};

// A bootstrap password that is missing or too short; the message names the variable.
struct BootstrapError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Creates the user `admin` of the practice (default: "Cabinet Principal", created when absent) when the
// role Admin exists and the practice has no Admin; password from ADMIN_PASSWORD, read now.
std::optional<User> create_admin_user(sql::Session& s, std::optional<std::int64_t> cabinet_id = {});
// Creates the role SuperAdmin and the practice "Système" when absent, and the user `superadmin`
// when no user has that role; password from SUPERADMIN_PASSWORD, read now.
std::optional<User> create_super_admin(sql::Session& s);

}  // namespace qn::models
