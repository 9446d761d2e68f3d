#include "app/models/comptabilite.hpp"

#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::models {

using namespace qn::sql;

namespace {
Column comptabilite_money(std::string name) { return col::numeric(std::move(name), 10, 2); }
}  // namespace

const Model<ActeType>& ActeType::fields() {
  static const Model<ActeType> m{
      "acte_types",
      {{&ActeType::id, col::id()},
       {&ActeType::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&ActeType::nom, col::string("nom", 100).not_null()},
       {&ActeType::categorie, col::string("categorie", 20).not_null().default_to("autres").indexed()},
       {&ActeType::tarif_ngap_ccam, comptabilite_money("tarif_ngap_ccam").not_null()},
       {&ActeType::duree_minutes, col::integer("duree_minutes").default_to(30)},
       {&ActeType::description, col::string("description", 255)},
       {&ActeType::icon, col::string("icon", 50).default_to("fas fa-clipboard")},
       {&ActeType::color, col::string("color", 20).default_to("blue")},
       {&ActeType::is_active, col::boolean("is_active").default_to(true)},
       {&ActeType::created_by, col::integer("created_by").not_null().refs("users")},
       {&ActeType::created_at, col::date_time("created_at")},
       {&ActeType::updated_at, col::date_time("updated_at")}},
      {{"uq_acte_cabinet_nom", {"cabinet_id", "nom"}}},
      {{"idx_acte_cabinet_nom", {"cabinet_id", "nom"}}, {"idx_acte_cabinet_categorie", {"cabinet_id", "categorie"}}}};
  return m;
}

const Model<Seance>& Seance::fields() {
  static const Model<Seance> m{
      "seances",
      {{&Seance::id, col::id()},
       {&Seance::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&Seance::patient_id, col::integer("patient_id").not_null().refs("patients")},
       {&Seance::acte_type_id, col::integer("acte_type_id").not_null().refs("acte_types")},
       {&Seance::orthoptiste_id, col::integer("orthoptiste_id").not_null().refs("users")},
       {&Seance::bilan_id, col::integer("bilan_id").refs("bilans")},
       {&Seance::seance_reeducation_id, col::integer("seance_reeducation_id").refs("seances_reeducation")},
       {&Seance::acte_categorie, col::string("acte_categorie", 20).indexed()},
       {&Seance::date_seance, col::date("date_seance").not_null().indexed()},
       {&Seance::montant_total, comptabilite_money("montant_total").not_null()},
       {&Seance::part_ameli, comptabilite_money("part_ameli").not_null()},
       {&Seance::part_mutuelle, comptabilite_money("part_mutuelle").not_null()},
       {&Seance::disable_ameli, col::boolean("disable_ameli").not_null().default_to(false)},
       {&Seance::disable_mutuelle, col::boolean("disable_mutuelle").not_null().default_to(false)},
       {&Seance::date_envoi_fse, col::date("date_envoi_fse").indexed()},
       {&Seance::date_paiement, col::date("date_paiement").indexed()},
       {&Seance::statut, col::string("statut", 20).not_null().default_to("En attente").indexed()},
       {&Seance::type_reglement, col::string("type_reglement", 20)},
       {&Seance::ordonnance, col::boolean("ordonnance").default_to(false)},
       {&Seance::piece_jointe, col::string("piece_jointe", 255)},
       {&Seance::commentaire_seance, col::text("commentaire_seance")},
       {&Seance::created_at, col::date_time("created_at").indexed()},
       {&Seance::updated_at, col::date_time("updated_at")}},
      {},
      {{"idx_seance_cabinet_patient_date", {"cabinet_id", "patient_id", "date_seance"}},
       {"idx_seance_cabinet_orthoptiste_date", {"cabinet_id", "orthoptiste_id", "date_seance"}},
       {"idx_seance_cabinet_statut_date", {"cabinet_id", "statut", "date_seance"}},
       // The dashboard's month total, read from the index alone.
       {"idx_seance_cabinet_date_total", {"cabinet_id", "date_seance", "orthoptiste_id", "montant_total"}}}};
  return m;
}

std::vector<Table> comptabilite_tables() { return {ActeType::fields().table(), Seance::fields().table()}; }

ActeType ActeType::create(Session& s, ActeType a) {
  if (!a.created_at) a.created_at = utc_now();
  if (!a.updated_at) a.updated_at = a.created_at;
  a.id = s.insert("acte_types", fields().insert_params(a));
  return a;
}

Seance Seance::create(Session& s, Seance seance) {
  if (!seance.created_at) seance.created_at = utc_now();
  if (!seance.updated_at) seance.updated_at = seance.created_at;
  seance.id = s.insert("seances", fields().insert_params(seance));
  return seance;
}

}  // namespace qn::models
