// The user administration pages of the `auth` group: the list, creation, edit, password set by an
// administrator, deletion, and the download of the practice's recovery code. The group's services are
// declared here, as both halves of the group share them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/web/page.hpp"

namespace qn::services {
class UserSessionService;
}  // namespace qn::services
namespace qn::auth {
class AuthService;
class UserAdminService;
}  // namespace qn::auth

namespace qn::auth {

struct Deps {
  std::shared_ptr<auth::AuthService> auth;
  std::shared_ptr<auth::UserAdminService> users;
  std::shared_ptr<services::UserSessionService> sessions;
};
using AuthPage = web::Page<Deps>;

std::vector<web::Route<Deps>> user_admin_routes(const web::Guard& guard);

// "code_secours_cabinet_{id}_{YYYYMMDD}.pdf", the date on the server's local clock.
std::string recovery_file_name(std::int64_t cabinet_id, std::chrono::system_clock::time_point at);

}  // namespace qn::auth
