#include "app/models/planning.hpp"

#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::models {

using namespace qn::sql;

const Model<Prestation>& Prestation::fields() {
  static const Model<Prestation> m{
      "prestations",
      {{&Prestation::id, col::id()},
       {&Prestation::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&Prestation::nom, col::string("nom", 100).not_null()},
       {&Prestation::duree_minutes, col::integer("duree_minutes").not_null().default_to(30)},
       {&Prestation::montant, col::numeric("montant", 10, 2).not_null().default_to("0.00")},
       {&Prestation::categorie, col::string("categorie", 50).not_null()},
       {&Prestation::couleur, col::string("couleur", 7).not_null().default_to("#3B82F6")},
       {&Prestation::icon, col::string("icon", 50).not_null().default_to("fas fa-stethoscope")},
       {&Prestation::description, col::text("description")},
       {&Prestation::is_active, col::boolean("is_active").default_to(true)},
       {&Prestation::created_by, col::integer("created_by").not_null().refs("users")},
       {&Prestation::created_at, col::date_time("created_at")},
       {&Prestation::updated_at, col::date_time("updated_at")}},
      {},
      {{"idx_prestation_cabinet_nom", {"cabinet_id", "nom"}},
       {"idx_prestation_cabinet_categorie", {"cabinet_id", "categorie"}}}};
  return m;
}

const Model<RendezVous>& RendezVous::fields() {
  static const Model<RendezVous> m{
      "rendezvous",
      {{&RendezVous::id, col::id()},
       {&RendezVous::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&RendezVous::patient_id, col::integer("patient_id").not_null().refs("patients")},
       {&RendezVous::orthoptiste_id, col::integer("orthoptiste_id").not_null().refs("users")},
       {&RendezVous::prestation_id, col::integer("prestation_id").refs("prestations")},
       {&RendezVous::date_debut, col::date_time("date_debut").not_null()},
       {&RendezVous::date_fin, col::date_time("date_fin").not_null()},
       {&RendezVous::motif, col::string("motif", 200).not_null()},
       {&RendezVous::notes, col::text("notes")},
       {&RendezVous::statut, col::string("statut", 20).not_null().default_to("en_attente")},
       {&RendezVous::is_recurrent, col::boolean("is_recurrent").default_to(false)},
       {&RendezVous::recurrence_type, col::string("recurrence_type", 20)},
       {&RendezVous::recurrence_interval, col::integer("recurrence_interval").default_to(1)},
       {&RendezVous::recurrence_end_date, col::date("recurrence_end_date")},
       {&RendezVous::parent_rdv_id, col::integer("parent_rdv_id").refs("rendezvous")},
       {&RendezVous::rappel_envoye, col::boolean("rappel_envoye").default_to(false)},
       {&RendezVous::rappel_date, col::date_time("rappel_date")},
       {&RendezVous::created_by, col::integer("created_by").not_null().refs("users")},
       {&RendezVous::created_at, col::date_time("created_at")},
       {&RendezVous::updated_at, col::date_time("updated_at")}},
      {},
      {{"idx_rdv_cabinet_date", {"cabinet_id", "date_debut"}},
       {"idx_rdv_orthoptiste_date", {"orthoptiste_id", "date_debut"}},
       {"idx_rdv_patient_date", {"patient_id", "date_debut"}},
       {"idx_rdv_statut", {"statut"}}}};
  return m;
}

std::vector<Table> planning_tables() { return {Prestation::fields().table(), RendezVous::fields().table()}; }

Prestation Prestation::create(Session& s, Prestation p) {
  if (!p.created_at) p.created_at = utc_now();
  if (!p.updated_at) p.updated_at = p.created_at;
  p.id = s.insert("prestations", fields().insert_params(p));
  return p;
}

RendezVous RendezVous::create(Session& s, RendezVous r) {
  if (!r.created_at) r.created_at = utc_now();
  if (!r.updated_at) r.updated_at = r.created_at;
  r.id = s.insert("rendezvous", fields().insert_params(r));
  return r;
}

}  // namespace qn::models
