#include "app/models/depense.hpp"

#include <cstdlib>

#include "app/utils/dates.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::models {

using namespace qn::sql;

namespace {

Column depense_money(std::string name) { return col::numeric(std::move(name), 12, 2); }
Column rate(std::string name) { return col::numeric(std::move(name), 5, 2); }

// n / d to the nearest whole number, half away from zero (d > 0).
std::int64_t div_round(std::int64_t n, std::int64_t d) {
  const std::int64_t q = n / d, r = n % d;
  if (2 * std::llabs(r) >= d) return q + (n < 0 ? -1 : 1);
  return q;
}

}  // namespace

const Model<DepenseCategorie>& DepenseCategorie::fields() {
  static const Model<DepenseCategorie> m{
      "categories_depenses",
      {{&DepenseCategorie::id, col::id()},
       {&DepenseCategorie::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&DepenseCategorie::nom, col::string("nom", 100).not_null()},
       {&DepenseCategorie::type, col::string("type", 20).not_null().default_to("variable").indexed()},
       {&DepenseCategorie::is_active, col::boolean("is_active").not_null().default_to(true)},
       {&DepenseCategorie::created_by, col::integer("created_by").refs("users")},
       {&DepenseCategorie::created_at, col::date_time("created_at")},
       {&DepenseCategorie::updated_at, col::date_time("updated_at")}},
      {{"uq_categorie_depense_cabinet_nom", {"cabinet_id", "nom"}}},
      {{"idx_categorie_depense_cabinet_type", {"cabinet_id", "type"}}}};
  return m;
}

const Model<DepenseSousCategorie>& DepenseSousCategorie::fields() {
  static const Model<DepenseSousCategorie> m{
      "sous_categories_depenses",
      {{&DepenseSousCategorie::id, col::id()},
       {&DepenseSousCategorie::categorie_id, col::integer("categorie_id").not_null().refs("categories_depenses")},
       {&DepenseSousCategorie::nom, col::string("nom", 100).not_null()},
       {&DepenseSousCategorie::is_active, col::boolean("is_active").not_null().default_to(true)},
       {&DepenseSousCategorie::created_at, col::date_time("created_at")},
       {&DepenseSousCategorie::updated_at, col::date_time("updated_at")}},
      {{"uq_sous_categorie_nom_par_categorie", {"categorie_id", "nom"}}}};
  return m;
}

const Model<Depense>& Depense::fields() {
  static const Model<Depense> m{
      "depenses",
      {{&Depense::id, col::id()},
       {&Depense::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&Depense::categorie_id, col::integer("categorie_id").not_null().refs("categories_depenses")},
       {&Depense::sous_categorie_id, col::integer("sous_categorie_id").refs("sous_categories_depenses")},
       {&Depense::depense_recurrente_id, col::integer("depense_recurrente_id").refs("depenses_recurrentes")},
       {&Depense::fournisseur, col::string("fournisseur", 150).not_null()},
       {&Depense::description, col::text("description")},
       {&Depense::montant_ht, depense_money("montant_ht").not_null()},
       {&Depense::tva_taux, rate("tva_taux").not_null().default_to(Value::from_cents(0))},
       {&Depense::montant_tva, depense_money("montant_tva").not_null().default_to(Value::from_cents(0))},
       {&Depense::montant_ttc, depense_money("montant_ttc").not_null()},
       {&Depense::date_depense, col::date("date_depense").not_null().indexed()},
       {&Depense::date_paiement, col::date("date_paiement").indexed()},
       {&Depense::mode_paiement, col::string("mode_paiement", 20)},
       {&Depense::reference_facture, col::string("reference_facture", 120)},
       {&Depense::piece_jointe, col::string("piece_jointe", 255)},
       {&Depense::amortissement_mois, col::integer("amortissement_mois")},
       {&Depense::created_by, col::integer("created_by").not_null().refs("users")},
       {&Depense::updated_by, col::integer("updated_by").refs("users")},
       {&Depense::created_at, col::date_time("created_at").indexed()},
       {&Depense::updated_at, col::date_time("updated_at")}},
      {},
      {{"idx_depense_cabinet_date", {"cabinet_id", "date_depense"}},
       {"idx_depense_cabinet_categorie", {"cabinet_id", "categorie_id"}}}};
  return m;
}

