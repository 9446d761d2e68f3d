#include "app/superadmin/superadmin_service.hpp"

#include "app/superadmin/audit_labels.hpp"

#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "app/models/cabinet.hpp"
#include "app/models/user.hpp"
#include "app/services/export/export_writer.hpp"
#include "app/utils/pagination.hpp"
#include "framework/export/csv.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/ascii.hpp"

namespace qn::superadmin {

namespace {

using Json = nlohmann::ordered_json;

// Every practice with its counts, each kept per table by the database (app/models/row_counts.hpp), so
// that one practice's users are never multiplied by its patients or assessments and no table is counted
// here; a practice with no row in a table counts 0 there.
constexpr const char* kPracticeCounts =
    "SELECT c.id, c.nom, c.is_active, c.created_at,"
    " COALESCE(MAX(CASE WHEN r.table_name = 'users' THEN r.n END), 0) AS nb_users,"
    " COALESCE(MAX(CASE WHEN r.table_name = 'patients' THEN r.n END), 0) AS nb_patients,"
    " COALESCE(MAX(CASE WHEN r.table_name = 'bilans' THEN r.n END), 0) AS nb_bilans"
    " FROM cabinets c LEFT JOIN practice_row_counts r ON r.cabinet_id = c.id"
    " GROUP BY c.id, c.nom, c.is_active, c.created_at ORDER BY c.id";

// The dashboard's figures in one statement: every practice with its users and patients (its counts taken
// from one pass over the kept counts grouped by practice, then joined by identifier), and one row per
// counted table, without identifier, with the installation's total (rows of every practice and of none
// included). The practices come in the order of their identifiers; where the totals' rows fall depends on
// the database (NULL sorts first or last).
constexpr const char* kDashboardCounts =
    "SELECT c.id AS id, c.nom AS nom, c.is_active AS is_active, c.created_at AS created_at,"
    " COALESCE(r.nb_users, 0) AS nb_users, COALESCE(r.nb_patients, 0) AS nb_patients,"
    " NULL AS table_name, NULL AS n FROM cabinets c LEFT JOIN (SELECT cabinet_id,"
    " MAX(CASE WHEN table_name = 'users' THEN n END) AS nb_users,"
    " MAX(CASE WHEN table_name = 'patients' THEN n END) AS nb_patients"
    " FROM practice_row_counts GROUP BY cabinet_id) r ON r.cabinet_id = c.id"
    " UNION ALL SELECT NULL, NULL, NULL, NULL, NULL, NULL, table_name, CAST(SUM(n) AS BIGINT)"
    " FROM practice_row_counts GROUP BY table_name ORDER BY id";

constexpr const char* kRecentCabinets = " ORDER BY c.created_at DESC, c.id DESC LIMIT 5";

// The log's order: newest first, then the highest id (the order indexes' columns).
constexpr const char* kLogOrder = " ORDER BY a.\"timestamp\" DESC, a.id DESC";

// A page's rows: their ids are picked in the log's order from an order index alone (the offset's rows
// skipped there, never read nor joined), then only the page's rows are read with their user and practice.
constexpr const char* kLogPageHead =
    "SELECT a.id, a.\"timestamp\", a.action, a.details, a.ip_address, a.cabinet_id, a.user_id, u.first_name,"
    " u.last_name, c.nom AS cabinet_nom FROM (SELECT a.id FROM audit_logs a";
constexpr const char* kLogPageTail =
    " LIMIT :limit OFFSET :offset) p JOIN audit_logs a ON a.id = p.id LEFT JOIN users u ON u.id = a.user_id"
    " LEFT JOIN cabinets c ON c.id = a.cabinet_id";

// The export's columns: those of the file, and the id that the next batch starts after.
constexpr const char* kExportColumns =
    "SELECT a.id, a.\"timestamp\", a.action, a.details, a.ip_address, a.user_id, u.first_name, u.last_name,"
    " c.nom AS cabinet_nom FROM audit_logs a LEFT JOIN users u ON u.id = a.user_id"
    " LEFT JOIN cabinets c ON c.id = a.cabinet_id";

// The last 24 hours counted per action name (a few dozen names), without reading the day's rows (100,000
// on a busy installation): the whole hours after `since` from the counts kept per hour (with the deltas
// not yet folded into them, app/models/row_counts.hpp), and the rows of
// the hour that `since` falls in, from `since` on, through the time index. The words are then looked for
// in the names here, folded as the action filter's.
constexpr const char* kLogFigures =
    "SELECT action, CAST(SUM(n) AS BIGINT) AS n FROM (SELECT action, n FROM audit_log_hours WHERE hour >= :next_hour"
    " UNION ALL SELECT action, n FROM audit_log_deltas WHERE hour >= :next_hour) h GROUP BY action"
    " UNION ALL SELECT action, COUNT(*) AS n FROM audit_logs WHERE \"timestamp\" >= :since"
    " AND \"timestamp\" < :next_hour GROUP BY action";

// The log's rows per practice and action: the kept counts and the deltas not yet folded into them, read
// in one statement (a fold moves both at its commit). The filters' conditions apply to both.
constexpr const char* kKeptLogCounts =
    "SELECT CAST(COALESCE(SUM(a.n), 0) AS BIGINT) FROM (SELECT cabinet_id, action, n FROM audit_log_counts"
    " UNION ALL SELECT cabinet_id, action, n FROM audit_log_deltas) a";

constexpr const char* kCabinetsByName = "SELECT id, nom FROM cabinets ORDER BY nom, id";

constexpr const char* kCabinetsCount = "SELECT COUNT(*) FROM cabinets";
constexpr const char* kCabinetsPage = " ORDER BY c.created_at DESC, c.id DESC LIMIT :limit OFFSET :offset";
constexpr const char* kUserCountsOf =
    "SELECT cabinet_id, COUNT(*) AS n FROM users WHERE cabinet_id IN (SELECT c.id FROM cabinets c"
    " ORDER BY c.created_at DESC, c.id DESC LIMIT :limit OFFSET :offset) GROUP BY cabinet_id";

constexpr const char* kPracticeFigures =
    "SELECT (SELECT COUNT(*) FROM users WHERE cabinet_id = :c) AS users_count,"
    " (SELECT COUNT(*) FROM patients WHERE cabinet_id = :c) AS patients_count,"
    " (SELECT COUNT(*) FROM bilans WHERE cabinet_id = :c) AS bilans_count,"
    " (SELECT COUNT(*) FROM seances WHERE cabinet_id = :c) AS seances_count,"
    " (SELECT COUNT(*) FROM acte_types WHERE cabinet_id = :c) AS actes_count";
constexpr const char* kRecentPatients =
    "SELECT id, nom, prenom, created_at FROM patients WHERE cabinet_id = :c ORDER BY created_at DESC, id DESC LIMIT 5";
constexpr const char* kRecentBilans =
    "SELECT b.id, b.date_bilan, b.date_creation, b.statut, p.nom, p.prenom FROM bilans b"
    " LEFT JOIN patients p ON p.id = b.patient_id WHERE b.cabinet_id = :c"
    " ORDER BY b.date_creation DESC, b.id DESC LIMIT 5";

Json iso_or_null(const std::optional<sql::Timestamp>& t) { return t ? Json(sql::format_iso(*t)) : Json(nullptr); }
Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::int64_t count_of(const sql::Row& r, std::string_view column) { return r.opt<std::int64_t>(column).value_or(0); }

// Practices read with their columns (alias c) after `tail` (conditions, order, limit), each with its
// specialty from one read of the specialties.
std::vector<models::Cabinet> practices(sql::Session& s, const std::string& tail, const sql::Params& params = {}) {
  std::vector<models::Cabinet> out;
  for (const auto& r : s.query("SELECT " + models::Cabinet::fields().select_list(s.backend(), "c") + " FROM cabinets c" +
                                   tail,
                               params))
    out.push_back(models::Cabinet::from_row(r));
  bool any = false;
  for (const auto& c : out) any = any || c.specialty_id.has_value();
  if (!any) return out;
  std::map<std::int64_t, models::Specialty> specialties;
  for (const auto& r : s.query("SELECT " + models::Specialty::fields().select_list(s.backend()) + " FROM specialties")) {
    auto sp = models::Specialty::from_row(r);
    specialties.emplace(sp.id, std::move(sp));
  }
  for (auto& c : out)
    if (c.specialty_id && specialties.contains(*c.specialty_id)) c.specialty = specialties.at(*c.specialty_id);
  return out;
}

// The distinct action names, one index probe each (the action index walked from name to name): a few
// dozen probes where a scan would read every row.
constexpr const char* kActionNames =
    "WITH RECURSIVE names(action) AS (SELECT MIN(action) FROM audit_logs UNION ALL"
    " SELECT (SELECT MIN(action) FROM audit_logs WHERE action > names.action) FROM names"
    " WHERE names.action IS NOT NULL) SELECT action FROM names WHERE action IS NOT NULL";

std::string folded(std::string_view v) {
  std::string out(v);
  for (char& c : out) c = text::ascii_lower(c);
  return out;
}

// The action names that contain the text in any letter case, compared here rather than by LIKE, so that
// a typed "%" or "_" stands for itself and both databases fold case alike.
std::vector<std::string> matching_actions(sql::Session& s, std::string_view needle) {
  const std::string wanted = folded(needle);
  std::vector<std::string> out;
  for (const auto& r : s.query(kActionNames)) {
    auto name = r.get<std::string>("action");
    // The name as the log writes it, or the label the page shows for it.
    if (folded(name).find(wanted) != std::string::npos || folded(audit_action_label(name)).find(wanted) != std::string::npos)
      out.push_back(std::move(name));
  }
  return out;
}

// The WHERE clause of the filters (the alias a), and its parameters.
std::pair<std::string, sql::Params> log_conditions(sql::Session& s, const LogFilter& f) {
  std::string where = " WHERE 1 = 1";
  sql::Params params;
  if (f.cabinet_id && *f.cabinet_id != 0) {
    where += " AND a.cabinet_id = :cabinet";
    params.emplace_back("cabinet", *f.cabinet_id);
  }
  if (!f.action.empty()) {
    const auto names = matching_actions(s, f.action);
    if (names.empty()) where += " AND 1 = 0";
    std::string in;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string p = "action" + std::to_string(i);
      in += (i ? ", :" : ":") + p;
      params.emplace_back(p, names[i]);
    }
    if (!names.empty()) where += " AND a.action IN (" + in + ")";
  }
  if (f.from) {
    where += " AND a.\"timestamp\" >= :date_from";
    params.emplace_back("date_from", *f.from);
  }
  if (f.before) {
    where += " AND a.\"timestamp\" < :date_before";
    params.emplace_back("date_before", *f.before);
  }
  return {where, params};
}

std::optional<std::string> user_name_of(const sql::Row& r) {
  if (!r.opt<std::int64_t>("user_id")) return std::nullopt;
  return r.opt<std::string>("first_name").value_or("") + " " + r.opt<std::string>("last_name").value_or("");
}

Json log_row(const sql::Row& r) {
  const auto user = user_name_of(r);
  return {{"id", r.get<std::int64_t>("id")},
          {"timestamp", sql::format_iso(r.get<sql::Timestamp>("timestamp"))},
          {"user", user ? Json(*user) : Json(nullptr)},
          {"user_id", r.opt<std::int64_t>("user_id") ? Json(*r.opt<std::int64_t>("user_id")) : Json(nullptr)},
          {"cabinet", text_or_null(r.opt<std::string>("cabinet_nom"))},
          {"cabinet_id", r.opt<std::int64_t>("cabinet_id") ? Json(*r.opt<std::int64_t>("cabinet_id")) : Json(nullptr)},
          {"action", r.get<std::string>("action")},
          {"action_label", audit_action_label(r.get<std::string>("action"))},
          {"details", text_or_null(r.opt<std::string>("details"))},
          {"ip_address", text_or_null(r.opt<std::string>("ip_address"))}};
}

std::string csv_time(sql::Timestamp t) {
  std::string iso = sql::format_iso(t);  // "YYYY-MM-DDTHH:MM:SS"
  if (iso.size() > 10) iso[10] = ' ';
  return iso;
}

// Rows of the export read per batch, each after the last one written (time, then id, both descending):
// the memory held stays one batch whatever the export's length.
constexpr int kExportBatch = 1000;

}  // namespace

