#include "app/main/dashboard_service.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/models/user.hpp"
#include "app/services/billing/comptabilite_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/redis_service.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::main::dashboard_service {

namespace {

using namespace std::chrono;
using Json = nlohmann::ordered_json;
using services::data_sharing::Viewer;

std::string two(unsigned v) { return (v < 10 ? "0" : "") + std::to_string(v); }

std::string month_key(sys_seconds local) {
  const year_month_day ymd{floor<days>(local)};
  return std::to_string(static_cast<int>(ymd.year())) + "-" + two(static_cast<unsigned>(ymd.month()));
}

using utils::french_amount;
using utils::french_date;
using utils::hour_minute;

std::string iso(sys_seconds t) {
  const auto d = floor<days>(t);
  const year_month_day ymd{d};
  return std::to_string(static_cast<int>(ymd.year())) + "-" + two(static_cast<unsigned>(ymd.month())) + "-" +
         two(static_cast<unsigned>(ymd.day())) + "T" + hour_minute(t) + ":" +
         two(static_cast<unsigned>(hh_mm_ss{t - d}.seconds().count()));
}

constexpr const char* kRdvColumns =
    "SELECT r.id, r.date_debut, r.date_fin, r.motif, r.statut, r.patient_id, p.nom AS patient_nom,"
    " p.prenom AS patient_prenom, u.first_name AS praticien_prenom, u.last_name AS praticien_nom"
    " FROM rendezvous r JOIN patients p ON p.id = r.patient_id LEFT JOIN users u ON u.id = r.orthoptiste_id"
    " WHERE r.cabinet_id = :cabinet_id AND r.statut <> 'annulé' AND r.date_debut >= :from";

Json rdv_json(const sql::Row& r) {
  const auto debut = r.get<sys_seconds>("date_debut");
  const auto fin = r.opt<sys_seconds>("date_fin");
  const std::string praticien =
      r.opt<std::string>("praticien_prenom").value_or("") + " " + r.opt<std::string>("praticien_nom").value_or("");
  return {{"id", r.get<std::int64_t>("id")},
          {"patient_id", r.get<std::int64_t>("patient_id")},
          {"patient_nom", r.get<std::string>("patient_prenom") + " " + r.get<std::string>("patient_nom")},
          {"orthoptiste_nom", praticien == " " ? Json(nullptr) : Json(praticien)},
          {"date_debut", iso(debut)},
          {"date_fin", fin ? Json(iso(*fin)) : Json(nullptr)},
          {"date", french_date(debut)},
          {"heure", hour_minute(debut)},
          {"heure_fin", fin ? Json(hour_minute(*fin)) : Json(nullptr)},
          {"motif", r.opt<std::string>("motif") ? Json(*r.opt<std::string>("motif")) : Json(nullptr)},
          {"statut", r.opt<std::string>("statut").value_or("")}};
}

}  // namespace

std::uint64_t ids_hash(std::vector<std::int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&h](char c) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  };
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) mix(',');
    for (char c : std::to_string(ids[i])) mix(c);
  }
  return h;
}

std::string cache_key(std::int64_t cabinet_id, const std::string& month, const SharingView& view) {
  std::string key = "dashboard_stats:" + std::to_string(cabinet_id) + ":" + month;
  if (!view.patients && !view.bilans && !view.comptabilite) return key;
  auto part = [](const std::optional<std::vector<std::int64_t>>& ids) {
    return ids ? std::to_string(ids_hash(*ids)) : std::string("0");
  };
  key += ":u" + std::to_string(view.user_id) + ":p" + part(view.patients) + ":b" + part(view.bilans) + ":c" +
         part(view.comptabilite);
  return key;
}

Json Figures::to_json() const {
  return {{"total_patients", total_patients},
          {"bilans_ce_mois", bilans_ce_mois},
          {"ca_ce_mois", static_cast<double>(ca_ce_mois_cents) / 100.0},
          {"total_utilisateurs", total_utilisateurs}};
}

Figures compute_figures(sql::Session& s, services::RedisService* cache, const Viewer& viewer, sys_seconds month_start_local,
                        sys_seconds month_start_utc) {
  // One statement for the four figures; each kind's sharing condition comes from the sharing filter.
  const auto patients = services::data_sharing::owner_filter(s, cache, viewer, "p.created_by", "patients", false, "fp");
  const auto bilans = services::data_sharing::owner_filter(s, cache, viewer, "b.orthophoniste_id", "bilans", false, "fb");
  const auto comptes = services::data_sharing::owner_filter(s, cache, viewer, "se.orthoptiste_id", "comptabilite", false, "fc");
  auto [users_where, users_params] = models::User::get_non_superadmin_users_query(s, viewer.cabinet_id);
  const std::string sql =
      "SELECT (SELECT COUNT(*) FROM patients p WHERE p.cabinet_id = :cabinet_id AND " + patients.condition +
      ") AS total_patients,"
      " (SELECT COUNT(*) FROM bilans b WHERE b.cabinet_id = :cabinet_id AND b.date_creation >= :month_utc AND " +
      bilans.condition +
      ") AS bilans_ce_mois,"
      " (SELECT COALESCE(SUM(se.montant_total), 0) FROM seances se WHERE se.cabinet_id = :cabinet_id"
      " AND se.date_seance >= :month_local AND " +
      comptes.condition +
      ") AS ca_cents,"
      " (SELECT COUNT(*) FROM users u WHERE " +
      users_where + ") AS total_utilisateurs";
  // A session's day is stored as a date: bound as one, so that SQLite's text comparison keeps the 1st.
  sql::Params params{{"month_utc", month_start_utc}, {"month_local", utils::iso_date(month_start_local)}};
  for (const sql::Params* list : {&patients.params, &bilans.params, &comptes.params, &std::as_const(users_params)})
    params.insert(params.end(), list->begin(), list->end());
  // users_params already names cabinet_id for the users' sub-query.
  const auto row = s.query_one(sql, params);
  Figures f;
  if (!row) return f;
  f.total_patients = row->get<std::int64_t>("total_patients");
  f.bilans_ce_mois = row->get<std::int64_t>("bilans_ce_mois");
  f.ca_ce_mois_cents = (*row)["ca_cents"].as_cents();
  f.total_utilisateurs = row->get<std::int64_t>("total_utilisateurs");
  return f;
}

