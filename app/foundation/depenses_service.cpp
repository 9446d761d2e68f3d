/*
 * Turns one due date of a recurring expense into a stored expense, with the claim on the date and
 * the insert in a single transaction. Commit and rollback act on the caller's session, so other
 * pending work in it shares their outcome.
 */
#include "app/foundation/depenses_service.hpp"

#include "app/utils/dates.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::commands::depenses {

using models::Depense;
using models::DepenseRecurrente;

namespace {
// Two runs holding the same date cannot both match: the first moves next_occurrence on, so the
// second changes 0 rows.
constexpr const char* kClaim =
    "UPDATE depenses_recurrentes SET last_generation = :due, next_occurrence = :next, updated_at = :now"
    " WHERE id = :id AND next_occurrence = :due";
}  // namespace

std::optional<Depense> create_from_recurrence(sql::Session& s, const DepenseRecurrente& r, std::int64_t user_id) {
  const sql::Timestamp due = utils::day_of(r.next_occurrence);
  // Counted from the due date, not from today, so a late run does not shift the schedule.
  const sql::Timestamp next = r.get_next_occurrence(due);
  try {
    const auto claimed = s.execute(kClaim, {{"due", utils::iso_date(due)},
                                            {"next", utils::iso_date(next)},
                                            {"now", sql::utc_now()},
                                            {"id", r.id}});
    if (claimed != 1) {
      s.rollback();
      return std::nullopt;
    }
    Depense d;
    d.cabinet_id = r.cabinet_id;
    d.categorie_id = r.categorie_id;
    d.sous_categorie_id = r.sous_categorie_id;
    d.depense_recurrente_id = r.id;
    d.fournisseur = r.fournisseur;
    d.description = r.description;
    d.montant_ht = r.montant_ht;
    d.tva_taux = r.tva_taux;
    d.mode_paiement = r.mode_paiement;
    d.reference_facture = r.reference_facture;
    d.piece_jointe = r.piece_jointe;
    d.date_depense = due;
    d.created_by = user_id;
    d.updated_by = user_id;
    d.created_at = d.updated_at = sql::utc_now();
    d.apply_montants();
    d.id = s.insert("depenses", Depense::fields().insert_params(d));
    s.commit();
    return d;
  } catch (...) {
    // Undoes the claim too, leaving the date due for a later run.
    s.rollback();
    throw;
  }
}

}  // namespace qn::commands::depenses