Json dashboard(sql::Session& s) {
  Json rows = Json::array();
  std::int64_t active = 0;
  std::map<std::string, std::int64_t> totals;
  for (const auto& r : s.query(kDashboardCounts)) {
    if (r.is_null("id")) {
      totals[r.get<std::string>("table_name")] = count_of(r, "n");
      continue;
    }
    const bool on = r.get<bool>("is_active");
    active += on ? 1 : 0;
    rows.push_back({{"id", r.get<std::int64_t>("id")},
                    {"nom", r.get<std::string>("nom")},
                    {"is_active", on},
                    {"created_at", iso_or_null(r.opt<sql::Timestamp>("created_at"))},
                    {"nb_users", count_of(r, "nb_users")},
                    {"nb_patients", count_of(r, "nb_patients")}});
  }
  Json stats = {{"total_cabinets", active},
                {"total_users", totals["users"]},
                {"total_patients", totals["patients"]},
                {"total_bilans", totals["bilans"]},
                {"total_seances", totals["seances"]}};
  Json recent = Json::array();
  for (const auto& c : practices(s, kRecentCabinets)) recent.push_back(c.to_dict());
  return {{"stats", std::move(stats)}, {"cabinets_stats", std::move(rows)}, {"recent_cabinets", std::move(recent)}};
}

