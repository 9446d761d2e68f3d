/*
 * Manages the user accounts of a practice through the SQL session the caller passes in, keeping
 * nothing between calls. The writes commit that session themselves, so other work pending in it is
 * committed along with them. An edit or a deletion first goes through keep_an_administrator, which
 * judges the user as loaded, and only then are values copied or rows deleted. Cached lists and
 * Redis records are left alone by these writes: the caller drops them afterwards, with
 * drop_practitioner_lists and the identifiers delete_user answers.
 */
#include "app/services/user_admin_service.hpp"

#include <algorithm>

#include "app/models/roles.hpp"
#include "app/services/redis_service.hpp"
#include "app/utils/pagination.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::services::user_admin {

namespace {

using models::User;

struct Sql {
  static constexpr const char* kRoles = "SELECT id, name FROM roles ORDER BY id";
  static constexpr const char* kUsernameAnywhere = "SELECT 1 FROM users WHERE username = :v";
  static constexpr const char* kUsernameInPractice = "SELECT 1 FROM users WHERE username = :v AND cabinet_id = :c";
  static constexpr const char* kEmailAnywhere = "SELECT 1 FROM users WHERE email = :v";
  static constexpr const char* kEmailInPractice = "SELECT 1 FROM users WHERE email = :v AND cabinet_id = :c";
  // Has to select the same rows as the condition in list_users, or the total and the page window
  // would not match the items shown.
  static constexpr const char* kCount =
      "SELECT COUNT(*) FROM users u JOIN roles r ON r.id = u.role_id WHERE u.cabinet_id = :c AND r.name <> :sa";
  // Other active administrators of the practice than the user named.
  static constexpr const char* kOtherAdministrators =
      "SELECT COUNT(*) FROM users u JOIN roles r ON r.id = u.role_id WHERE u.cabinet_id = :c AND u.id <> :id"
      " AND u.is_active = :on AND r.name IN (:ra, :rp, :ro)";
  static constexpr const char* kTrackedSessions = "SELECT id FROM user_sessions WHERE user_id = :id";
  static constexpr const char* kDeleteKeys = "DELETE FROM cabinet_keys WHERE user_id = :id";
  static constexpr const char* kDeleteSessions = "DELETE FROM user_sessions WHERE user_id = :id";
};

// An unknown role id gives an empty name rather than an error.
std::string role_name_of(sql::Session& s, std::int64_t role_id) {
  auto v = s.scalar("SELECT name FROM roles WHERE id = :id", {{"id", role_id}});
  return v ? v->as_string() : std::string();
}

// Refuses the change when `user` is an active administrator now, will not be one afterwards, and no
// other active administrator of the practice remains. The practice row is locked first, so that two
// administrators demoting each other at once cannot both pass.
void keep_an_administrator(sql::Session& s, const User& user, bool stays_administrator) {
  // Reads the role and the active flag the object holds now, so callers must come here before
  // changing it. Leaving early also spares the lock for changes that cannot cost the practice an
  // administrator.
  if (stays_administrator || !user.is_active || !is_administrator_role(user.role_name)) return;
  // The lock lasts until the caller's commit or the rollback below. With two administrators A and
  // B demoting each other, the second request waits here, then counts 0 others and is refused.
  s.lock_row("cabinets", user.cabinet_id);
  const auto others = s.scalar(Sql::kOtherAdministrators, {{"c", user.cabinet_id},
                                                              {"id", user.id},
                                                              {"on", true},
                                                              {"ra", models::roles::kAdmin},
                                                              {"rp", models::roles::kPraticien},
                                                              {"ro", models::roles::kOrthoptiste}});
  // A missing count is treated as zero, so doubt leads to refusal. The rollback releases the
  // practice row before the exception leaves.
  if (!others || others->as_int() == 0) {
    s.rollback();
    throw UserAdminError(kLastAdministratorMessage);
  }
}

// Leaves the id, the practice and the password alone; those are set by the callers or keep their
// loaded values.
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

}  // namespace

// The role names bound in kOtherAdministrators must stay the same set as this test accepts,
// otherwise the guard would recognise an administrator it does not count, or the reverse.
bool is_administrator_role(const std::string& role_name) { return models::roles::is_practitioner(role_name); }

