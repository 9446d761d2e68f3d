#include "app/auth_user.hpp"

#include <charconv>

#include "framework/sql/database.hpp"

namespace qn {

PageUser AuthenticatedUser::page_user() const {
  PageUser p;
  p.role = user.role_name;
  if (user.cabinet_id > 0) p.cabinet_id = user.cabinet_id;
  return p;
}

std::shared_ptr<session::AuthUser> load_user(sql::Database& db, const std::string& user_id) {
  std::int64_t id = 0;
  auto [p, ec] = std::from_chars(user_id.data(), user_id.data() + user_id.size(), id);
  if (user_id.empty() || ec != std::errc() || p != user_id.data() + user_id.size()) return nullptr;
  auto s = db.session();
  auto u = models::User::find(s, id);
  if (!u) return nullptr;
  return std::make_shared<AuthenticatedUser>(std::move(*u));
}

}  // namespace qn