Json cabinets_stats(sql::Session& s) {
  Json out = Json::array();
  for (const auto& r : s.query(kPracticeCounts))
    out.push_back({{"nom", r.get<std::string>("nom")},
                   {"users", count_of(r, "nb_users")},
                   {"patients", count_of(r, "nb_patients")},
                   {"bilans", count_of(r, "nb_bilans")}});
  return out;
}

Json logs_page(sql::Session& s, const LogFilter& filter, sql::Timestamp now) {
  const auto [where, params] = log_conditions(s, filter);
  // Without a date the filters (practice, action names) are those of the kept counts: the pager's total
  // is summed from them rather than counted over the log (a million rows on a busy installation).
  const bool by_day = filter.from || filter.before;
  const std::string count_sql = by_day ? "SELECT COUNT(*) FROM audit_logs a" + where
                                       : std::string(kKeptLogCounts) + where;
  const auto window = utils::page_window(s, count_sql, params, filter.page, kLogsPerPage);
  Json rows = Json::array();
  if (window.page_params)
    for (const auto& r : s.query(std::string(kLogPageHead) + where + kLogOrder + kLogPageTail + kLogOrder,
                                 *window.page_params))
      rows.push_back(log_row(r));
  std::int64_t total = 0, logins = 0, patient = 0, ai = 0;
  const sql::Timestamp since = now - std::chrono::hours(24);
  sql::Timestamp next_hour = std::chrono::floor<std::chrono::hours>(since);
  if (next_hour < since) next_hour += std::chrono::hours(1);
  for (const auto& r : s.query(kLogFigures, {{"since", since}, {"next_hour", next_hour}})) {
    const std::int64_t n = count_of(r, "n");
    const std::string name = folded(r.opt<std::string>("action").value_or(""));
    total += n;
    if (name.find("login") != std::string::npos) logins += n;
    if (name.find("patient") != std::string::npos) patient += n;
    if (name.find("ai") != std::string::npos) ai += n;
  }
  Json stats = {{"total_24h", total}, {"logins_24h", logins}, {"patient_actions", patient}, {"ai_usage", ai}};
  const utils::Pagination pagination(window.page, kLogsPerPage, window.total);
  return {{"logs", rows}, {"pagination", pagination.to_json(rows)}, {"stats", std::move(stats)},
          {"cabinets", cabinets_by_name(s)}};
}

