// The appointment search: the practice's appointments by patient name or reason, practitioner, status and
// start days, latest first, a page at a time, limited to the practitioners whose planning the viewer may see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::services {
class RedisService;
namespace data_sharing {
struct Viewer;
}
}  // namespace qn::services

namespace qn::planning {

// Appointments on one page of results.
inline constexpr int kRdvSearchPageSize = 100;

struct RdvCriteria {
  std::string query;                          // contained in the patient's names or the reason; empty: any
  std::optional<std::int64_t> orthoptiste_id;  // none: every practitioner the viewer may see
  std::optional<std::string> statut;           // one of the four statuses; none: any
  std::optional<sql::Timestamp> date_debut;    // a day: appointments starting on or after it
  std::optional<sql::Timestamp> date_fin;      // a day: appointments starting on or before it
  int page = 1;
};

struct RdvResults {
  // [{id, date_debut (ISO), date (dd/mm/YYYY), heure (HH:MM), duree, motif, statut, statut_label, statut_badge,
  //   patient_id, patient_nom, orthoptiste_nom, prestation_nom, prestation_couleur}]
  nlohmann::ordered_json list;
  int page = 1;
  bool has_next = false;
};

// One page of the search: the results in one query, after, for a text, at most two bounded reads of the
// patients and the reasons it matches. The text is compared in its folded form (case and accents ignored
// the same way on both databases), "%" and "_" standing for themselves.
RdvResults search_rendezvous(sql::Session& s, services::RedisService* cache,
                             const services::data_sharing::Viewer& viewer, std::int64_t cabinet_id,
                             const RdvCriteria& criteria);

}  // namespace qn::planning
