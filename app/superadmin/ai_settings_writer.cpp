#include "app/superadmin/ai_settings_writer.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "app/models/parametres_ia.hpp"
#include "framework/http/user_error.hpp"
#include "framework/sql/database.hpp"

namespace qn::superadmin {

namespace {

constexpr const char* kSavePracticeAi =
    "UPDATE parametres_ia SET ia_enabled = :on, ia_provider = :provider, custom_preprompt = :preprompt, "
    "anonymize_data = :anonymize, usage_limit_per_month = :limit, updated_at = :now, updated_by_id = :user_id "
    "WHERE id = :id";

// Rows that are off or have no provider, in active practices: switched on, given the provider when they have
// none; the second form also sets the default quota.
constexpr const char* kSwitchOnRows =
    "UPDATE parametres_ia SET ia_enabled = :on, ia_provider = COALESCE(NULLIF(ia_provider, ''), :provider), "
    "updated_at = :now, updated_by_id = :user_id "
    "WHERE (ia_enabled = :off OR ia_provider IS NULL OR ia_provider = '') "
    "AND cabinet_id IN (SELECT id FROM cabinets WHERE is_active = :on)";
constexpr const char* kSwitchOnRowsWithLimit =
    "UPDATE parametres_ia SET ia_enabled = :on, ia_provider = COALESCE(NULLIF(ia_provider, ''), :provider), "
    "usage_limit_per_month = :limit, updated_at = :now, updated_by_id = :user_id "
    "WHERE (ia_enabled = :off OR ia_provider IS NULL OR ia_provider = '') "
    "AND cabinet_id IN (SELECT id FROM cabinets WHERE is_active = :on)";
// Active practices without a row; a row a first read writes meanwhile wins.
constexpr const char* kCreateMissingRows =
    "INSERT INTO parametres_ia (cabinet_id, ia_enabled, ia_provider, anonymize_data, usage_limit_per_month, "
    "current_month_usage, created_at, updated_at, updated_by_id) "
    "SELECT c.id, :on, :provider, :on, :limit, 0, :now, :now, :user_id FROM cabinets c "
    "WHERE c.is_active = :on AND NOT EXISTS (SELECT 1 FROM parametres_ia p WHERE p.cabinet_id = c.id) "
    "ON CONFLICT (cabinet_id) DO NOTHING";
constexpr const char* kCountActivePractices = "SELECT COUNT(*) FROM cabinets WHERE is_active = :on";

}  // namespace

void save_practice_ai(sql::Session& s, models::ParametresIA& settings, std::int64_t user_id) {
  settings.updated_at = sql::utc_now();
  settings.updated_by_id = user_id;
  s.execute(kSavePracticeAi, {{"on", settings.ia_enabled},
                              {"provider", settings.ia_provider},
                              {"preprompt", settings.custom_preprompt},
                              {"anonymize", settings.anonymize_data},
                              {"limit", settings.usage_limit_per_month},
                              {"now", *settings.updated_at},
                              {"user_id", user_id},
                              {"id", settings.id}});
  s.commit();
}

AppliedAiSettings apply_global_ai_settings(sql::Session& s, const models::ParametresGlobauxIA& global,
                                           std::int64_t user_id) {
  if (!global.ia_globally_enabled)
    throw http::UserError("L'IA n'est pas activée globalement. Activez-la d'abord.", 400);
  const std::vector<std::string> enabled = global.enabled_provider_keys();
  if (enabled.empty()) throw http::UserError("Aucun provider IA n'est configuré globalement.", 400);
  const std::string provider =
      global.default_provider && std::find(enabled.begin(), enabled.end(), *global.default_provider) != enabled.end()
          ? *global.default_provider
          : enabled.front();
  const sql::Timestamp now = sql::utc_now();
  AppliedAiSettings out;
  sql::Params changed{{"on", true}, {"off", false}, {"provider", provider}, {"now", now}, {"user_id", user_id}};
  if (global.default_usage_limit) {
    changed.emplace_back("limit", *global.default_usage_limit);
    out.updated += s.execute(kSwitchOnRowsWithLimit, changed);
  } else {
    out.updated += s.execute(kSwitchOnRows, changed);
  }
  out.updated += s.execute(kCreateMissingRows, {{"on", true},
                                                {"provider", provider},
                                                {"limit", global.default_usage_limit},
                                                {"now", now},
                                                {"user_id", user_id}});
  out.total = s.scalar(kCountActivePractices, {{"on", true}}).value().as_int();
  s.commit();
  return out;
}

}  // namespace qn::superadmin