std::vector<std::pair<std::string, std::string>> role_choices(sql::Session& s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : s.query(Sql::kRoles)) {
    const auto name = r.get<std::string>("name");
    if (name == models::roles::kSuperAdmin || name == models::roles::kOrthoptiste) continue;
    out.emplace_back(std::to_string(r.get<std::int64_t>("id")), name == models::roles::kPraticien ? "Praticien(ne)" : name);
  }
  return out;
}

// The search does not leave out a user being edited: their own unchanged name counts as taken, so
// it is meant to be asked about a name that is new to them. email_taken works the same way.
bool username_taken(sql::Session& s, const std::string& username, std::optional<std::int64_t> cabinet_id) {
  if (!cabinet_id) return s.query_one(Sql::kUsernameAnywhere, {{"v", username}}).has_value();
  return s.query_one(Sql::kUsernameInPractice, {{"v", username}, {"c", *cabinet_id}}).has_value();
}

bool email_taken(sql::Session& s, const std::string& email, std::optional<std::int64_t> cabinet_id) {
  if (!cabinet_id) return s.query_one(Sql::kEmailAnywhere, {{"v", email}}).has_value();
  return s.query_one(Sql::kEmailInPractice, {{"v", email}, {"c", *cabinet_id}}).has_value();
}

UsersPage list_users(sql::Session& s, std::int64_t cabinet_id, int page) {
  UsersPage out;
  const auto window =
      utils::page_window(s, Sql::kCount, {{"c", cabinet_id}, {"sa", models::roles::kSuperAdmin}}, page, out.per_page);
  // Page and total are filled before the early return, so a page without rows still reports them.
  out.page = window.page;
  out.total = window.total;
  if (!window.page_params) return out;
  // The id as last sort key gives people with the same name a fixed order; without it, a row could
  // show up on two pages or on none.
  out.items = User::query(s,
                          "u.cabinet_id = :c AND r.name <> :sa ORDER BY u.last_name, u.first_name, u.id"
                          " LIMIT :limit OFFSET :offset",
                          *window.page_params);
  return out;
}

User create_user(sql::Session& s, std::int64_t cabinet_id, const UserValues& values, const std::string& password) {
  User u;
  copy_values(u, values);
  u.cabinet_id = cabinet_id;
  // A new account starts active whatever values.is_active says; the flag counts only in
  // update_user.
  u.is_active = true;
  u.set_password(password);
  u = User::create(s, std::move(u));
  s.commit();
  return u;
}

void update_user(sql::Session& s, User& user, const UserValues& values) {
  // Judged on the submitted values: the role is looked up from the new role_id, since
  // user.role_name still describes the old one.
  const bool stays = values.is_active && is_administrator_role(role_name_of(s, values.role_id));
  // Must precede copy_values, which would overwrite the is_active flag the guard reads. On refusal
  // the caller's object is still unchanged.
  keep_an_administrator(s, user, stays);
  copy_values(user, values);
  user.save(s);
  s.commit();
}

void set_password(sql::Session& s, User& user, const std::string& password) {
  user.set_password(password);
  user.save(s);
  s.commit();
}

std::vector<std::string> delete_user(sql::Session& s, const User& user) {
  keep_an_administrator(s, user, false);
  std::vector<std::string> sessions;
  // Collected before the rows are deleted, since afterwards nothing would tell which Redis records
  // belong to this user.
  for (const auto& r : s.query(Sql::kTrackedSessions, {{"id", user.id}})) sessions.push_back(r.get<std::string>("id"));
  // The schema would cascade these; deleting them here keeps the unit of work explicit.
  s.execute(Sql::kDeleteKeys, {{"id", user.id}});
  s.execute(Sql::kDeleteSessions, {{"id", user.id}});
  // Removes through a copy, as the caller's object is const.
  User(user).remove(s);
  s.commit();
  return sessions;
}

void drop_practitioner_lists(RedisService* cache, std::int64_t cabinet_id) {
  if (!cache) return;
  try {
    // The practice's own keys only: a bare "{id}*" would also take practice 10's lists for practice 1.
    const std::string prefix = "orthoptistes_list:" + std::to_string(cabinet_id);
    // Two calls because the pattern with the colon does not match the bare key: practice 1 has
    // "orthoptistes_list:1" and keys such as "orthoptistes_list:1:x".
    cache->delete_cache(prefix);
    cache->delete_cache(prefix + ":*");
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Listes de praticiens du cabinet {} non invalidées: {}", cabinet_id, e.what());
  }
}

}  // namespace qn::services::user_admin
