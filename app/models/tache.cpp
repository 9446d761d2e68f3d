#include "app/models/tache.hpp"

#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::models {

using namespace qn::sql;

const Model<TacheColonne>& TacheColonne::fields() {
  static const Model<TacheColonne> m{
      "tache_colonnes",
      {{&TacheColonne::id, col::id()},
       {&TacheColonne::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&TacheColonne::nom, col::string("nom", 100).not_null()},
       {&TacheColonne::couleur, col::string("couleur", 7).default_to("#3B82F6")},
       {&TacheColonne::ordre, col::integer("ordre").not_null().default_to(0)},
       {&TacheColonne::is_active, col::boolean("is_active").default_to(true)},
       {&TacheColonne::created_at, col::date_time("created_at")},
       {&TacheColonne::updated_at, col::date_time("updated_at")}},
      {{"uq_colonne_cabinet_nom", {"cabinet_id", "nom"}}},
      {{"idx_colonne_cabinet_ordre", {"cabinet_id", "ordre"}}}};
  return m;
}

const Model<Tache>& Tache::fields() {
  static const Model<Tache> m{
      "taches",
      {{&Tache::id, col::id()},
       {&Tache::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&Tache::titre, col::string("titre", 200).not_null()},
       {&Tache::description, col::text("description")},
       {&Tache::colonne_id, col::integer("colonne_id").not_null().refs("tache_colonnes")},
       {&Tache::patient_id, col::integer("patient_id").refs("patients", OnDelete::set_null)},
       {&Tache::created_by, col::integer("created_by").not_null().refs("users")},
       {&Tache::priorite, col::string("priorite", 20).default_to("Normal")},
       {&Tache::date_echeance, col::date("date_echeance")},
       {&Tache::is_active, col::boolean("is_active").default_to(true)},
       {&Tache::is_archived, col::boolean("is_archived").default_to(false)},
       {&Tache::ordre, col::integer("ordre").default_to(0)},
       {&Tache::created_at, col::date_time("created_at")},
       {&Tache::updated_at, col::date_time("updated_at")},
       {&Tache::completed_at, col::date_time("completed_at")}},
      {},
      {{"idx_tache_cabinet_colonne", {"cabinet_id", "colonne_id"}},
       {"idx_tache_cabinet_patient", {"cabinet_id", "patient_id"}},
       {"idx_tache_cabinet_echeance", {"cabinet_id", "date_echeance"}},
       {"idx_tache_cabinet_priorite", {"cabinet_id", "priorite"}}}};
  return m;
}

std::vector<Table> tache_tables() { return {TacheColonne::fields().table(), Tache::fields().table()}; }

TacheColonne TacheColonne::create(Session& s, TacheColonne c) {
  if (!c.created_at) c.created_at = utc_now();
  if (!c.updated_at) c.updated_at = c.created_at;
  c.id = s.insert("tache_colonnes", fields().insert_params(c));
  return c;
}

Tache Tache::create(Session& s, Tache t) {
  if (!t.created_at) t.created_at = utc_now();
  if (!t.updated_at) t.updated_at = t.created_at;
  t.id = s.insert("taches", fields().insert_params(t));
  return t;
}

}  // namespace qn::models
