#include "app/models/comptabilite.hpp"

#include "app/models/roles.hpp"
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

std::vector<Table> comptabilite_tables() {
  return {ActeType::fields().table(), Seance::fields().table(), ParametresComptabilite::fields().table()};
}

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

const Model<ParametresComptabilite>& ParametresComptabilite::fields() {
  static const Model<ParametresComptabilite> m{
      "parametres_comptabilite",
      {{&ParametresComptabilite::id, col::id()},
       {&ParametresComptabilite::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&ParametresComptabilite::ameli_actif, col::boolean("ameli_actif").not_null().default_to(true)},
       {&ParametresComptabilite::mutuelle_actif, col::boolean("mutuelle_actif").not_null().default_to(true)},
       {&ParametresComptabilite::pourcentage_ameli, col::numeric("pourcentage_ameli", 5, 2).not_null()},
       {&ParametresComptabilite::pourcentage_mutuelle, col::numeric("pourcentage_mutuelle", 5, 2).not_null()},
       {&ParametresComptabilite::delai_alerte_orange, col::integer("delai_alerte_orange").not_null().default_to(15)},
       {&ParametresComptabilite::delai_alerte_rouge, col::integer("delai_alerte_rouge").not_null().default_to(30)},
       {&ParametresComptabilite::created_at, col::date_time("created_at")},
       {&ParametresComptabilite::updated_at, col::date_time("updated_at")},
       {&ParametresComptabilite::updated_by, col::integer("updated_by").refs("users")}},
      {{"uq_parametres_comptabilite_cabinet", {"cabinet_id"}}}};
  return m;
}

ParametresComptabilite ParametresComptabilite::get_parametres(Session& s, std::int64_t cabinet_id, bool commit) {
  static const std::string find =
      "SELECT " + fields().select_list() + " FROM parametres_comptabilite WHERE cabinet_id = :cabinet_id";
  if (auto r = s.query_one(find, {{"cabinet_id", cabinet_id}})) return fields().from_row(*r);
  ParametresComptabilite p;
  p.cabinet_id = cabinet_id;
  p.created_at = utc_now();
  p.updated_at = p.created_at;
  // A concurrent first read may have made it: the unique key keeps one row, which is read again.
  s.insert_or_ignore("parametres_comptabilite", fields().insert_params(p), {"cabinet_id"});
  if (commit) s.commit();
  return fields().from_row(*s.query_one(find, {{"cabinet_id", cabinet_id}}));
}

namespace {
// total × percentage (hundredths of a percent), to the cent, half away from zero.
std::int64_t comptabilite_share(std::int64_t total_cents, std::int64_t percent_hundredths) {
  const std::int64_t product = total_cents * percent_hundredths;
  return product >= 0 ? (product + 5000) / 10000 : -((-product + 5000) / 10000);
}
}  // namespace

void Seance::calculate_parts(Session& s, bool commit) {
  const auto p = ParametresComptabilite::get_parametres(s, cabinet_id, commit);
  part_ameli = p.ameli_actif ? comptabilite_share(montant_total, p.pourcentage_ameli) : 0;
  part_mutuelle = p.mutuelle_actif ? comptabilite_share(montant_total, p.pourcentage_mutuelle) : 0;
}

namespace {
struct DefaultActe {
  const char* nom;
  std::int64_t tarif;  // cents
  const char* categorie;
};
constexpr DefaultActe kDefaultActes[] = {
    {"Bilan orthoptique", 3900, "bilan"},
    {"Bilan neurovisuel", 7930, "bilan"},
    {"Bilan basse vision", 3900, "bilan"},
    {"Rééducation neurovisuel", 3432, "reeducation"},
    {"Rééducation neurovisuel adulte", 4992, "reeducation"},
    {"Rééducation basse vision", 4680, "reeducation"},
    {"Contrôle amblyopie", 1820, "controle"},
    {"Contrôle strabisme", 2002, "controle"},
    {"Contrôle réfraction", 2080, "controle"},
    {"Prescription lunettes", 2080, "autres"},
};
}  // namespace

int ActeType::insert_default_actes(Session& s, std::optional<std::int64_t> cabinet_id) {
  std::vector<std::int64_t> cabinets;
  if (cabinet_id) {
    if (s.query_one("SELECT id FROM cabinets WHERE id = :id", {{"id", *cabinet_id}})) cabinets.push_back(*cabinet_id);
  } else {
    for (const auto& r : s.query("SELECT id FROM cabinets WHERE is_active = :on ORDER BY nom", {{"on", true}}))
      cabinets.push_back(r.get<std::int64_t>("id"));
  }
  int added = 0;
  for (const auto cabinet : cabinets) {
    // The creator: the practice's first administrator, else its first user; none, no act.
    auto creator = s.query_one(
        "SELECT u.id FROM users u JOIN roles r ON r.id = u.role_id WHERE u.cabinet_id = :c AND r.name = :role "
        "ORDER BY u.id LIMIT 1",
        {{"c", cabinet}, {"role", roles::kAdmin}});
    if (!creator) creator = s.query_one("SELECT id FROM users WHERE cabinet_id = :c ORDER BY id LIMIT 1", {{"c", cabinet}});
    if (!creator) continue;
    for (const auto& d : kDefaultActes) {
      if (s.query_one("SELECT id FROM acte_types WHERE cabinet_id = :c AND nom = :nom", {{"c", cabinet}, {"nom", d.nom}}))
        continue;
      ActeType a;
      a.cabinet_id = cabinet;
      a.nom = d.nom;
      a.tarif_ngap_ccam = d.tarif;
      a.categorie = d.categorie;
      a.created_by = creator->get<std::int64_t>("id");
      create(s, std::move(a));
      ++added;
    }
  }
  s.commit();
  return added;
}

}  // namespace qn::models