const Model<DepenseRecurrente>& DepenseRecurrente::fields() {
  static const Model<DepenseRecurrente> m{
      "depenses_recurrentes",
      {{&DepenseRecurrente::id, col::id()},
       {&DepenseRecurrente::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&DepenseRecurrente::categorie_id, col::integer("categorie_id").not_null().refs("categories_depenses")},
       {&DepenseRecurrente::sous_categorie_id, col::integer("sous_categorie_id").refs("sous_categories_depenses")},
       {&DepenseRecurrente::fournisseur, col::string("fournisseur", 150).not_null()},
       {&DepenseRecurrente::description, col::text("description")},
       {&DepenseRecurrente::montant_ht, depense_money("montant_ht").not_null()},
       {&DepenseRecurrente::tva_taux, rate("tva_taux").not_null().default_to(Value::from_cents(0))},
       {&DepenseRecurrente::montant_tva, depense_money("montant_tva").not_null().default_to(Value::from_cents(0))},
       {&DepenseRecurrente::montant_ttc, depense_money("montant_ttc").not_null()},
       {&DepenseRecurrente::periodicite, col::string("periodicite", 20).not_null().default_to("mensuelle").indexed()},
       {&DepenseRecurrente::jour_echeance, col::integer("jour_echeance").not_null().default_to(1)},
       {&DepenseRecurrente::mode_paiement, col::string("mode_paiement", 20)},
       {&DepenseRecurrente::reference_facture, col::string("reference_facture", 120)},
       {&DepenseRecurrente::piece_jointe, col::string("piece_jointe", 255)},
       {&DepenseRecurrente::next_occurrence, col::date("next_occurrence").not_null().indexed()},
       {&DepenseRecurrente::last_generation, col::date("last_generation")},
       {&DepenseRecurrente::is_active, col::boolean("is_active").not_null().default_to(true)},
       {&DepenseRecurrente::created_by, col::integer("created_by").not_null().refs("users")},
       {&DepenseRecurrente::updated_by, col::integer("updated_by").refs("users")},
       {&DepenseRecurrente::created_at, col::date_time("created_at")},
       {&DepenseRecurrente::updated_at, col::date_time("updated_at")}},
      {},
      {{"idx_depense_recurrente_cabinet_next", {"cabinet_id", "next_occurrence"}}}};
  return m;
}

std::vector<Table> depense_tables() {
  return {DepenseCategorie::fields().table(), DepenseSousCategorie::fields().table(),
          DepenseRecurrente::fields().table(), Depense::fields().table()};
}

Montants calculer_montants(std::int64_t ht_cents, std::int64_t taux_centiemes) {
  // ht (cents) × rate (hundredths of a percent) / 10000 is the exact VAT in cents.
  const std::int64_t tva_exact = ht_cents * taux_centiemes;
  const std::int64_t tva = div_round(tva_exact, 10000);
  const std::int64_t ttc = div_round(ht_cents * 10000 + tva_exact, 10000);
  return {tva, ttc};
}

namespace {
struct DepenseSql {
  const std::string recurrence_select =
      "SELECT " + DepenseRecurrente::fields().select_list() + " FROM depenses_recurrentes";
  const std::string find_recurrence = recurrence_select + " WHERE id = :id";
  const std::string due = recurrence_select +
                          " WHERE cabinet_id = :cabinet_id AND is_active = :active AND next_occurrence <= :day"
                          " ORDER BY id";
};
const DepenseSql& depense_statements() {
  static const DepenseSql q;
  return q;
}
}  // namespace

DepenseCategorie DepenseCategorie::create(Session& s, DepenseCategorie c) {
  const auto now = utc_now();
  c.created_at = c.updated_at = now;
  c.id = s.insert("categories_depenses", fields().insert_params(c));
  return c;
}

Depense Depense::from_row(const Row& r) { return fields().from_row(r); }

void Depense::apply_montants() {
  const auto m = calculer_montants(montant_ht, tva_taux);
  montant_tva = m.tva_cents;
  montant_ttc = m.ttc_cents;
}

DepenseRecurrente DepenseRecurrente::from_row(const Row& r) { return fields().from_row(r); }

std::optional<DepenseRecurrente> DepenseRecurrente::find(Session& s, std::int64_t id) {
  auto r = s.query_one(depense_statements().find_recurrence, {{"id", id}});
  if (!r) return std::nullopt;
  return from_row(*r);
}

DepenseRecurrente DepenseRecurrente::create(Session& s, DepenseRecurrente r) {
  const auto now = utc_now();
  r.created_at = r.updated_at = now;
  const auto m = calculer_montants(r.montant_ht, r.tva_taux);
  r.montant_tva = m.tva_cents;
  r.montant_ttc = m.ttc_cents;
  r.id = s.insert("depenses_recurrentes", fields().insert_params(r));
  return r;
}

std::vector<DepenseRecurrente> DepenseRecurrente::due(Session& s, std::int64_t cabinet_id, Timestamp day) {
  std::vector<DepenseRecurrente> out;
  for (const auto& row : s.query(depense_statements().due, {{"cabinet_id", cabinet_id}, {"active", true},
                                                     {"day", utils::iso_date(day)}}))
    out.push_back(from_row(row));
  return out;
}

Timestamp DepenseRecurrente::get_next_occurrence(std::optional<Timestamp> ref) const {
  const Timestamp base = utils::day_of(ref.value_or(next_occurrence));
  if (periodicite == "mensuelle") return utils::add_months_capped(base, 1);
  if (periodicite == "trimestrielle") return utils::add_months_capped(base, 3);
  return utils::add_months_capped(base, 12);
}

}  // namespace qn::models
