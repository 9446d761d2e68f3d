#include "app/services/billing/comptabilite_service.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "app/models/bilan.hpp"
#include "app/models/model_error.hpp"
#include "app/models/patient.hpp"
#include "app/models/reeducation.hpp"
#include "app/utils/dates.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/search_fold.hpp"

namespace qn::services {

namespace {

using models::ActeType;
using models::Seance;

struct ComptabiliteSql {
  const std::string active_acts = "SELECT " + ActeType::fields().select_list() +
                                  " FROM acte_types WHERE cabinet_id = :cabinet_id AND is_active = :active ORDER BY id";
  const std::string tied_act =
      "SELECT acte_type_id FROM assessment_types WHERE id = :id AND cabinet_id = :cabinet_id";
  const std::string seance_of_bilan =
      "SELECT " + Seance::fields().select_list() + " FROM seances WHERE bilan_id = :bilan_id ORDER BY id LIMIT 1";
  const std::string seance_of_reeducation = "SELECT " + Seance::fields().select_list() +
                                            " FROM seances WHERE seance_reeducation_id = :id ORDER BY id LIMIT 1";
  const std::string birth_date = "SELECT date_naissance FROM patients WHERE id = :id";
};
const ComptabiliteSql& comptabilite_statements() {
  static const ComptabiliteSql q;
  return q;
}

// The practice's active acts, oldest first: every rule picks among them, so one query serves them all.
std::vector<ActeType> active_acts(sql::Session& s, std::int64_t cabinet_id) {
  std::vector<ActeType> acts;
  for (const auto& r : s.query(comptabilite_statements().active_acts, {{"cabinet_id", cabinet_id}, {"active", true}}))
    acts.push_back(ActeType::fields().from_row(r));
  return acts;
}

bool in_category(const ActeType& a, std::string_view code) { return ActeType::normalized_categorie(a.categorie) == code; }

const ActeType* named(const std::vector<ActeType>& acts, std::string_view nom, std::string_view categorie) {
  for (const auto& a : acts)
    if (a.nom == nom && in_category(a, categorie)) return &a;
  return nullptr;
}
const ActeType* first_of(const std::vector<ActeType>& acts, std::string_view categorie) {
  for (const auto& a : acts)
    if (in_category(a, categorie)) return &a;
  return nullptr;
}
const ActeType* name_contains(const std::vector<ActeType>& acts, std::string_view folded_word) {
  for (const auto& a : acts)
    if (text::fold_for_search(a.nom).find(folded_word) != std::string::npos) return &a;
  return nullptr;
}
std::optional<ActeType> answer(const ActeType* a) {
  if (!a) return std::nullopt;
  return *a;
}

// The act's category as the billing session keeps it.
void bill_act(Seance& seance, const ActeType& acte) {
  seance.acte_type_id = acte.id;
  seance.acte_categorie = acte.categorie;
  seance.montant_total = acte.tarif_ngap_ccam;
}

// Candidate act names of a rehabilitation type; the adult act first from 18 on.
std::vector<std::string_view> reeducation_candidates(std::string_view type, std::optional<int> age) {
  constexpr std::string_view nv = "Rééducation neurovisuel", nv_adulte = "Rééducation neurovisuel adulte",
                             ortho = "Rééducation orthoptique", bv = "Rééducation basse vision";
  if (type == "NV") return age && *age >= 18 ? std::vector{nv_adulte, nv} : std::vector{nv, nv_adulte};
  if (type == "IDC") return {ortho, nv};
  if (type == "Basse vision") return {bv};
  if (type == "Motrice et posturale" || type == "Vision binoculaire" || type == "Fatigue visuelle") return {ortho};
  if (type == "Neurovisuelle et cognitive") return {nv, nv_adulte};
  return {};
}

// Whole calendar years of the patient on the session day; nothing when they cannot be read.
std::optional<int> patient_age(sql::Session& s, std::int64_t patient_id, sql::Timestamp day) {
  try {
    const auto r = s.query_one(comptabilite_statements().birth_date, {{"id", patient_id}});
    if (!r || (*r)["date_naissance"].is_null()) return std::nullopt;
    return models::age_on((*r)["date_naissance"].as_timestamp(), day);
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Age du patient {} illisible: {}", patient_id, e.what());
    return std::nullopt;
  }
}

Seance reeducation_seance(sql::Session& s, const models::SeanceReeducation& source, const ActeType& acte, bool commit) {
  Seance seance;
  seance.cabinet_id = source.cabinet_id;
  seance.patient_id = source.patient_id;
  seance.orthoptiste_id = source.created_by;
  seance.seance_reeducation_id = source.id;
  bill_act(seance, acte);
  seance.date_seance = utils::day_of(source.date_seance);
  seance.statut = Seance::kStatutEnAttente;
  seance.ordonnance = true;
  seance.commentaire_seance = "Séance générée automatiquement depuis la rééducation #" + std::to_string(source.id) +
                              " - " + source.type_reeducation + " " + source.axe_travaille;
  seance.calculate_parts(s, commit);
  return seance;
}

void store(sql::Session& s, Seance& seance) {
  seance.refresh_search_text();
  seance.updated_at = sql::utc_now();
  s.update("seances", seance.id, Seance::fields().update_params(seance));
}

}  // namespace

std::optional<std::string_view> ComptabiliteService::mapped_acte_name(std::string_view type_bilan) {
  for (const auto& [type, nom] : MAPPING_ACTE)
    if (type == type_bilan) return nom;
  return std::nullopt;
}

std::optional<ActeType> ComptabiliteService::get_acte_type_for_bilan(sql::Session& s, const models::Bilan& bilan) {
  const auto acts = active_acts(s, bilan.cabinet_id);
  if (acts.empty()) return std::nullopt;
  // The act its type is tied to, as the assessment page shows it.
  if (bilan.assessment_type_id)
    if (const auto r = s.query_one(comptabilite_statements().tied_act,
                                   {{"id", *bilan.assessment_type_id}, {"cabinet_id", bilan.cabinet_id}});
        r && !(*r)["acte_type_id"].is_null()) {
      const auto tied = (*r)["acte_type_id"].as_int();
      for (const auto& a : acts)
        if (a.id == tied) return a;
    }
  if (const auto nom = mapped_acte_name(bilan.type_bilan(s)))
    if (const auto* a = named(acts, *nom, "bilan")) return *a;
  for (const char* nom : {"Bilan neurovisuel", "Bilan orthoptique", "Bilan basse vision"})
    if (const auto* a = named(acts, nom, "bilan")) return *a;
  if (const auto* a = first_of(acts, "bilan")) return *a;
  return answer(name_contains(acts, "bilan"));
}

std::optional<ActeType> ComptabiliteService::get_acte_type_for_reeducation(sql::Session& s,
                                                                         const models::SeanceReeducation& seance,
                                                                         std::optional<std::int64_t> acte_type_id) {
  const auto acts = active_acts(s, seance.cabinet_id);
  if (acts.empty()) return std::nullopt;
  if (acte_type_id)
    for (const auto& a : acts)
      if (a.id == *acte_type_id && in_category(a, "reeducation")) return a;
  const auto age = patient_age(s, seance.patient_id, seance.date_seance);
  for (const auto nom : reeducation_candidates(seance.type_reeducation, age))
    if (const auto* a = named(acts, nom, "reeducation")) return *a;
  if (const auto* a = first_of(acts, "reeducation")) return *a;
  return answer(name_contains(acts, "reeducation"));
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
    if (bilan.date_bilan != sql::Timestamp{})
      seance.date_seance = bilan.date_bilan;
    else
      seance.date_seance = std::chrono::floor<std::chrono::days>(bilan.date_creation.value_or(sql::utc_now()));
    seance.statut = Seance::kStatutEnAttente;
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

std::optional<Seance> ComptabiliteService::create_seance_from_reeducation(sql::Session& s,
                                                                          const models::SeanceReeducation& seance,
                                                                          std::optional<std::int64_t> acte_type_id,
                                                                          bool commit) {
  auto make = [&]() -> std::optional<Seance> {
    const auto acte = get_acte_type_for_reeducation(s, seance, acte_type_id);
    if (!acte) {
      if (commit) return std::nullopt;
      throw models::ModelError(kNoReeducationAct);
    }
    auto created = Seance::create(s, reeducation_seance(s, seance, *acte, commit));
    if (commit) s.commit();
    return created;
  };
  if (!commit) return make();
  try {
    return make();
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur création séance comptable pour rééducation {}: {}", seance.id, e.what());
    return std::nullopt;
  }
}

std::optional<Seance> ComptabiliteService::update_seance_from_reeducation(sql::Session& s,
                                                                          const models::SeanceReeducation& seance,
                                                                          std::optional<std::int64_t> acte_type_id) {
  try {
    const auto acte = get_acte_type_for_reeducation(s, seance, acte_type_id);
    if (!acte) return std::nullopt;
    auto existing = get_seance_from_reeducation(s, seance.id);
    if (!existing) return create_seance_from_reeducation(s, seance, acte->id, true);
    // Once sent, paid or given another status, the billing session is the accounting's own record.
    if (!existing->is_unprocessed()) return existing;
    existing->patient_id = seance.patient_id;
    existing->orthoptiste_id = seance.created_by;
    existing->date_seance = utils::day_of(seance.date_seance);
    bill_act(*existing, *acte);
    existing->calculate_parts(s);
    store(s, *existing);
    s.commit();
    return existing;
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur mise à jour séance comptable pour rééducation {}: {}", seance.id, e.what());
    return std::nullopt;
  }
}

std::optional<Seance> ComptabiliteService::update_seance_acte_for_bilan(sql::Session& s, const models::Bilan& bilan) {
  auto seance = get_seance_from_bilan(s, bilan.id);
  if (!seance || !seance->is_unprocessed()) return seance;
  const auto acte = get_acte_type_for_bilan(s, bilan);
  if (!acte) return seance;
  bool changed = false;
  if (acte->id != seance->acte_type_id) {
    bill_act(*seance, *acte);
    changed = true;
  }
  if (bilan.date_bilan != sql::Timestamp{} && utils::day_of(bilan.date_bilan) != utils::day_of(seance->date_seance)) {
    seance->date_seance = utils::day_of(bilan.date_bilan);
    changed = true;
  }
  if (changed) {
    seance->calculate_parts(s);
    store(s, *seance);
    s.commit();
  }
  return seance;
}

std::optional<Seance> ComptabiliteService::ensure_seance_for_bilan(sql::Session& s, const models::Bilan& bilan) {
  if (auto existing = get_seance_from_bilan(s, bilan.id)) return existing;
  return create_seance_from_bilan(s, bilan);
}

std::optional<Seance> ComptabiliteService::get_seance_from_bilan(sql::Session& s, std::int64_t bilan_id) {
  auto r = s.query_one(comptabilite_statements().seance_of_bilan, {{"bilan_id", bilan_id}});
  if (!r) return std::nullopt;
  return Seance::fields().from_row(*r);
}

std::optional<Seance> ComptabiliteService::get_seance_from_reeducation(sql::Session& s,
                                                                       std::int64_t seance_reeducation_id) {
  auto r = s.query_one(comptabilite_statements().seance_of_reeducation, {{"id", seance_reeducation_id}});
  if (!r) return std::nullopt;
  return Seance::fields().from_row(*r);
}

}  // namespace qn::services
