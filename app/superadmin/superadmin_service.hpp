// What the super-administrator's back office reads, across every practice: the installation's figures,
// the per-practice counts, the audit log with its filters and its CSV text, the practice and user lists.
// Reads only: the writes are in cabinet_writer.hpp. The back office is the one place that spans practices.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}

namespace qn::superadmin {

// {"stats": {total_cabinets (active), total_users, total_patients, total_bilans, total_seances},
//  "cabinets_stats": [{id, nom, is_active, created_at, nb_users, nb_patients}...],
//  "recent_cabinets": the five practices created last, newest first}.
nlohmann::ordered_json dashboard(sql::Session& s);

// [{nom, users, patients, bilans}...], one object per practice.
nlohmann::ordered_json cabinets_stats(sql::Session& s);

// The audit log's filters, each already read: a date that did not parse is absent.
struct LogFilter {
  int page = 1;
  std::optional<std::int64_t> cabinet_id;  // absent or 0: every practice
  std::string action;                      // contained in the action, in any letter case; empty: any
  std::optional<sql::Timestamp> from;      // rows at or after this time
  std::optional<sql::Timestamp> before;    // rows strictly before this time
};

inline constexpr int kLogsPerPage = 50;
inline constexpr int kLogsExportRows = 10000;

// {"logs": the page's rows (50, newest first), "pagination", "stats" (the 24 hours before `now`, all
// practices: total_24h, logins_24h, patient_actions, ai_usage), "cabinets" (every practice by name)}.
nlohmann::ordered_json logs_page(sql::Session& s, const LogFilter& filter, sql::Timestamp now);

// The CSV text of the filtered rows (at most `max_rows`, newest first, after its header; every text cell
// guarded against formulas as every export's, services::exports::guarded), handed to
// `write` a few hundred rows at a time as they are read; stops when `write` answers false (the client
// has gone).
void export_logs_csv(sql::Session& s, const LogFilter& filter, const std::function<bool(std::string_view)>& write,
                     int max_rows = kLogsExportRows);

inline constexpr int kCabinetsPerPage = 12;
inline constexpr int kUsersPerPage = 20;

// [{id, nom}] of every practice, by name.
nlohmann::ordered_json cabinets_by_name(sql::Session& s);

// One page of every practice, newest creation first, each with its specialty name and user count.
nlohmann::ordered_json cabinets_page(sql::Session& s, int page);

// The practice's page: {"cabinet", "stats": {users, patients_count, bilans_count, seances_count,
// actes_count, recent_patients, recent_bilans}}; nothing when there is no such practice.
std::optional<nlohmann::ordered_json> cabinet_view(sql::Session& s, std::int64_t cabinet_id);

// {"cabinet", "users", "stats": {users_count, patients_count, bilans_count, seances_count}}; nothing when
// there is no such practice.
std::optional<nlohmann::ordered_json> cabinet_users(sql::Session& s, std::int64_t cabinet_id);

// {"users": one page of the users who are not super-administrators (of the practice when given), newest
// first, "cabinets": the active practices, "cabinet_filter"}.
nlohmann::ordered_json users_page(sql::Session& s, int page, std::optional<std::int64_t> cabinet_id);

// The active specialties as choices (identifier, name), by display order then name.
std::vector<std::pair<std::string, std::string>> specialty_choices(sql::Session& s);

// Whether a practice other than `except` bears exactly that name.
bool cabinet_name_taken(sql::Session& s, const std::string& nom, std::optional<std::int64_t> except = std::nullopt);

}  // namespace qn::superadmin
