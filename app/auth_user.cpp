/*
 * Turns a stored user id into the signed-in user, and shapes that user, or an anonymous visitor,
 * into the values pages read.
 */
#include "app/auth_user.hpp"
#include "framework/text/number.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "framework/sql/database.hpp"

namespace qn {

PageUser AuthenticatedUser::page_user() const {
  PageUser p;
  p.role = user.role_name;
  // A zero or negative practice id is not copied, so p.cabinet_id keeps its default.
  if (user.cabinet_id > 0) p.cabinet_id = user.cabinet_id;
  return p;
}

nlohmann::ordered_json AuthenticatedUser::page_json() const {
  return {{"is_authenticated", true},
          {"is_anonymous", false},
          {"id", user.id},
          {"cabinet_id", user.cabinet_id},
          {"username", user.username},
          {"email", user.email},
          {"first_name", user.first_name},
          {"last_name", user.last_name},
          {"full_name", user.get_full_name()},
          {"role", user.role_name},
          {"is_active", user.is_active},
          {"first_use", user.first_use},
          {"is_admin", user.is_admin()},
          {"is_orthoptiste", user.is_orthoptiste()},
          {"is_secretaire", user.is_secretaire()},
          {"is_super_admin", user.is_super_admin()}};
}

nlohmann::ordered_json AuthenticatedUser::anonymous_page_json() {
  // Only these two keys exist here, so a template tests is_authenticated before it reads id, role
  // or the rest.
  return {{"is_authenticated", false}, {"is_anonymous", true}};
}

std::shared_ptr<session::AuthUser> load_user(sql::Database& db, const std::string& user_id) {
  auto id = text::parse_int64(user_id);
  if (!id) return nullptr;
  auto s = db.session();
  auto u = models::User::find(s, *id);
  // is_active is not tested here; auth_active() reports it to the login manager.
  if (!u) return nullptr;
  return std::make_shared<AuthenticatedUser>(std::move(*u));
}

}  // namespace qn
