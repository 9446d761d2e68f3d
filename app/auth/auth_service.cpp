#include "app/auth/auth_service.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>
#include <vector>

#include "app/base/connections.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/remember_token.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/auth/safe_next.hpp"
#include "app/services/keys/encryption_service.hpp"
#include "app/services/keys/key_manager.hpp"
#include "app/services/mail/held_session.hpp"
#include "app/services/user_session_service.hpp"
#include "app/utils/passwords.hpp"
#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/text/ascii.hpp"

namespace qn::auth {

namespace {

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

Authentication authenticate(services::Connections& connections, const std::string& login, const std::string& password) {
  Authentication out;
  std::vector<models::User> candidates;
  std::set<std::int64_t> active_practices;
  {
    sql::Session& s = connections.session();
    candidates = models::User::query(s, kCandidates, {{"login", login}});
    if (!candidates.empty())
      for (const auto& row : s.query(kActivePractices, {{"on", true}, {"login", login}}))
        active_practices.insert(row.get<std::int64_t>("id"));
    services::release_unless_pending(connections, s);
  }
  // A name with no hash to check (unknown, inactive, of a closed practice) spends the same Argon2 work as
  // a known one: the answer time must not tell which names exist.
  bool checked = false;
  if (!candidates.empty()) {
    out.candidate_id = candidates.front().id;
    for (const auto& candidate : candidates) {
      if (!candidate.is_active || !active_practices.contains(candidate.cabinet_id)) continue;
      checked = true;
      if (candidate.check_password(password)) {
        out.user = candidate;
        return out;
      }
    }
    // Only the holder of the right password learns that the practice is switched off.
    for (const auto& candidate : candidates) {
      if (!candidate.is_active || active_practices.contains(candidate.cabinet_id)) continue;
      checked = true;
      if (candidate.check_password(password)) {
        out.practice_inactive = true;
        return out;
      }
    }
  }
  if (!checked) utils::verify_decoy_password(password);
  return out;
}

int failed_attempt_count(sql::Session& s, const std::string& ip_address, sql::Timestamp now) {
  const sql::Timestamp midnight = std::chrono::floor<std::chrono::days>(now);
  const auto n = s.scalar(kFailedToday, {{"ip", ip_address}, {"since", midnight}});
  return static_cast<int>(n ? n->as_int() : 0) + 1;
}

bool is_safe_next(std::string_view next) { return services::auth::is_safe_next(next); }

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

}  // namespace qn::auth

namespace qn::auth {

AuthService::AuthService(std::shared_ptr<services::KeyManager> keys, std::shared_ptr<services::EncryptionService> files,
                         std::shared_ptr<services::UserSessionService> sessions)
    : keys_(std::move(keys)), files_(std::move(files)), sessions_(std::move(sessions)) {
  // Made now, so that the first refusal of an unknown name does not take a hash longer than the others.
  (void)utils::decoy_password_hash();
}

// The practice key of the user's practice into the key store, then the legacy file key; nothing here
// stops the sign-in.
void AuthService::open_keys(const models::User& user, const std::string& password) const {
  try {
    if (!keys_ || !files_) throw std::runtime_error("Dedicated volatile key store is required");
    keys_->setup_key_at_sign_in(user.id, user.cabinet_id, password);
    files_->setup_user_encryption(user.id, user.cabinet_id, password);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur configuration chiffrement pour utilisateur {}: {}", user.id, e.what());
  }
}

SignIn AuthService::sign_in(sql::Session& s, const Credentials& c, const services::audit::RequestContext& ctx) const {
  services::HeldSession held(s);
  return sign_in(held, c, ctx);
}

SignIn AuthService::sign_in(services::Connections& connections, const Credentials& c,
                            const services::audit::RequestContext& ctx) const {
  SignIn out;
  auto found = auth::authenticate(connections, c.login, c.password);
  if (!found.user) {
    sql::Session& s = connections.session();
    out.failed_attempts = auth::failed_attempt_count(s, ctx.ip_address.value_or("0.0.0.0"), sessions_->now());
    services::audit::log_login(s, found.candidate_id, false, ctx);
    services::audit::log_failed_login_attempts(s, c.login, out.failed_attempts, ctx);
    if (found.practice_inactive) out.outcome = SignIn::Outcome::practice_inactive;
    return out;
  }
  models::User user = std::move(*found.user);
  if (user.is_super_admin() && !auth::superadmin_host_allowed(c.host, c.superadmin_domain)) {
    services::audit::log_login(connections.session(), user.id, false, ctx);
    out.outcome = SignIn::Outcome::wrong_host;
    return out;
  }
  // The practice key and the tracked session each take a connection of their own: they come while the
  // request holds none (authenticate gave it back for the hash), so that a sign-in never waits for a
  // connection while holding one, which a flood of sign-ins would turn into a pool held by waiters.
  open_keys(user, c.password);
  try {
    out.tracked_session =
        sessions_->create_session(user, ctx.ip_address.value_or("0.0.0.0"), ctx.user_agent.value_or("")).id;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur création session utilisateur temps réel: {}", e.what());
  }
  sql::Session& s = connections.session();
  user.update_last_login(s);
  services::audit::log_login(s, user.id, true, ctx);
  const auto cabinet = models::Cabinet::find(s, user.cabinet_id);
  out.start_guide = cabinet && !cabinet->onboarding_completed;
  out.outcome = SignIn::Outcome::signed_in;
  out.user = std::move(user);
  return out;
}

void AuthService::sign_out(sql::Session& s, std::int64_t user_id, const services::audit::RequestContext& ctx) const {
  try {
    if (keys_) keys_->cleanup_user_logout(user_id);
    if (files_) files_->cleanup_user_encryption(user_id);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur lors du nettoyage du chiffrement pour l'utilisateur {}: {}", user_id, e.what());
  }
  services::audit::log_logout(s, user_id, ctx);
}

models::User AuthService::change_password(sql::Session& s, const std::string& current, const std::string& password,
                                  const services::Actor& actor) const {
  // The user as stored now, not as loaded at the start of the request.
  auto user = models::User::find(s, actor.user_id);
  if (!user) throw http::NotFound("Utilisateur introuvable.");
  if (!user->check_password(current)) throw http::UserError("Mot de passe actuel incorrect.");
  user->set_password(password);
  user->first_use = false;
  user->save(s);
  // A remember-me cookie copied under the old password must not outlive it.
  models::RememberToken::end_all(s, user->id);
  s.commit();
  if (keys_) {
    try {
      if (!keys_->update_password(user->id, user->cabinet_id, current, password))
        QN_LOG_WARNING("Erreur rechiffrement clé cabinet: la copie de l'utilisateur {} n'a pas été rechiffrée",
                       user->id);
    } catch (const std::exception& e) {
      QN_LOG_ERROR("Erreur rechiffrement clé cabinet: {}", e.what());
    }
  }
  services::audit::log_action(s, user->id, "password_change", {.details = "Mot de passe modifié par l'utilisateur"}, actor.ctx);
  return std::move(*user);
}

}  // namespace qn::auth