Json cabinets_by_name(sql::Session& s) {
  Json cabinets = Json::array();
  for (const auto& r : s.query(kCabinetsByName))
    cabinets.push_back({{"id", r.get<std::int64_t>("id")}, {"nom", r.get<std::string>("nom")}});
  return cabinets;
}

void export_logs_csv(sql::Session& s, const LogFilter& filter, const std::function<bool(std::string_view)>& write,
                     int max_rows) {
  const auto [where, params] = log_conditions(s, filter);
  csv::Writer header(false);
  header.row({"Date", "Utilisateur", "Cabinet", "Action", "Détails", "IP"});
  if (!write(header.text())) return;
  std::optional<std::pair<sql::Timestamp, std::int64_t>> last;
  int written = 0;
  while (written < max_rows) {
    sql::Params batch_params = params;
    std::string sql = std::string(kExportColumns) + where;
    if (last) {
      // One range of the order index (a row value), where an OR of the two cases is a filter over it.
      sql += " AND (a.\"timestamp\", a.id) < (:after_time, :after_id)";
      batch_params.emplace_back("after_time", last->first);
      batch_params.emplace_back("after_id", last->second);
    }
    const int batch = std::min(kExportBatch, max_rows - written);
    sql += std::string(kLogOrder) + " LIMIT :batch";
    batch_params.emplace_back("batch", batch);
    const auto rows = s.query(sql, batch_params);
    csv::Writer out(false);
    for (const auto& r : rows) {
      const auto user = user_name_of(r);
      out.row({csv_time(r.get<sql::Timestamp>("timestamp")), services::exports::guarded(user.value_or("Système")),
               services::exports::guarded(r.opt<std::string>("cabinet_nom").value_or("-")),
               services::exports::guarded(r.get<std::string>("action")),
               services::exports::guarded(r.opt<std::string>("details").value_or("")),
               services::exports::guarded(r.opt<std::string>("ip_address").value_or(""))});
    }
    written += static_cast<int>(rows.size());
    if (!rows.empty() && !write(out.text())) return;
    if (static_cast<int>(rows.size()) < batch) return;
    last.emplace(rows.back().get<sql::Timestamp>("timestamp"), rows.back().get<std::int64_t>("id"));
  }
}

