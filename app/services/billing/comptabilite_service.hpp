// Automatic billing: the billing session (models::Seance) that bills an assessment or a rehabilitation
// session, made when its source is created and kept in step when the source is edited, as long as
// nobody has processed it (sent, paid or given another status). Stateless: every operation works
// in the caller's session. Callers commit their own record first: a failed creation rolls the whole unit
// of work back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/comptabilite.hpp"
#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct Bilan;
struct SeanceReeducation;
}

namespace qn::services {

class RedisService;

// Drops every cached figure and list that a write of billing sessions can move: the dashboard figures
// ("dashboard_stats:{cabinet}:*"), the payment alerts ("retards_paiement:{cabinet}", "retards_count:{cabinet}")
// and the grouped rows read through `cached_billing_rows` ("billing_rows:{cabinet}:*"). Every writer of
// billing sessions calls it after its commit. `cache` may be null.
void drop_billing_caches(RedisService* cache, std::int64_t cabinet_id);

// The rows of a read over the practice's billing sessions (grouped figures: a few hundred rows at most),
// kept under "billing_rows:{cabinet}:..." for `ttl` seconds and served from there until a write drops
// them. The statement and its bound values are stored with the rows and compared on reading, so two reads
// never share an entry. Without a cache, or when it fails, the statement runs.
std::vector<sql::Row> cached_billing_rows(sql::Session& s, RedisService* cache, std::int64_t cabinet_id,
                                          const std::string& statement, const sql::Params& params, int ttl = 300);

struct ActeMapping {
  std::string_view type_bilan;  // technical name
  std::string_view acte_nom;
};

class ComptabiliteService {
 public:
  // The act name that bills each built-in assessment type.
  static constexpr ActeMapping MAPPING_ACTE[] = {
      {"orthoptique", "Bilan orthoptique"},
      {"neurovisuel", "Bilan neurovisuel"},
      {"basse_vision", "Bilan basse vision"},
  };
  static std::optional<std::string_view> mapped_acte_name(std::string_view type_bilan);

  // The active act of the assessment's practice that bills it: the act its assessment type is tied to,
  // else the mapped name in category "bilan", else "Bilan neurovisuel", "Bilan orthoptique", "Bilan
  // basse vision" in category "bilan", else any act of category "bilan", else any act whose name
  // contains "bilan" (accents and case ignored); nothing when none. One query.
  static std::optional<models::ActeType> get_acte_type_for_bilan(sql::Session& s, const models::Bilan& bilan);

  // The active act of the session's practice that bills it: the given act when it is an active
  // rehabilitation act of the practice; else the first existing rehabilitation act among the names that
  // the session type and the patient's age on the session day (18 or more: the adult act first) give;
  // else any rehabilitation act; else any act whose name contains "rééducation" (accents and case
  // ignored); nothing when none. Reads the patient and the practice's acts.
  static std::optional<models::ActeType> get_acte_type_for_reeducation(
      sql::Session& s, const models::SeanceReeducation& seance, std::optional<std::int64_t> acte_type_id = {});

  // A new billing session for the rehabilitation session at its act's price, shares computed. With
  // `commit`: committed; nothing when no act fits or writing failed (everything uncommitted rolled
  // back, logged). Without: only sent to the database within the caller's unit of work, and a missing
  // act or any error is thrown (models::ModelError "Aucun acte de rééducation actif configuré pour ce
  // cabinet" for the act) with nothing rolled back.
  static std::optional<models::Seance> create_seance_from_reeducation(sql::Session& s,
                                                                      const models::SeanceReeducation& seance,
                                                                      std::optional<std::int64_t> acte_type_id = {},
                                                                      bool commit = true);

  // After an edit of the rehabilitation session: nothing when no act fits (the billing session stays);
  // a new billing session when it has none; else, while its billing session is unprocessed, its
  // patient, act, practitioner, date and total (the act's price) set again and the shares recomputed,
  // committed; a processed one is answered unchanged. An error rolls everything back and answers nothing.
  static std::optional<models::Seance> update_seance_from_reeducation(sql::Session& s,
                                                                      const models::SeanceReeducation& seance,
                                                                      std::optional<std::int64_t> acte_type_id = {});

  // A new billing session for the assessment at its act's price, shares computed, committed; nothing
  // when no act fits (nothing written), or when writing failed (everything uncommitted rolled back, logged).
  static std::optional<models::Seance> create_seance_from_bilan(sql::Session& s, const models::Bilan& bilan);

  // The assessment's billing session, while unprocessed, moved to the act found for its type and to the
  // assessment's date; the shares recomputed and committed only when the act or the date really
  // changed. A processed session is answered unchanged; nothing when the assessment has none (none is
  // made). Errors propagate.
  static std::optional<models::Seance> update_seance_acte_for_bilan(sql::Session& s, const models::Bilan& bilan);

  // The assessment's billing session when it has one, else create_seance_from_bilan's answer.
  static std::optional<models::Seance> ensure_seance_for_bilan(sql::Session& s, const models::Bilan& bilan);

  // The billing session that bills the assessment / the rehabilitation session (the first found), or nothing.
  static std::optional<models::Seance> get_seance_from_bilan(sql::Session& s, std::int64_t bilan_id);
  static std::optional<models::Seance> get_seance_from_reeducation(sql::Session& s, std::int64_t seance_reeducation_id);

  static constexpr const char* kNoReeducationAct = "Aucun acte de rééducation actif configuré pour ce cabinet";
};

}  // namespace qn::services
