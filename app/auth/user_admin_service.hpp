// UserAdminService: the rules of the user administration pages. The role choices, uniqueness of user
// names and e-mail addresses, the paginated list, and the writes (creation, edit, password set by an
// administrator, deletion), each in its own unit of work, with its key store steps, cache drop and audit
// row; and the practice's recovery code. Other users' accounts (their role, active flag and password, their
// deletion) are managed by the practice's Admin and the super-administrator only (`models::manages_accounts`);
// a practitioner edits their own account and creates users of no role above their own. A practice that has
// an active Admin keeps one: an edit or a deletion that would remove the last one is refused; a practice
// without one (made by the back office with its first practitioner) has its users managed by the
// super-administrator. Refusals are http::UserError with the French text the pages show.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/models/user.hpp"
#include "app/base/actor.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct Cabinet;
}

namespace qn::services {
class KeyManager;
class RedisService;
}  // namespace qn::services

namespace qn::auth {

inline constexpr const char* kLastAdministratorMessage =
    "Impossible : le cabinet doit conserver au moins un administrateur actif.";
// The refusal of an action on an account that the acting user does not manage.
inline constexpr const char* kAccountRefusedMessage = "Accès refusé. Permissions insuffisantes.";
inline constexpr const char* kSuperAdminRoleMessage =
    "Erreur : impossible d'attribuer le rôle SuperAdmin à un utilisateur de cabinet.";

// One page of a practice's users.
struct UsersPage {
  static constexpr int kPerPage = 20;
  std::vector<models::User> items;
  int page = 1;
  int per_page = kPerPage;
  std::int64_t total = 0;
};

// The values the creation and edit forms give.
struct UserValues {
  std::string username, email, first_name, last_name;
  std::int64_t role_id = 0;
  std::optional<std::string> phone, adresse, numero_rpps;
  bool is_active = true;
};

// A value another user already holds: the form field and its message.
struct Clash {
  std::string field;
  std::string message;
};

class UserAdminService {
 public:
  // `keys` is null without a key store (new users then get no copy of the practice key); `redis` may be
  // null: no cache to drop, no tracked-session record to remove.
  UserAdminService(std::shared_ptr<services::KeyManager> keys, std::shared_ptr<services::RedisService> redis);

  // The roles `acting` may give, as (identifier, label) in the roles table's order, never SuperAdmin nor
  // Orthoptiste; the label is "Praticien(ne)" for Praticien and the role's name otherwise. A manager of
  // accounts may give every one; anyone else, at creation (`edited` null) the roles not above their own,
  // and on their own account its current role alone.
  std::vector<std::pair<std::string, std::string>> role_choices(sql::Session& s, const models::User& acting,
                                                                const models::User* edited) const;

  // Writes the audit row `unauthorized_user_admin_attempt` of a refused action (`what`, "Tentative de ...",
  // is followed by " par <acting user name>"); the caller then refuses. The row commits at once.
  static void audit_refusal(sql::Session& s, const services::Actor& actor, const models::User& acting,
                            std::optional<std::int64_t> target_id, const std::string& what);

  // The user name and e-mail address (those that are set and differ from `current`'s) that another user
  // already holds: within the acting user's practice, or anywhere for a super-administrator.
  std::vector<Clash> clashes(sql::Session& s, const models::User& acting, const std::string& username,
                             const std::string& email, const models::User* current) const;

  // http::UserError (kSuperAdminRoleMessage) when the role is SuperAdmin: no practice user may hold it;
  // http::UserError (kAccountRefusedMessage, 403) after the audit row when it is a role `acting` may not
  // give (see role_choices), at creation (`edited` null) or on `edited`'s account.
  void refuse_role(sql::Session& s, const models::User& acting, std::int64_t role_id, const models::User* edited,
                   const services::Actor& actor) const;

  // One page of the practice's users other than super-administrators, by last name, first name and id
  // (a page below 1 is page 1, one beyond the last is empty), then the audit row `view_users_list`.
  UsersPage list(sql::Session& s, int page, const services::Actor& actor) const;

  // Creates the user in the acting user's practice with the password and commits, hands the new user a
  // copy of the practice key (a failure is logged), drops the practitioner lists and writes
  // `create_user`. http::UserError on a clash the database refuses (a simultaneous creation).
  models::User create(sql::Session& s, const UserValues& values, const std::string& password,
                      const services::Actor& actor) const;

  // Writes the values into the user (a deactivated user's remember-me tokens end) and commits, drops the
  // practitioner lists and writes `update_user`.
  // http::UserError (kLastAdministratorMessage) when the user is the practice's last active Admin and
  // would no longer be one.
  void update(sql::Session& s, models::User& user, const UserValues& values, const services::Actor& actor) const;

  // Sets the user's password, ends their remember-me tokens and commits, then re-wraps the user's copy of the practice key (a failure
  // is logged: the password stands) and writes `reset_user_password`. Acting users who set their own
  // password give the current one: http::UserError "Mot de passe actuel incorrect." when it is wrong.
  // A password set by someone else also ends the user's tracked sessions and drops their unwrapped key:
  // every browser signed in under the old password is signed out at its next request.
  void reset_password(sql::Session& s, models::User& user, const std::string& current, const std::string& password,
                      const services::Actor& actor) const;
  // Whether the user holds a wrapped copy of its practice's key (which a new password set by someone
  // without that key leaves unopenable).
  bool holds_key_copy(sql::Session& s, const models::User& user) const;

  // Deletes the user with their wrapped key copies and tracked sessions in one unit of work, then drops
  // their tracked-session records, their key from the key store and the practitioner lists. The audit row
  // `delete_user` is written before the attempt. http::UserError: the acting user's own account, the
  // practice's last active Admin, or records of the practice that still name the user.
  void remove(sql::Session& s, const models::User& user, const services::Actor& actor) const;

  // The practice's recovery code as a PDF naming the acting administrator, and the audit row
  // `generate_recovery_key`; nothing when the practice key is not in the key store (the user signs in
  // again). http::UserError with the generator's own text when it refuses.
  std::optional<std::string> recovery_code(sql::Session& s, const models::Cabinet& cabinet,
                                           const models::User& admin, const services::Actor& actor,
                                           std::chrono::system_clock::time_point now) const;

  // Drops the practice's cached practitioner lists ("orthoptistes_list:{cabinet_id}*"); failures ignored.
  void drop_practitioner_lists(std::int64_t cabinet_id) const;

  // Whether the practice has an active Admin: without one, only the super-administrator manages the
  // accounts of its users.
  bool has_active_manager(sql::Session& s, std::int64_t cabinet_id) const;

 private:
  std::shared_ptr<services::KeyManager> keys_;
  std::shared_ptr<services::RedisService> redis_;
};

}  // namespace qn::auth
