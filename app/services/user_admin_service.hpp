// The rules of the user administration pages: the role choices, uniqueness of user names and e-mail
// addresses, the paginated list, and the writes (creation, edit, password, deletion), each in its own
// unit of work. A practice always keeps at least one active administrator: an edit or a deletion that
// would remove the last one is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/models/user.hpp"

namespace qn::sql {
class Session;
}

namespace qn::services {
class RedisService;
}

namespace qn::services::user_admin {

inline constexpr int kUsersPerPage = 20;

// A write refused for a reason the administrator can act on; the message is French and shown as is.
struct UserAdminError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kLastAdministratorMessage =
    "Impossible : le cabinet doit conserver au moins un administrateur actif.";

// Roles that administer a practice's users: Admin, Praticien and the older Orthoptiste.
bool is_administrator_role(const std::string& role_name);

// Every role but SuperAdmin and Orthoptiste as (identifier, label), in the roles table's order; the
// label is "Praticien(ne)" for Praticien and the role's name otherwise.
std::vector<std::pair<std::string, std::string>> role_choices(sql::Session& s);

// Whether a user already has that user name / e-mail address: anywhere when `cabinet_id` is empty (a
// super-administrator acting), else within that practice.
bool username_taken(sql::Session& s, const std::string& username, std::optional<std::int64_t> cabinet_id);
bool email_taken(sql::Session& s, const std::string& email, std::optional<std::int64_t> cabinet_id);

// One page of the practice's users other than super-administrators, by last name, first name and id.
// A page beyond the last is empty.
struct UsersPage {
  std::vector<models::User> items;
  int page = 1;
  int per_page = kUsersPerPage;
  std::int64_t total = 0;
};
UsersPage list_users(sql::Session& s, std::int64_t cabinet_id, int page);

// The values the creation and edit forms give.
struct UserValues {
  std::string username, email, first_name, last_name;
  std::int64_t role_id = 0;
  std::optional<std::string> phone, adresse, numero_rpps;
  bool is_active = true;
};

// Creates the user in the practice with the password and commits. models::ModelError on a clash the
// database refuses (a simultaneous creation).
models::User create_user(sql::Session& s, std::int64_t cabinet_id, const UserValues& values,
                         const std::string& password);

// Writes the values into the user and commits; UserAdminError (kLastAdministratorMessage) when the
// user is the practice's last active administrator and would no longer be one.
void update_user(sql::Session& s, models::User& user, const UserValues& values);

// Sets the password (updated_at now) and commits.
void set_password(sql::Session& s, models::User& user, const std::string& password);

// Deletes the user with their wrapped key copies and tracked sessions in one unit of work; answers the
// identifiers of the tracked sessions removed, whose Redis records the caller drops.
// UserAdminError when the user is the practice's last active administrator.
std::vector<std::string> delete_user(sql::Session& s, const models::User& user);

// Drops the practice's cached practitioner lists ("orthoptistes_list:{cabinet_id}*"); failures ignored.
void drop_practitioner_lists(RedisService* cache, std::int64_t cabinet_id);

}  // namespace qn::services::user_admin
