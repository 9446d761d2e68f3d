/*
 * Finds the act that bills an assessment and keeps a billing session in step with it. Creation and
 * update both choose the act through get_acte_type_for_bilan, copy it into the session with
 * bill_act, recompute the shares and commit on the caller's session. Creation turns a
 * std::exception into a rollback and an empty result, while update lets it reach the caller.
 */
#include "app/bilans/comptabilite_service.hpp"

#include <chrono>
#include <exception>
#include <string>

#include "app/models/bilan.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::bilans {

namespace {

using models::ActeType;
using models::Seance;

// Each act query extends active_acts, and ORDER BY id LIMIT 1 settles duplicates: of two active
// acts with the same name, the lower id wins.
struct ComptabiliteSql {
  const std::string active_acts = "SELECT " + ActeType::fields().select_list() +
                                  " FROM acte_types WHERE cabinet_id = :cabinet_id AND is_active = :active";
  const std::string by_name = active_acts + " AND categorie = 'bilan' AND nom = :nom ORDER BY id LIMIT 1";
  const std::string any_bilan = active_acts + " AND categorie = 'bilan' ORDER BY id LIMIT 1";
  const std::string named_bilan = active_acts + " AND LOWER(nom) LIKE '%bilan%' ORDER BY id LIMIT 1";
  const std::string seance_of_bilan =
      "SELECT " + Seance::fields().select_list() + " FROM seances WHERE bilan_id = :bilan_id ORDER BY id LIMIT 1";
};
const ComptabiliteSql& comptabilite_statements() {
  static const ComptabiliteSql q;
  return q;
}

// Adds the two parameters active_acts needs, so callers pass only what their query has beyond
// them, such as nom.
std::optional<ActeType> first_act(sql::Session& s, const std::string& sql, std::int64_t cabinet_id,
                                  sql::Params extra = {}) {
  extra.emplace_back("cabinet_id", cabinet_id);
  extra.emplace_back("active", true);
  auto r = s.query_one(sql, extra);
  if (!r) return std::nullopt;
  return ActeType::fields().from_row(*r);
}

// The act's category as the billing session keeps it.
void bill_act(Seance& seance, const ActeType& acte) {
  // The price is copied, so a later change of the act's tariff leaves the session as it is.
  seance.acte_type_id = acte.id;
  seance.acte_categorie = acte.categorie;
  seance.montant_total = acte.tarif_ngap_ccam;
}

}  // namespace

std::optional<std::string_view> ComptabiliteService::mapped_acte_name(std::string_view type_bilan) {
  for (const auto& [type, nom] : MAPPING_ACTE)
    if (type == type_bilan) return nom;
  return std::nullopt;
}

std::optional<ActeType> ComptabiliteService::get_acte_type_for_bilan(sql::Session& s, const models::Bilan& bilan) {
  const auto& q = comptabilite_statements();
  if (const auto nom = mapped_acte_name(bilan.type_bilan(s)))
    if (auto acte = first_act(s, q.by_name, bilan.cabinet_id, {{"nom", std::string(*nom)}})) return acte;
  // An unmapped type starts here. For basse_vision without its own act, the neurovisuel act is
  // tried first, then the orthoptique one.
  for (const char* nom : {"Bilan neurovisuel", "Bilan orthoptique", "Bilan basse vision"})
    if (auto acte = first_act(s, q.by_name, bilan.cabinet_id, {{"nom", nom}})) return acte;
  if (auto acte = first_act(s, q.any_bilan, bilan.cabinet_id)) return acte;
  // Last resort, whatever the category; LOWER lets "BILAN initial" match.
  return first_act(s, q.named_bilan, bilan.cabinet_id);
}

std::optional<Seance> ComptabiliteService::create_seance_from_bilan(sql::Session& s, const models::Bilan& bilan) {
  try {
    const auto acte = get_acte_type_for_bilan(s, bilan);
    if (!acte) return std::nullopt;
    Seance seance;
    seance.cabinet_id = bilan.cabinet_id;
    seance.patient_id = bilan.patient_id;
    seance.orthoptiste_id = bilan.orthophoniste_id;
    seance.bilan_id = bilan.id;
    bill_act(seance, *acte);
    // A default timestamp counts as no date. The creation time then stands in, cut to its day:
    // 14:30 on 5 March becomes 00:00 on 5 March.
    if (bilan.date_bilan != sql::Timestamp{})
      seance.date_seance = bilan.date_bilan;
    else
      seance.date_seance = std::chrono::floor<std::chrono::days>(bilan.date_creation.value_or(sql::utc_now()));
    seance.statut = "En attente";
    seance.ordonnance = true;
    seance.commentaire_seance = "Séance générée automatiquement depuis le bilan #" + std::to_string(bilan.id);
    seance.calculate_parts(s);
    seance = Seance::create(s, std::move(seance));
    s.commit();
    return seance;
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur création séance comptable pour bilan {}: {}", bilan.id, e.what());
    return std::nullopt;
  }
}

std::optional<Seance> ComptabiliteService::update_seance_acte_for_bilan(sql::Session& s, const models::Bilan& bilan) {
  auto seance = get_seance_from_bilan(s, bilan.id);
  if (!seance) return std::nullopt;
  const auto acte = get_acte_type_for_bilan(s, bilan);
  // Without a fitting act the session comes back unchanged, its date included.
  if (!acte) return seance;
  bool changed = false;
  // With the same act, the stored amount stays even if the tariff has changed since.
  if (acte->id != seance->acte_type_id) {
    bill_act(*seance, *acte);
    changed = true;
  }
  // The dates are not compared, so a dated assessment leads to a write and commit on each call
  // that gets here.
  if (bilan.date_bilan != sql::Timestamp{}) {
    seance->date_seance = bilan.date_bilan;
    changed = true;
  }
  if (changed) {
    seance->calculate_parts(s);
    seance->updated_at = sql::utc_now();
    s.update("seances", seance->id, Seance::fields().update_params(*seance));
    s.commit();
  }
  return seance;
}

std::optional<Seance> ComptabiliteService::get_seance_from_bilan(sql::Session& s, std::int64_t bilan_id) {
  auto r = s.query_one(comptabilite_statements().seance_of_bilan, {{"bilan_id", bilan_id}});
  if (!r) return std::nullopt;
  return Seance::fields().from_row(*r);
}

}  // namespace qn::bilans
