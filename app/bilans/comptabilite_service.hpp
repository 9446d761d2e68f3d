// Automatic billing: the billing session (models::Seance) that bills an assessment, made when the
// assessment is created and moved to the right act when it is edited. Stateless: every operation works
// in the caller's session. Callers commit their own record first: a failed creation rolls the whole unit
// of work back.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/models/comptabilite.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct Bilan;
}

namespace qn::bilans {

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

  // The active act of the assessment's practice that bills it: the mapped name in category "bilan",
  // else "Bilan neurovisuel", "Bilan orthoptique", "Bilan basse vision" in category "bilan", else any act
  // of category "bilan", else any act whose name contains "bilan"; nothing when none.
  static std::optional<models::ActeType> get_acte_type_for_bilan(sql::Session& s, const models::Bilan& bilan);

  // A new billing session for the assessment at its act's price, shares computed, committed; nothing
  // when no act fits (nothing written), or when writing failed (everything uncommitted rolled back, logged).
  static std::optional<models::Seance> create_seance_from_bilan(sql::Session& s, const models::Bilan& bilan);

  // The assessment's billing session moved to the act found for its type and to the assessment's date,
  // shares recomputed, committed; nothing when the assessment has none (none is made). Errors propagate.
  static std::optional<models::Seance> update_seance_acte_for_bilan(sql::Session& s, const models::Bilan& bilan);

  // The billing session that bills the assessment (the first found), or nothing.
  static std::optional<models::Seance> get_seance_from_bilan(sql::Session& s, std::int64_t bilan_id);
};

}  // namespace qn::bilans
