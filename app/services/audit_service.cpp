#include "app/services/audit_service.hpp"

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/models/row_counts.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::services::audit {
namespace {

using namespace qn::sql;
using models::AuditLog;
using models::SecurityEvent;

// Texts typed or sent by the client (login names, user agents) may hold bytes that are not UTF-8,
// which PostgreSQL refuses in a text column: those bytes become U+FFFD so that the row is still written.
std::string utf8_text(const std::string& s) {
  const std::string quoted = nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}

std::optional<std::string> utf8_text(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return utf8_text(*s);
}

// Browsers send user agents longer than the column; the row must still be written, so the text is cut
// at the column's length (on a character boundary). Addresses are never longer than 45 characters.
std::optional<std::string> clip(const std::optional<std::string>& raw, std::size_t max_chars) {
  if (!raw) return std::nullopt;
  const std::string v = utf8_text(*raw);
  std::size_t chars = 0, i = 0;
  for (; i < v.size(); ++i) {
    if ((static_cast<unsigned char>(v[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) break;
      ++chars;
    }
  }
  return v.substr(0, i);
}

// Each audit row adds a delta to the back office's counts (app/models/row_counts.hpp); one write in
// kFoldEvery of this process folds what is committed, after its own commit, unless another fold is under
// way: no writer waits for it, and the deltas stay a few hundred rows.
constexpr unsigned kFoldEvery = 256;
std::atomic<unsigned> writes_since_fold{0};

void fold_counts(Session& s) {
  try {
    models::RowCounts::fold_audit_deltas(s);
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Compteurs du journal d'audit non regroupés: {}", e.what());
  }
}

}  // namespace

AuditLog log_action(Session& s, std::optional<std::int64_t> user_id, const std::string& action, const ActionFields& f,
                    const RequestContext& ctx) {
  std::optional<std::int64_t> cabinet_id = f.cabinet_id;
  if (!cabinet_id && user_id) {
    // A user that no longer exists is recorded as no one: the row is still written rather than
    // refused by the reference to users.
    auto u = s.query_one("SELECT cabinet_id FROM users WHERE id = :id", {{"id", *user_id}});
    if (u) cabinet_id = u->opt<std::int64_t>("cabinet_id");
    else user_id.reset();
  }
  AuditLog row;
  row.cabinet_id = cabinet_id;
  row.user_id = user_id;
  row.action = action;
  row.resource_type = f.resource_type;
  row.resource_id = f.resource_id;
  row.details = utf8_text(f.details);
  row.ip_address = clip(ctx.ip_address, 45);
  row.user_agent = clip(ctx.user_agent, 255);
  row.timestamp = utc_now();
  row.id = s.insert("audit_logs", AuditLog::fields().insert_params(row));
  s.commit();
  if (s.is_postgresql() && writes_since_fold.fetch_add(1, std::memory_order_relaxed) % kFoldEvery == kFoldEvery - 1)
    fold_counts(s);
  return row;
}

AuditLog log_login(Session& s, std::optional<std::int64_t> user_id, bool success, const RequestContext& ctx) {
  return log_action(s, user_id, success ? "login_success" : "login_failed",
                    {.details = success ? "Connexion réussie" : "Connexion échouée"}, ctx);
}

AuditLog log_logout(Session& s, std::optional<std::int64_t> user_id, const RequestContext& ctx) {
  return log_action(s, user_id, "logout", {.details = "Déconnexion utilisateur"}, ctx);
}

AuditLog log_patient_access(Session& s, std::optional<std::int64_t> user_id, std::int64_t patient_id,
                            const std::string& word, const RequestContext& ctx) {
  return log_action(s, user_id, "patient_" + word,
                    {.resource_type = "patient", .resource_id = patient_id, .details = "Accès patient - action: " + word}, ctx);
}

AuditLog log_bilan_access(Session& s, std::optional<std::int64_t> user_id, std::int64_t bilan_id, const std::string& word,
                          const RequestContext& ctx, std::optional<std::int64_t> cabinet_id) {
  return log_action(s, user_id, "bilan_" + word,
                    {.resource_type = "bilan",
                     .resource_id = bilan_id,
                     .details = "Accès bilan - action: " + word,
                     .cabinet_id = cabinet_id},
                    ctx);
}

AuditLog log_ai_usage(Session& s, std::optional<std::int64_t> user_id, std::int64_t bilan_id, const std::string& provider,
                      const RequestContext& ctx) {
  return log_action(s, user_id, "ai_generate_report",
                    {.resource_type = "bilan", .resource_id = bilan_id, .details = "Génération IA avec " + provider}, ctx);
}

AuditLog log_export(Session& s, std::optional<std::int64_t> user_id, const std::string& kind, std::int64_t record_count,
                    const RequestContext& ctx) {
  return log_action(s, user_id, "data_export",
                    {.details = "Export " + kind + " - " + std::to_string(record_count) + " enregistrements"}, ctx);
}

std::int64_t cleanup_old_logs(Session& s, int days) {
  const Timestamp cutoff = utc_now() - std::chrono::days(days);
  auto n = s.execute("DELETE FROM audit_logs WHERE \"timestamp\" < :cutoff", {{"cutoff", cutoff}});
  s.commit();
  if (n > 0) fold_counts(s);
  return n;
}

namespace {
SecurityEvent write_event(Session& s, SecurityEvent e, const RequestContext& ctx) {
  e.timestamp = utc_now();
  e.description = utf8_text(e.description);
  e.ip_address = clip(ctx.ip_address, 45);
  e.user_agent = clip(ctx.user_agent, 255);
  e.resolved = false;
  e.id = s.insert("security_events", SecurityEvent::fields().insert_params(e));
  s.commit();
  return e;
}
}  // namespace

std::optional<SecurityEvent> log_failed_login_attempts(Session& s, const std::string& login_text, int attempts,
                                                       const RequestContext& ctx) {
  if (attempts < 5) return std::nullopt;
  SecurityEvent e;
  e.event_type = "failed_login_attempts";
  e.severity = attempts >= 10 ? "high" : "medium";
  e.description = "Tentatives de connexion échouées répétées pour " + login_text;
  nlohmann::ordered_json meta = {{"attempts", attempts}, {"username", login_text}};
  // Invalid UTF-8 in the typed login is replaced rather than failing the write.
  e.event_metadata = meta.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return write_event(s, std::move(e), ctx);
}

SecurityEvent log_suspicious_access(Session& s, std::optional<std::int64_t> user_id, const std::string& description,
                                    const RequestContext& ctx) {
  SecurityEvent e;
  e.event_type = "suspicious_access";
  e.severity = "medium";
  e.user_id = user_id;
  e.description = description;
  return write_event(s, std::move(e), ctx);
}

}  // namespace qn::services::audit
