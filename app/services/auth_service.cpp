/*
 * Matches a login text and password to a user, counts a client address's failed sign-ins of the
 * day from the audit table, and tests redirect paths and host names. For a sign-in, the matching
 * users and the active practices are each read once, then filtered and tried in memory. Nothing is
 * written here and no state is kept between calls.
 */
#include "app/services/auth_service.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "framework/sql/database.hpp"
#include "framework/text/ascii.hpp"

namespace qn::services::auth {

namespace {

// The ORDER BY travels with the condition: both `candidate_id` and the order in which passwords
// are tried rely on ascending ids.
constexpr const char* kCandidates = "(u.username = :login OR u.email = :login) ORDER BY u.id";
constexpr const char* kActivePractices =
    "SELECT id FROM cabinets WHERE is_active = :on AND id IN "
    "(SELECT cabinet_id FROM users WHERE username = :login OR email = :login)";
constexpr const char* kFailedToday =
    "SELECT COUNT(*) FROM audit_logs WHERE action = 'login_failed' AND ip_address = :ip AND \"timestamp\" > :since";

std::string auth_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), text::ascii_lower);
  return out;
}

}  // namespace

Authentication authenticate(sql::Session& s, const std::string& login, const std::string& password) {
  Authentication out;
  const auto candidates = models::User::query(s, kCandidates, {{"login", login}});
  if (candidates.empty()) return out;
  // Set before the activity checks, so a refusal can name a user even when that user or the
  // practice is inactive.
  out.candidate_id = candidates.front().id;
  std::set<std::int64_t> active_practices;
  for (const auto& row : s.query(kActivePractices, {{"on", true}, {"login", login}}))
    active_practices.insert(row.get<std::int64_t>("id"));
  for (const auto& candidate : candidates) {
    if (!candidate.is_active || !active_practices.contains(candidate.cabinet_id)) continue;
    if (candidate.check_password(password)) {
      out.user = candidate;
      return out;
    }
  }
  return out;
}

// The `+ 1` stands for the attempt in hand, so call this before its `login_failed` row is written
// or it counts twice. Four rows since midnight give 5.
int failed_attempt_count(sql::Session& s, const std::string& ip_address, sql::Timestamp now) {
  const sql::Timestamp midnight = std::chrono::floor<std::chrono::days>(now);
  const auto n = s.scalar(kFailedToday, {{"ip", ip_address}, {"since", midnight}});
  return static_cast<int>(n ? n->as_int() : 0) + 1;
}

bool is_safe_next(std::string_view next) {
  if (next.size() < 1 || next[0] != '/') return false;
  if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return false;
  // Read as unsigned, so UTF-8 bytes from 0x80 up are not taken for negative values below 0x20.
  for (unsigned char c : next)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

bool superadmin_host_allowed(std::string_view host, std::string_view superadmin_domain) {
  if (superadmin_domain.empty()) return true;
  std::string expected = auth_lower(superadmin_domain);
  for (std::string_view scheme : {"https://", "http://"})
    if (expected.starts_with(scheme)) {
      expected.erase(0, scheme.size());
      break;
    }
  while (!expected.empty() && expected.back() == '/') expected.pop_back();
  return auth_lower(host).find(expected) != std::string::npos;
}

}  // namespace qn::services::auth
