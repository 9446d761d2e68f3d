// The signed-in user as the login manager holds it: the user record with its role name.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/context_processors.hpp"
#include "app/models/user.hpp"
#include "framework/session/login_manager.hpp"

namespace qn::sql {
class Database;
}

namespace qn {

class AuthenticatedUser : public session::AuthUser {
 public:
  explicit AuthenticatedUser(models::User u) : user(std::move(u)) {}
  std::int64_t auth_id() const override { return user.id; }
  bool auth_active() const override { return user.is_active; }
  PageUser page_user() const;
  // The user as page templates see it: public columns, role and is_authenticated; never the hash.
  nlohmann::ordered_json page_json() const;
  static nlohmann::ordered_json anonymous_page_json();

  models::User user;
};

// The login manager's user loader: the user whose identifier is the integer value of `user_id`,
// or null when there is none (or when the text is not a whole number).
std::shared_ptr<session::AuthUser> load_user(sql::Database& db, const std::string& user_id);

}  // namespace qn
