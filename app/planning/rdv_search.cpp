#include "app/planning/rdv_search.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/planning.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "framework/sql/database.hpp"
#include "framework/text/latin_case.hpp"
#include "framework/text/search_fold.hpp"

namespace qn::planning {

namespace {

using Json = nlohmann::ordered_json;

const std::string& rdv_search_select() {
  static const std::string sql =
      "SELECT r.id, r.patient_id, r.date_debut, r.date_fin, r.motif, r.statut, p.prenom, p.nom, u.first_name, "
      "u.last_name, s.nom AS s_nom, s.couleur FROM rendezvous r JOIN patients p ON p.id = r.patient_id "
      "JOIN users u ON u.id = r.orthoptiste_id LEFT JOIN prestations s ON s.id = r.prestation_id "
      "WHERE r.cabinet_id = :c";
  return sql;
}

// The patients whose folded names hold the text; a patient written before the folded names were kept is
// compared on the plain names in small letters.
constexpr const char* kRdvSearchPatients =
    "SELECT q.id FROM patients q WHERE q.cabinet_id = :c AND (q.search_text LIKE :folded ESCAPE '\\' OR "
    "(q.search_text IS NULL AND (lower(q.nom) LIKE :lower ESCAPE '\\' OR lower(q.prenom) LIKE :lower ESCAPE '\\')))";

// A text that many appointments match is found fastest by walking the practice's appointments from the
// latest until the page is full, each row checked against the patients and the reason.
std::string rdv_search_dense_text() {
  return std::string(" AND (r.patient_id IN (") + kRdvSearchPatients +
         ") OR r.motif_search LIKE :folded ESCAPE '\\')";
}

// Past this many reasons or patients matching, the matches are dense enough for the walk from the latest.
constexpr int kRdvDenseReasons = 500;
constexpr int kRdvDensePatients = 100;

// The matches of a text that few appointments match (a patient's name), read through their own indexes
// (the practice's folded names, then its folded reasons) and each list bounded by its threshold; none
// when either list reaches it. Every write of a reason writes its folded copy, and the start fills the
// rows written before it was kept (RendezVous::fill_motif_search), so the reason is compared on the
// folded copy alone.
struct RdvSparseMatches {
  std::vector<std::int64_t> patients, reasons;
};

std::optional<RdvSparseMatches> rdv_sparse_matches(sql::Session& s, const sql::Params& text_params) {
  RdvSparseMatches out;
  static const std::string patients = std::string(kRdvSearchPatients) + " LIMIT " + std::to_string(kRdvDensePatients);
  for (const auto& r : s.query(patients, text_params))
    out.patients.push_back(r.get<std::int64_t>("id"));
  if (out.patients.size() >= static_cast<std::size_t>(kRdvDensePatients)) return std::nullopt;
  static const std::string reasons = "SELECT m.id FROM rendezvous m WHERE m.cabinet_id = :c AND m.motif_search LIKE "
                                     ":folded ESCAPE '\\' LIMIT " + std::to_string(kRdvDenseReasons);
  for (const auto& r : s.query(reasons, {text_params[0], text_params[1]})) out.reasons.push_back(r.get<std::int64_t>("id"));
  if (out.reasons.size() >= static_cast<std::size_t>(kRdvDenseReasons)) return std::nullopt;
  return out;
}

// "column IN (:name0, ...)" over the identifiers, their parameters added.
std::string rdv_id_list(const std::string& column, const std::string& name, const std::vector<std::int64_t>& ids,
                        sql::Params& params) {
  std::string out = column + " IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out += (i ? ", :" : ":") + name + std::to_string(i);
    params.emplace_back(name + std::to_string(i), ids[i]);
  }
  return out + ")";
}

std::string rdv_sparse_text(const RdvSparseMatches& m, sql::Params& params) {
  if (m.patients.empty() && m.reasons.empty()) return " AND 1 = 0";
  if (m.reasons.empty()) return " AND " + rdv_id_list("r.patient_id", "tp", m.patients, params);
  if (m.patients.empty()) return " AND " + rdv_id_list("r.id", "tm", m.reasons, params);
  return " AND (" + rdv_id_list("r.patient_id", "tp", m.patients, params) + " OR " +
         rdv_id_list("r.id", "tm", m.reasons, params) + ")";
}

// A status's label and the badge class the result list shows it with.
std::pair<const char*, const char*> rdv_search_statut(const std::string& statut) {
  if (statut == models::kStatutEnAttente) return {"En attente", "badge-warning"};
  if (statut == models::kStatutConfirme) return {"Confirmé", "badge-success"};
  if (statut == models::kStatutAnnule) return {"Annulé", "badge-error"};
  if (statut == models::kStatutTermine) return {"Terminé", "badge-info"};
  return {"Inconnu", "badge-primary"};
}

Json rdv_search_row(const sql::Row& r) {
  using namespace std::chrono;
  const auto start = r.get<sql::Timestamp>("date_debut");
  const auto end = r.get<sql::Timestamp>("date_fin");
  const auto statut = r.get<std::string>("statut");
  const auto [label, badge] = rdv_search_statut(statut);
  const auto service = r.opt<std::string>("s_nom");
  const auto colour = r.opt<std::string>("couleur");
  return Json{{"id", r.get<std::int64_t>("id")},
              {"date_debut", sql::format_iso(start).substr(0, 16)},
              {"date", utils::french_date(start)},
              {"heure", utils::hour_minute(start)},
              {"duree", floor<minutes>(end - start).count()},
              {"motif", r.get<std::string>("motif")},
              {"statut", statut},
              {"statut_label", label},
              {"statut_badge", badge},
              {"patient_id", r.get<std::int64_t>("patient_id")},
              {"patient_nom", r.get<std::string>("prenom") + " " + r.get<std::string>("nom")},
              {"orthoptiste_nom", r.get<std::string>("first_name") + " " + r.get<std::string>("last_name")},
              {"prestation_nom", service ? Json(*service) : Json(nullptr)},
              {"prestation_couleur", colour ? Json(*colour) : Json(nullptr)}};
}

}  // namespace

