// The audit service: writes audit rows and security events. Every writer commits the caller's unit of
// work at once, so the row survives whatever the request does next; a caller that must not commit half
// of its work writes the row after its own commit, or before its first change. Database errors
// propagate to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/models/audit.hpp"
#include "app/base/request_context.hpp"

namespace qn::sql {
class Session;
}

namespace qn::services::audit {

struct ActionFields {
  std::optional<std::string> resource_type{};
  std::optional<std::int64_t> resource_id{};
  std::optional<std::string> details{};
  // The practice concerned; when absent, that of the user (none when the user does not exist).
  std::optional<std::int64_t> cabinet_id{};
};

models::AuditLog log_action(sql::Session& s, std::optional<std::int64_t> user_id, const std::string& action,
                            const ActionFields& fields = {}, const RequestContext& ctx = {});
models::AuditLog log_login(sql::Session& s, std::optional<std::int64_t> user_id, bool success = true,
                           const RequestContext& ctx = {});
models::AuditLog log_logout(sql::Session& s, std::optional<std::int64_t> user_id, const RequestContext& ctx = {});
// Action "patient_" + word, e.g. patient_view.
models::AuditLog log_patient_access(sql::Session& s, std::optional<std::int64_t> user_id, std::int64_t patient_id,
                                    const std::string& action_word, const RequestContext& ctx = {});
// A caller that has the signed-in user at hand gives its practice, sparing the look-up of the user.
models::AuditLog log_bilan_access(sql::Session& s, std::optional<std::int64_t> user_id, std::int64_t bilan_id,
                                  const std::string& action_word, const RequestContext& ctx = {},
                                  std::optional<std::int64_t> cabinet_id = {});
models::AuditLog log_ai_usage(sql::Session& s, std::optional<std::int64_t> user_id, std::int64_t bilan_id,
                              const std::string& provider, const RequestContext& ctx = {});
models::AuditLog log_export(sql::Session& s, std::optional<std::int64_t> user_id, const std::string& kind,
                            std::int64_t record_count, const RequestContext& ctx = {});
// Deletes the rows older than `days` days, commits, answers how many went.
std::int64_t cleanup_old_logs(sql::Session& s, int days = 365);

// From 5 attempts: an event `failed_login_attempts` (severity high from 10, else medium); below 5 nothing.
std::optional<models::SecurityEvent> log_failed_login_attempts(sql::Session& s, const std::string& login_text,
                                                               int attempts, const RequestContext& ctx = {});
models::SecurityEvent log_suspicious_access(sql::Session& s, std::optional<std::int64_t> user_id,
                                            const std::string& description, const RequestContext& ctx = {});

}  // namespace qn::services::audit
