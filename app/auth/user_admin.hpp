// The user administration pages of the `auth` group: the list, creation, edit, password set by an
// administrator, deletion, and the download of the practice's recovery code.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/http/routing.hpp"

namespace qn::sql {
class Database;
}
namespace qn::tmpl {
class Environment;
}
namespace qn::services {
class KeyManager;
class RedisService;
class UserSessionService;
}  // namespace qn::services

namespace qn::auth {

struct UserAdminServices {
  std::shared_ptr<sql::Database> db;
  std::shared_ptr<const tmpl::Environment> pages;
  std::shared_ptr<services::KeyManager> keys;  // null without a key store
  std::shared_ptr<services::RedisService> redis;
  std::shared_ptr<services::UserSessionService> sessions;
};

std::vector<http::RouteSpec> user_admin_routes(std::shared_ptr<const UserAdminServices> d);

// "code_secours_cabinet_{id}_{YYYYMMDD}.pdf", the date on the server's local clock.
std::string recovery_file_name(std::int64_t cabinet_id, std::chrono::system_clock::time_point at);

}  // namespace qn::auth