RdvResults search_rendezvous(sql::Session& s, services::RedisService* cache,
                             const services::data_sharing::Viewer& viewer, std::int64_t cabinet_id,
                             const RdvCriteria& c) {
  RdvResults out;
  out.list = Json::array();
  out.page = c.page < 1 ? 1 : c.page;
  auto sharing = services::data_sharing::owner_filter(s, cache, viewer, "r.orthoptiste_id", "planning");
  std::string sql = rdv_search_select() + " AND " + sharing.condition;
  sql::Params params = std::move(sharing.params);
  params.emplace_back("c", cabinet_id);
  if (!c.query.empty()) {
    const sql::Params text_params{{"c", cabinet_id},
                                  {"folded", text::like_contains(text::fold_for_search(c.query))},
                                  {"lower", text::like_contains(text::latin_lower(c.query))}};
    if (const auto sparse = rdv_sparse_matches(s, text_params)) {
      sql += rdv_sparse_text(*sparse, params);
    } else {
      sql += rdv_search_dense_text();
      params.insert(params.end(), text_params.begin() + 1, text_params.end());
    }
  }
  if (c.orthoptiste_id) {
    sql += " AND r.orthoptiste_id = :o";
    params.emplace_back("o", *c.orthoptiste_id);
  }
  if (c.statut) {
    sql += " AND r.statut = :st";
    params.emplace_back("st", *c.statut);
  }
  if (c.date_debut) {
    sql += " AND r.date_debut >= :from";
    params.emplace_back("from", sql::Timestamp{std::chrono::floor<std::chrono::days>(*c.date_debut)});
  }
  if (c.date_fin) {
    // Up to the end of that day: before the next one begins.
    sql += " AND r.date_debut < :until";
    params.emplace_back("until", utils::day_end(*c.date_fin));
  }
  // One row past the page tells whether another page follows.
  sql += " ORDER BY r.date_debut DESC, r.id DESC LIMIT :limit OFFSET :offset";
  params.emplace_back("limit", kRdvSearchPageSize + 1);
  params.emplace_back("offset", static_cast<std::int64_t>(out.page - 1) * kRdvSearchPageSize);
  for (const auto& r : s.query(sql, params)) {
    if (out.list.size() == static_cast<std::size_t>(kRdvSearchPageSize)) {
      out.has_next = true;
      break;
    }
    out.list.push_back(rdv_search_row(r));
  }
  return out;
}

}  // namespace qn::planning