Json cabinets_page(sql::Session& s, int page) {
  const auto window = utils::page_window(s, kCabinetsCount, {}, page, kCabinetsPerPage);
  Json items = Json::array();
  if (window.page_params) {
    std::map<std::int64_t, std::int64_t> users;
    for (const auto& r : s.query(kUserCountsOf, *window.page_params))
      users[r.get<std::int64_t>("cabinet_id")] = r.get<std::int64_t>("n");
    for (const auto& c : practices(s, kCabinetsPage, *window.page_params)) {
      Json j = c.to_dict();
      j["users_count"] = users.contains(c.id) ? users[c.id] : 0;
      items.push_back(std::move(j));
    }
  }
  return utils::Pagination(window.page, kCabinetsPerPage, window.total).to_json(std::move(items));
}

namespace {

Json practice_figures(sql::Session& s, std::int64_t cabinet_id) {
  const auto r = s.query_one(kPracticeFigures, {{"c", cabinet_id}});
  Json out = Json::object();
  for (const char* name : {"users_count", "patients_count", "bilans_count", "seances_count", "actes_count"})
    out[name] = r ? count_of(*r, name) : 0;
  return out;
}

Json user_json(const models::User& u) {
  return {{"id", u.id},
          {"cabinet_id", u.cabinet_id},
          {"username", u.username},
          {"email", u.email},
          {"first_name", u.first_name},
          {"last_name", u.last_name},
          {"full_name", u.get_full_name()},
          {"role", u.role_name},
          {"is_active", u.is_active},
          {"created_at", iso_or_null(u.created_at)},
          {"last_login", iso_or_null(u.last_login)}};
}

Json users_of(sql::Session& s, std::int64_t cabinet_id) {
  Json users = Json::array();
  for (const auto& u : models::User::query(s, "u.cabinet_id = :c ORDER BY u.last_name, u.first_name, u.id",
                                           {{"c", cabinet_id}}))
    users.push_back(user_json(u));
  return users;
}

}  // namespace