Page build(sql::Session& s, services::RedisService* cache, const Viewer& viewer, system_clock::time_point now, int ttl) {
  const sys_seconds local_now = utils::local_reading(now);
  const year_month_day today{floor<days>(local_now)};
  const sys_seconds month_start = sys_days{today.year() / today.month() / 1};
  const std::string month = month_key(local_now);

  SharingView view;
  view.user_id = viewer.user_id;
  const bool filtered = services::data_sharing::should_filter_by_practitioner(viewer);
  if (filtered) {
    view.patients = services::data_sharing::get_accessible_user_ids(s, cache, viewer, "patients");
    view.bilans = services::data_sharing::get_accessible_user_ids(s, cache, viewer, "bilans");
    view.comptabilite = services::data_sharing::get_accessible_user_ids(s, cache, viewer, "comptabilite");
  }

  Page page;
  page.cache_key = cache_key(viewer.cabinet_id, month, view);
  std::optional<nlohmann::json> cached = cache ? cache->get_cache(page.cache_key) : std::nullopt;
  if (cached && cached->is_object()) {
    page.stats = Json::parse(cached->dump());
    page.from_cache = true;
    if (cache) cache->increment_counter("cache_hit:dashboard_stats:" + month, viewer.cabinet_id);
  } else {
    page.stats =
        compute_figures(s, cache, viewer, month_start, utils::utc_of_local(month_start)).to_json();
    if (cache) {
      if (!cache->set_cache(page.cache_key, nlohmann::json::parse(page.stats.dump()), ttl))
        QN_LOG_WARNING("Echec mise en cache stats dashboard: écriture refusée pour {}", page.cache_key);
      cache->increment_counter("cache_miss:dashboard_stats:" + month, viewer.cabinet_id);
    }
  }

  // Appointments and unpaid sessions are never cached; a filtered view is the user's own records.
  const sys_seconds tomorrow = sys_days{today} + days{1};
  std::string own_rdv, own_seances;
  sql::Params rdv_params{{"cabinet_id", viewer.cabinet_id}, {"from", local_now}};
  if (filtered) {
    own_rdv = " AND r.orthoptiste_id = :user_id";
    own_seances = " AND se.orthoptiste_id = :user_id";
    rdv_params.emplace_back("user_id", viewer.user_id);
  }
  page.rdv_jour = Json::array();
  {
    auto params = rdv_params;
    params.emplace_back("until", tomorrow);
    for (const auto& r : s.query(std::string(kRdvColumns) + own_rdv +
                                     " AND r.date_debut < :until ORDER BY r.date_debut, r.id",
                                 params))
      page.rdv_jour.push_back(rdv_json(r));
  }
  page.prochain_rdv = nullptr;
  if (!page.rdv_jour.empty()) {
    page.prochain_rdv = page.rdv_jour.front();
  } else if (auto r = s.query_one(std::string(kRdvColumns) + own_rdv + " ORDER BY r.date_debut, r.id LIMIT 1",
                                  rdv_params)) {
    page.prochain_rdv = rdv_json(*r);
  }

  page.seances_impayees = Json::array();
  sql::Params seance_params{{"cabinet_id", viewer.cabinet_id}};
  if (!own_seances.empty()) seance_params.emplace_back("user_id", viewer.user_id);
  // Planned at every request, this statement cost most of the page's database time: its rows are kept
  // with the practice's billing figures, dropped by every billing session write and patient change.
  for (const auto& r : services::cached_billing_rows(
           s, cache, viewer.cabinet_id,
           "SELECT se.id, se.date_seance, se.montant_total, se.statut, se.patient_id,"
           " p.nom AS patient_nom, p.prenom AS patient_prenom FROM seances se"
           " JOIN patients p ON p.id = se.patient_id"
           " WHERE se.cabinet_id = :cabinet_id AND se.statut <> 'Payé'" +
               own_seances + " ORDER BY se.date_seance DESC, se.id DESC LIMIT 10",
           seance_params)) {
    const auto cents = r["montant_total"].as_cents();
    page.seances_impayees.push_back({{"id", r.get<std::int64_t>("id")},
                                     {"patient_id", r.get<std::int64_t>("patient_id")},
                                     {"patient_nom", r.get<std::string>("patient_prenom") + " " +
                                                         r.get<std::string>("patient_nom")},
                                     {"date_seance", french_date(r.get<sys_seconds>("date_seance"))},
                                     {"montant_total", static_cast<double>(cents) / 100.0},
                                     {"montant_formatted", french_amount(cents)},
                                     {"statut", r.get<std::string>("statut")}});
  }
  return page;
}

std::string format_euros(double amount) { return french_amount(std::llround(amount * 100.0)); }

std::int64_t invalidate(services::RedisService* cache, std::int64_t cabinet_id) {
  return services::invalidate_dashboard(cache, cabinet_id);
}

}  // namespace qn::main::dashboard_service
