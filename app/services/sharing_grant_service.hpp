// The writes and reads behind the sharing page: the caller's colleagues with the access given to each,
// the grants the caller received, and the changes of access flags (by the grantor) and view flags (by
// the grantee). Each change is one unit of work, which also drops the grantee's offline snapshots and
// is committed before the grantee's cached grant lists are dropped, so the grantee's lists follow at once.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "framework/http/user_error.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct User;
}
namespace qn::services {
class RedisService;
}

namespace qn::services::sharing_grants {

// Refusals are http::UserError: the HTTP status and the French text of the answer.

// The text of a 500: the database's own text goes to the log only.
inline constexpr const char* kInternalError = "Erreur interne lors de l'enregistrement du partage.";

// The roles that may share: Admin, Praticien and the older Orthoptiste.
bool is_practitioner_role(const std::string& role_name);

// The active practitioners of the caller's practice other than the caller, in database order, each
// with id, name, email, avatar_initials and permissions (the caller's access flags for them).
nlohmann::ordered_json colleagues(sql::Session& s, const models::User& me);

// The grants the caller received that open at least one kind: grantor_id, grantor_name, permissions, view.
nlohmann::ordered_json my_access(sql::Session& s, const models::User& me);

// Sets the caller's access flags for a colleague from the kinds present in `body` (their truth);
// creates the grant when absent. 404 "Collègue non trouvé" unless the colleague is an active
// practitioner of the caller's practice; 400 for the caller itself or a missing body. Answers the
// success message.
std::string update_grant(sql::Session& s, RedisService* cache, const models::User& me, std::int64_t colleague_id,
                         const nlohmann::json* body);
std::string grant_all(sql::Session& s, RedisService* cache, const models::User& me, std::int64_t colleague_id);
// Every access flag off; no row is created when there was none. The colleague may be any user of the
// practice (an inactive one included), so that what was given can always be taken back.
std::string revoke_all(sql::Session& s, RedisService* cache, const models::User& me, std::int64_t colleague_id);
// Sets the caller's view flags for what a grantor opened to them.
std::string update_my_access(sql::Session& s, RedisService* cache, const models::User& me, std::int64_t grantor_id,
                             const nlohmann::json* body);

}  // namespace qn::services::sharing_grants