std::optional<Json> cabinet_view(sql::Session& s, std::int64_t cabinet_id) {
  auto cabinet = models::Cabinet::find(s, cabinet_id);
  if (!cabinet) return std::nullopt;
  Json figures = practice_figures(s, cabinet_id);
  Json patients = Json::array();
  for (const auto& r : s.query(kRecentPatients, {{"c", cabinet_id}}))
    patients.push_back({{"id", r.get<std::int64_t>("id")},
                        {"nom", r.get<std::string>("nom")},
                        {"prenom", r.get<std::string>("prenom")},
                        {"created_at", iso_or_null(r.opt<sql::Timestamp>("created_at"))}});
  Json bilans = Json::array();
  for (const auto& r : s.query(kRecentBilans, {{"c", cabinet_id}}))
    bilans.push_back({{"id", r.get<std::int64_t>("id")},
                      {"date_bilan", iso_or_null(r.opt<sql::Timestamp>("date_bilan"))},
                      {"date_creation", iso_or_null(r.opt<sql::Timestamp>("date_creation"))},
                      {"statut", text_or_null(r.opt<std::string>("statut"))},
                      {"patient", r.opt<std::string>("prenom").value_or("") + " " + r.opt<std::string>("nom").value_or("")}});
  Json stats = {{"users", users_of(s, cabinet_id)},
                {"patients_count", figures["patients_count"]},
                {"bilans_count", figures["bilans_count"]},
                {"seances_count", figures["seances_count"]},
                {"actes_count", figures["actes_count"]},
                {"recent_patients", std::move(patients)},
                {"recent_bilans", std::move(bilans)}};
  return Json{{"cabinet", cabinet->to_dict()}, {"stats", std::move(stats)}};
}

std::optional<Json> cabinet_users(sql::Session& s, std::int64_t cabinet_id) {
  auto cabinet = models::Cabinet::find(s, cabinet_id);
  if (!cabinet) return std::nullopt;
  Json figures = practice_figures(s, cabinet_id);
  figures.erase("actes_count");
  Json users = users_of(s, cabinet_id);
  // Without an active Admin, the practice's accounts are the super-administrator's alone to manage.
  bool has_manager = false;
  for (const auto& u : users)
    if (u.value("role", "") == models::roles::kAdmin && u.value("is_active", false)) has_manager = true;
  return Json{{"cabinet", cabinet->to_dict()},
              {"users", std::move(users)},
              {"stats", std::move(figures)},
              {"has_manager", has_manager}};
}

Json users_page(sql::Session& s, int page, std::optional<std::int64_t> cabinet_id) {
  if (cabinet_id && *cabinet_id == 0) cabinet_id.reset();
  auto [where, params] = models::User::get_non_superadmin_users_query(s, cabinet_id);
  const auto window = utils::page_window(
      s, "SELECT COUNT(*) FROM users u WHERE " + where, params, page,
      kUsersPerPage);
  Json items = Json::array();
  if (window.page_params) {
    std::map<std::int64_t, std::string> practice_names;
    for (const auto& r : s.query(kCabinetsByName)) practice_names[r.get<std::int64_t>("id")] = r.get<std::string>("nom");
    for (const auto& u : models::User::query(
             s, where + " ORDER BY u.created_at DESC, u.id DESC LIMIT :limit OFFSET :offset", *window.page_params)) {
      Json j = user_json(u);
      j["cabinet"] = practice_names.contains(u.cabinet_id) ? Json(practice_names[u.cabinet_id]) : Json(nullptr);
      items.push_back(std::move(j));
    }
  }
  Json cabinets = Json::array();
  for (const auto& c : models::Cabinet::get_active_cabinets(s)) cabinets.push_back({{"id", c.id}, {"nom", c.nom}});
  return {{"users", utils::Pagination(window.page, kUsersPerPage, window.total).to_json(std::move(items))},
          {"cabinets", std::move(cabinets)},
          {"cabinet_filter", cabinet_id.value_or(0)}};
}

std::vector<std::pair<std::string, std::string>> specialty_choices(sql::Session& s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& sp : models::Specialty::get_active_specialties(s)) out.emplace_back(std::to_string(sp.id), sp.name);
  return out;
}

bool cabinet_name_taken(sql::Session& s, const std::string& nom, std::optional<std::int64_t> except) {
  const auto found = models::Cabinet::find_by_nom(s, nom);
  return found && (!except || found->id != *except);
}

}  // namespace qn::superadmin
