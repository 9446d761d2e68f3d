/*
 * Maps the expense tables, works out their amounts, seeds the default categories and VAT rates,
 * and searches expenses page by page. Money is held as whole cents and rates as hundredths of a
 * percent, so the arithmetic stays in integers and becomes decimal only in the JSON. The sum that
 * goes from HT to VAT and TTC sits in calculer_montants, which the amount entry, the expenses and
 * the recurring expenses share. Look-ups take their text from one set of statements built on first
 * use and map rows through each type's fields(). The seeders commit by themselves when they add
 * something, while the create methods leave the commit to the caller.
 */
#include "app/models/depense.hpp"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/utils/dates.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "app/utils/pagination.hpp"
#include "framework/text/search_fold.hpp"

namespace qn::models {

using namespace qn::sql;

namespace {

// Two decimals match the cents held in the members; twelve digits in all leave ten before the
// point.
Column depense_money(std::string name) { return col::numeric(std::move(name), 12, 2); }
// Held as hundredths of a percent, so 5.5 % is 550 and 20 % is 2000.
Column rate(std::string name) { return col::numeric(std::move(name), 5, 2); }

// n / d to the nearest whole number, half away from zero (d > 0).
std::int64_t div_round(std::int64_t n, std::int64_t d) {
  // C++ division cuts towards zero and the remainder takes the sign of n. For n = -15 and d = 10,
  // q is -1 and r is -5; twice 5 reaches 10, so the result moves on to -2.
  const std::int64_t q = n / d, r = n % d;
  // The direction comes from n and not from q, because q may be 0 and has then lost the sign: -6 /
  // 10 gives q = 0 and must become -1.
  if (2 * std::llabs(r) >= d) return q + (n < 0 ? -1 : 1);
  return q;
}

}  // namespace

// The unique pair of cabinet_id and nom is what insert_default_categories names as its conflict
// columns, so the two have to change together.
const Model<DepenseCategorie>& DepenseCategorie::fields() {
  static const Model<DepenseCategorie> m{
      "categories_depenses",
      {{&DepenseCategorie::id, col::id()},
       {&DepenseCategorie::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&DepenseCategorie::nom, col::string("nom", 100).not_null()},
       {&DepenseCategorie::type, col::string("type", 20).not_null().default_to("variable").indexed()},
       {&DepenseCategorie::is_active, col::boolean("is_active").not_null().default_to(true)},
       {&DepenseCategorie::created_by, col::integer("created_by").indexed().refs("users")},
       {&DepenseCategorie::created_at, col::date_time("created_at")},
       {&DepenseCategorie::updated_at, col::date_time("updated_at")}},
      {{"uq_categorie_depense_cabinet_nom", {"cabinet_id", "nom"}}},
      {{"idx_categorie_depense_cabinet_type", {"cabinet_id", "type"}}}};
  return m;
}

// There is no cabinet_id here: a sub-category belongs to a practice only through its category,
// which is why its look-ups join categories_depenses. A name is unique within one category and may
// recur in another.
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

// search_text may be null, and search_depenses has a separate branch for such rows. VAT defaults
// to zero, but HT and TTC have no default and must be set before an insert.
const Model<Depense>& Depense::fields() {
  static const Model<Depense> m{
      "depenses",
      {{&Depense::id, col::id()},
       {&Depense::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&Depense::categorie_id, col::integer("categorie_id").indexed().not_null().refs("categories_depenses")},
       {&Depense::sous_categorie_id, col::integer("sous_categorie_id").indexed().refs("sous_categories_depenses")},
       {&Depense::depense_recurrente_id, col::integer("depense_recurrente_id").indexed().refs("depenses_recurrentes")},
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
       {&Depense::created_by, col::integer("created_by").indexed().not_null().refs("users")},
       {&Depense::updated_by, col::integer("updated_by").indexed().refs("users")},
       {&Depense::created_at, col::date_time("created_at").indexed()},
       {&Depense::updated_at, col::date_time("updated_at")},
       {&Depense::search_text, col::text("search_text")}},
      {},
      {{"idx_depense_cabinet_date", {"cabinet_id", "date_depense"}},
       {"idx_depense_cabinet_categorie", {"cabinet_id", "categorie_id"}}}};
  return m;
}

// next_occurrence is required because due() selects on it: a null date would never compare as
// reached. The index on cabinet_id and next_occurrence fits both that query and the practice's
// list.
const Model<DepenseRecurrente>& DepenseRecurrente::fields() {
  static const Model<DepenseRecurrente> m{
      "depenses_recurrentes",
      {{&DepenseRecurrente::id, col::id()},
       {&DepenseRecurrente::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&DepenseRecurrente::categorie_id, col::integer("categorie_id").indexed().not_null().refs("categories_depenses")},
       {&DepenseRecurrente::sous_categorie_id, col::integer("sous_categorie_id").indexed().refs("sous_categories_depenses")},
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
       {&DepenseRecurrente::created_by, col::integer("created_by").indexed().not_null().refs("users")},
       {&DepenseRecurrente::updated_by, col::integer("updated_by").indexed().refs("users")},
       {&DepenseRecurrente::created_at, col::date_time("created_at")},
       {&DepenseRecurrente::updated_at, col::date_time("updated_at")}},
      {},
      {{"idx_depense_recurrente_cabinet_next", {"cabinet_id", "next_occurrence"}}}};
  return m;
}

// Rates carry no cabinet_id, so all practices share them. The unique taux is the conflict column
// that insert_defaults relies on.
const Model<TvaTaux>& TvaTaux::fields() {
  static const Model<TvaTaux> m{"tva_taux",
                                {{&TvaTaux::id, col::id()},
                                 {&TvaTaux::taux, rate("taux").not_null()},
                                 {&TvaTaux::libelle, col::string("libelle", 50).not_null()},
                                 {&TvaTaux::is_active, col::boolean("is_active").not_null().default_to(true)},
                                 {&TvaTaux::created_at, col::date_time("created_at")},
                                 {&TvaTaux::updated_at, col::date_time("updated_at")}},
                                {{"uq_tva_taux", {"taux"}}}};
  return m;
}

// Tables come after the ones they refer to: categories, then sub-categories, then recurring
// expenses, then the expenses that may point to all three. Keep that order when adding one.
std::vector<Table> depense_tables() {
  return {DepenseCategorie::fields().table(), DepenseSousCategorie::fields().table(),
          DepenseRecurrente::fields().table(), Depense::fields().table(), TvaTaux::fields().table()};
}

namespace {

// n / d to the nearest whole number, half away from zero (d > 0), over a product too wide for 64 bits.
std::int64_t div_round_wide(__int128 n, __int128 d) {
  // Same rule as div_round, but the absolute value is taken by hand because std::llabs works on 64
  // bits only. The final cast expects a quotient that fits 64 bits again.
  const __int128 q = n / d, r = n % d;
  const __int128 twice = r < 0 ? -2 * r : 2 * r;
  if (twice >= d) return static_cast<std::int64_t>(q + (n < 0 ? -1 : 1));
  return static_cast<std::int64_t>(q);
}

}  // namespace

// Only the exact mode "ht" treats the amount as net; any other text is taken as TTC. At 20 %
// (2000), 10000 cents entered as HT give VAT 2000 and TTC 12000. The same 10000 entered as TTC
// give HT 8333 and VAT 1667.
MontantsDepense montants_saisis(std::int64_t montant, std::string_view mode, std::int64_t taux) {
  MontantsDepense m;
  if (mode == "ht") {
    const auto c = calculer_montants(montant, taux);
    m.ht = montant;
    m.tva = c.tva_cents;
    m.ttc = c.ttc_cents;
    return m;
  }
  // HT = TTC × 10000 / (10000 + rate), kept as that fraction: its TTC is the amount entered.
  m.ttc = montant;
  // Widened before the multiplication so that the product cannot overflow 64 bits. The rate must
  // stay above -10000, as div_round_wide needs a positive divisor.
  m.ht = taux == 0 ? montant : div_round_wide(static_cast<__int128>(montant) * 10000, 10000 + taux);
  // Taken as the difference rather than rounded on its own, so HT and VAT add up exactly to the
  // amount entered.
  m.tva = m.ttc - m.ht;
  return m;
}

// Amounts and rates that fit their columns also fit here: HT stays under 10^12 cents and the rate
// under 10^5, so the largest product is below 10^17, well within 64 bits.
Montants calculer_montants(std::int64_t ht_cents, std::int64_t taux_centiemes) {
  // ht (cents) × rate (hundredths of a percent) / 10000 is the exact VAT in cents.
  const std::int64_t tva_exact = ht_cents * taux_centiemes;
  const std::int64_t tva = div_round(tva_exact, 10000);
  // Rounded from the exact sum, not from the rounded VAT. For a rate of zero or more both ways
  // agree, because HT is already a whole number of cents. With 333 cents at 5.5 %, the VAT is
  // 183150 / 10000, so 18, and the TTC is 3513150 / 10000, so 351, which is 333 + 18.
  const std::int64_t ttc = div_round(ht_cents * 10000 + tva_exact, 10000);
  return {tva, ttc};
}

namespace {
// Each select prefix must be declared before the statements that extend it, since members are
// initialised in that order. Statements that also bind :cabinet_id return no row for an id of
// another practice; those that take only :id do not check the practice.
struct DepenseSql {
  const std::string recurrence_select =
      "SELECT " + DepenseRecurrente::fields().select_list() + " FROM depenses_recurrentes";
  const std::string find_recurrence = recurrence_select + " WHERE id = :id";
  // Compares with <= so that occurrences missed on earlier days are picked up too, not just those
  // of the day itself.
  const std::string due = recurrence_select +
                          " WHERE cabinet_id = :cabinet_id AND is_active = :active AND next_occurrence <= :day"
                          " ORDER BY id";
  const std::string find_recurrence_in = recurrence_select + " WHERE id = :id AND cabinet_id = :cabinet_id";
  const std::string recurrences_of = recurrence_select + " WHERE cabinet_id = :cabinet_id ORDER BY next_occurrence, id";
  const std::string category_select = "SELECT " + DepenseCategorie::fields().select_list() + " FROM categories_depenses";
  const std::string find_category = category_select + " WHERE id = :id AND cabinet_id = :cabinet_id";
  const std::string find_category_any = category_select + " WHERE id = :id";
  const std::string categories_of = category_select + " WHERE cabinet_id = :cabinet_id ORDER BY nom, id";
  const std::string active_categories_of =
      category_select + " WHERE cabinet_id = :cabinet_id AND is_active = :active ORDER BY nom, id";
  const std::string category_names = "SELECT nom FROM categories_depenses WHERE cabinet_id = :cabinet_id";
  // Already ends in a WHERE clause, so statements built on it must continue with AND, unlike those
  // built on the other prefixes. The sc prefix on the columns is needed because both joined tables
  // have an id and a nom.
  const std::string sub_select = "SELECT " + DepenseSousCategorie::fields().select_list("sc") +
                                 " FROM sous_categories_depenses sc JOIN categories_depenses c ON c.id = sc.categorie_id"
                                 " WHERE c.cabinet_id = :cabinet_id";
  const std::string find_sub = sub_select + " AND sc.id = :id";
  const std::string subs_of = sub_select + " ORDER BY sc.nom, sc.id";
  const std::string active_subs_of =
      sub_select + " AND sc.categorie_id = :categorie_id AND sc.is_active = :active ORDER BY sc.nom, sc.id";
  const std::string depense_select = "SELECT " + Depense::fields().select_list() + " FROM depenses";
  const std::string find_depense = depense_select + " WHERE id = :id AND cabinet_id = :cabinet_id";
  const std::string find_depense_any = depense_select + " WHERE id = :id";
  const std::string rates = "SELECT taux FROM tva_taux";
  // Left joins keep the row when the expense has no sub-category; that name then comes back null.
  const std::string depense_names =
      "SELECT c.nom AS categorie, sc.nom AS sous_categorie FROM depenses d"
      " LEFT JOIN categories_depenses c ON c.id = d.categorie_id"
      " LEFT JOIN sous_categories_depenses sc ON sc.id = d.sous_categorie_id WHERE d.id = :id";
};
const DepenseSql& depense_statements() {
  static const DepenseSql q;
  return q;
}
}  // namespace

// A plain insert: a name the practice already uses runs into the unique key instead of being
// skipped, as the seeder does.
DepenseCategorie DepenseCategorie::create(Session& s, DepenseCategorie c) {
  const auto now = utc_now();
  c.created_at = c.updated_at = now;
  c.id = s.insert("categories_depenses", fields().insert_params(c));
  return c;
}

// Finds the category whichever practice owns it, so a caller acting for one practice should use
// the overload that also takes cabinet_id.
std::optional<DepenseCategorie> DepenseCategorie::find(Session& s, std::int64_t id) {
  auto r = s.query_one(depense_statements().find_category_any, {{"id", id}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

std::optional<DepenseCategorie> DepenseCategorie::find(Session& s, std::int64_t id, std::int64_t cabinet_id) {
  auto r = s.query_one(depense_statements().find_category, {{"id", id}, {"cabinet_id", cabinet_id}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

// With active_only false, inactive categories are returned as well; both forms sort by name and
// then id.
std::vector<DepenseCategorie> DepenseCategorie::for_cabinet(Session& s, std::int64_t cabinet_id, bool active_only) {
  std::vector<DepenseCategorie> out;
  const auto rows = active_only ? s.query(depense_statements().active_categories_of,
                                          {{"cabinet_id", cabinet_id}, {"active", true}})
                                : s.query(depense_statements().categories_of, {{"cabinet_id", cabinet_id}});
  for (const auto& r : rows) out.push_back(fields().from_row(r));
  return out;
}

// Adds the defaults whose exact name the practice lacks and returns how many rows it really
// inserted, so it can be run again without harm. Inactive categories count as present and are not
// added a second time, but a default that was renamed is added again under its original name.
int DepenseCategorie::insert_default_categories(Session& s, std::int64_t cabinet_id,
                                                std::optional<std::int64_t> created_by) {
  // Names are read once up front, which spares an insert attempt for each default that is already
  // there.
  std::vector<std::string> have;
  for (const auto& r : s.query(depense_statements().category_names, {{"cabinet_id", cabinet_id}}))
    have.push_back(r["nom"].as_string());
  int added = 0;
  const auto now = utc_now();
  for (const auto& d : kDefaults) {
    if (std::find(have.begin(), have.end(), d.nom) != have.end()) continue;
    DepenseCategorie c;
    c.cabinet_id = cabinet_id;
    c.nom = d.nom;
    c.type = d.type;
    c.created_by = created_by;
    c.created_at = c.updated_at = now;
    // Another request seeding at the same moment wins the row; ours is then no addition.
    added += static_cast<int>(s.insert_or_ignore("categories_depenses", fields().insert_params(c), {"cabinet_id", "nom"}));
  }
  // The commit covers whatever else the session has pending, so call this before starting work
  // that should be committed or rolled back as a whole. With nothing added, the transaction is
  // left as it was.
  if (added > 0) s.commit();
  return added;
}

// The practice is checked through the joined category, so a sub-category of another practice gives
// nullopt, just like an unknown id.
std::optional<DepenseSousCategorie> DepenseSousCategorie::find_in_cabinet(Session& s, std::int64_t id,
                                                                          std::int64_t cabinet_id) {
  auto r = s.query_one(depense_statements().find_sub, {{"id", id}, {"cabinet_id", cabinet_id}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

// The category changes more than the scope: with one, only its active sub-categories are returned;
// without one, all those of the practice are, inactive ones included. A category of another
// practice gives an empty list.
std::vector<DepenseSousCategorie> DepenseSousCategorie::for_cabinet(Session& s, std::int64_t cabinet_id,
                                                                    std::optional<std::int64_t> categorie_id) {
  std::vector<DepenseSousCategorie> out;
  const auto rows = categorie_id ? s.query(depense_statements().active_subs_of, {{"cabinet_id", cabinet_id},
                                                                                  {"categorie_id", *categorie_id},
                                                                                  {"active", true}})
                                 : s.query(depense_statements().subs_of, {{"cabinet_id", cabinet_id}});
  for (const auto& r : rows) out.push_back(fields().from_row(r));
  return out;
}

// Works like insert_default_categories but for the shared rates, so one run serves all practices.
// It too commits only when a row was added.
int TvaTaux::insert_defaults(Session& s) {
  std::vector<std::int64_t> have;
  // Read as hundredths, so a stored 5.5 becomes 550 and can be compared exactly with the whole
  // numbers in kDefaults.
  for (const auto& r : s.query(depense_statements().rates)) have.push_back(r["taux"].as_cents());
  int added = 0;
  const auto now = utc_now();
  for (const auto& d : kDefaults) {
    if (std::find(have.begin(), have.end(), d.taux) != have.end()) continue;
    TvaTaux t;
    t.taux = d.taux;
    t.libelle = d.libelle;
    t.created_at = t.updated_at = now;
    added += static_cast<int>(s.insert_or_ignore("tva_taux", fields().insert_params(t), {"taux"}));
  }
  if (added > 0) s.commit();
  return added;
}

Depense Depense::from_row(const Row& r) { return fields().from_row(r); }

// Counts the categories and the rates in a single query, so once the defaults exist a call costs
// one read and writes nothing. The seeders run only for the part that falls short, and may then
// commit the session.
void ensure_depense_defaults(Session& s, std::int64_t cabinet_id, std::int64_t user_id) {
  // The text depends only on the number of defaults, so it is built once. Three of them would give
  // ":n0, :n1, :n2".
  static const std::string check = [] {
    std::string names;
    for (std::size_t i = 0; i < std::size(DepenseCategorie::kDefaults); ++i)
      names += std::string(i == 0 ? "" : ", ") + ":n" + std::to_string(i);
    // The rates are the code's own numbers, compared as numbers on both databases.
    return "SELECT (SELECT COUNT(*) FROM categories_depenses WHERE cabinet_id = :cabinet_id AND nom IN (" + names +
           ")) AS cats, (SELECT COUNT(*) FROM tva_taux WHERE taux IN (0, 5.5, 10, 20)) AS rates";
  }();
  Params params{{"cabinet_id", cabinet_id}};
  int i = 0;
  // Numbers the names from 0 in the same order as the placeholders above; both loops must run over
  // the same kDefaults.
  for (const auto& d : DepenseCategorie::kDefaults) params.emplace_back("n" + std::to_string(i++), d.nom);
  const auto row = s.query_one(check, params);
  constexpr auto kCategories = static_cast<std::int64_t>(std::size(DepenseCategorie::kDefaults));
  // The SQL above lists its rates by hand and has to match kDefaults. If a rate were added to
  // kDefaults alone, the count could never reach this number and the seeder would run on each
  // call.
  constexpr auto kRates = static_cast<std::int64_t>(std::size(TvaTaux::kDefaults));
  // When the query returns no row both seeders run, which does no harm because they skip what is
  // already there.
  if (!row || (*row)["cats"].as_int() < kCategories) DepenseCategorie::insert_default_categories(s, cabinet_id, user_id);
  if (!row || (*row)["rates"].as_int() < kRates) TvaTaux::insert_defaults(s);
}

// Does not check the practice; the overload with cabinet_id treats an expense of another practice
// as not found.
std::optional<Depense> Depense::find(Session& s, std::int64_t id) {
  auto r = s.query_one(depense_statements().find_depense_any, {{"id", id}});
  if (!r) return std::nullopt;
  return from_row(*r);
}

std::optional<Depense> Depense::find(Session& s, std::int64_t id, std::int64_t cabinet_id) {
  auto r = s.query_one(depense_statements().find_depense, {{"id", id}, {"cabinet_id", cabinet_id}});
  if (!r) return std::nullopt;
  return from_row(*r);
}

// Must run after a change to fournisseur, description or reference_facture and before the row is
// written, because search_depenses looks only at search_text once that is set. Absent parts add
// nothing: supplier "Papeterie" with reference "F12" gives "papeterie f12".
void Depense::refresh_search_text() {
  std::string joined = fournisseur;
  for (const auto* part : {&description, &reference_facture})
    if (*part) joined += " " + **part;
  search_text = text::fold_for_search(joined);
}

nlohmann::ordered_json Depense::to_dict(Session& s) const {
  using Json = nlohmann::ordered_json;
  // Fetches the names from the stored row, so each call costs a query, and a list of 50 expenses
  // costs 50. Changes to the categories that are not yet written do not show.
  const auto names = s.query_one(depense_statements().depense_names, {{"id", id}});
  // Gives null both when the expense has no row yet and when the joined name is null, so an
  // unsaved expense can still be turned into JSON.
  auto name_or_null = [&](const char* column) -> Json {
    if (!names || (*names)[column].is_null()) return nullptr;
    return (*names)[column].as_string();
  };
  auto text_or_null = [](const std::optional<std::string>& t) -> Json {
    if (!t) return nullptr;
    return *t;
  };
  Json date_paiement_json = nullptr;
  if (date_paiement) date_paiement_json = utils::iso_date(*date_paiement);
  // Cents and hundredths of a percent become decimals here: 12345 gives 123.45 and a rate of 550
  // gives 5.5. These doubles are for output only; calculations should stay on the integer members.
  return Json{{"id", id},
              {"fournisseur", fournisseur},
              {"categorie", name_or_null("categorie")},
              {"sous_categorie", name_or_null("sous_categorie")},
              {"montant_ht", static_cast<double>(montant_ht) / 100.0},
              {"tva_taux", static_cast<double>(tva_taux) / 100.0},
              {"montant_tva", static_cast<double>(montant_tva) / 100.0},
              {"montant_ttc", static_cast<double>(montant_ttc) / 100.0},
              {"date_depense", utils::iso_date(date_depense)},
              {"date_paiement", date_paiement_json},
              {"mode_paiement", text_or_null(mode_paiement)},
              {"reference_facture", text_or_null(reference_facture)},
              {"created_at", created_at ? Json(format_iso(*created_at)) : Json(nullptr)}};
}

// Builds one WHERE clause and one parameter list and uses them for both the count and the page, so
// the total always describes the same filter as the rows. Values are bound as parameters; only
// fixed text is joined into the SQL.
DepensePage search_depenses(Session& s, std::int64_t cabinet_id, const DepenseFilter& f, int page, int per_page) {
  std::string where = " WHERE cabinet_id = :cabinet_id";
  Params params{{"cabinet_id", cabinet_id}};
  std::string_view term = f.query;
  while (!term.empty() && (term.front() == ' ' || term.front() == '\t')) term.remove_prefix(1);
  while (!term.empty() && (term.back() == ' ' || term.back() == '\t')) term.remove_suffix(1);
  // A term made only of blanks and tabs is empty by now and filters nothing.
  if (!term.empty()) {
    // Rows written before the folded copy existed compare their columns in lower case.
    where +=
        " AND (search_text LIKE :folded ESCAPE '\\' OR (search_text IS NULL AND (lower(fournisseur) LIKE :lower"
        " ESCAPE '\\' OR lower(description) LIKE :lower ESCAPE '\\' OR lower(reference_facture) LIKE :lower"
        " ESCAPE '\\')))";
    params.emplace_back("folded", text::like_contains(text::fold_for_search(term)));
    std::string lower(term);
    // Only A to Z are changed, so the bytes of accented UTF-8 letters pass through untouched.
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    params.emplace_back("lower", text::like_contains(lower));
  }
  // Both date bounds are inclusive and independent: either can be left out for an open range.
  if (f.date_debut) {
    where += " AND date_depense >= :debut";
    params.emplace_back("debut", utils::iso_date(*f.date_debut));
  }
  if (f.date_fin) {
    where += " AND date_depense <= :fin";
    params.emplace_back("fin", utils::iso_date(*f.date_fin));
  }
  if (f.categorie_id) {
    where += " AND categorie_id = :categorie_id";
    params.emplace_back("categorie_id", *f.categorie_id);
  }
  if (!f.mode_paiement.empty()) {
    where += " AND mode_paiement = :mode";
    params.emplace_back("mode", f.mode_paiement);
  }
  DepensePage out;
  // Runs the count first, then supplies the page number and the parameters for the page. The
  // :limit and :offset used below are not in params, so the query has to be given page_params.
  const auto window = utils::page_window(s, "SELECT COUNT(*) FROM depenses" + where, params, page, per_page);
  out.total = window.total;
  out.page = window.page;
  // Without page parameters there are no rows to fetch; the caller still gets the total and the
  // page number with an empty list.
  if (!window.page_params) return out;
  // Many expenses can share a date, so the id settles ties; without it a row could show up on two
  // pages or on none.
  for (const auto& r : s.query(depense_statements().depense_select + where +
                                   " ORDER BY date_depense DESC, id DESC LIMIT :limit OFFSET :offset",
                               *window.page_params))
    out.items.push_back(Depense::from_row(r));
  return out;
}

// Overwrites VAT and TTC from the HT and the rate, so set those two first. An HT that was derived
// from a TTC can give another total: 3 cents at 20 % give HT 2.5, rounded to 3, and from 3 the TTC
// is 3.6, so 4.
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

std::optional<DepenseRecurrente> DepenseRecurrente::find(Session& s, std::int64_t id, std::int64_t cabinet_id) {
  auto r = s.query_one(depense_statements().find_recurrence_in, {{"id", id}, {"cabinet_id", cabinet_id}});
  if (!r) return std::nullopt;
  return from_row(*r);
}

// Inactive recurring expenses are included, with the nearest next occurrence first.
std::vector<DepenseRecurrente> DepenseRecurrente::for_cabinet(Session& s, std::int64_t cabinet_id) {
  std::vector<DepenseRecurrente> out;
  for (const auto& r : s.query(depense_statements().recurrences_of, {{"cabinet_id", cabinet_id}}))
    out.push_back(from_row(r));
  return out;
}

// VAT and TTC passed in by the caller are replaced by values computed from the HT and the rate, so
// the stored row always agrees with calculer_montants. The new id is only in the returned copy.
DepenseRecurrente DepenseRecurrente::create(Session& s, DepenseRecurrente r) {
  const auto now = utc_now();
  r.created_at = r.updated_at = now;
  const auto m = calculer_montants(r.montant_ht, r.tva_taux);
  r.montant_tva = m.tva_cents;
  r.montant_ttc = m.ttc_cents;
  r.id = s.insert("depenses_recurrentes", fields().insert_params(r));
  return r;
}

// Only reads: next_occurrence is not moved on, so the same entries come back until the caller
// stores a later date. The day is bound as a plain date, which drops any time of day.
std::vector<DepenseRecurrente> DepenseRecurrente::due(Session& s, std::int64_t cabinet_id, Timestamp day) {
  std::vector<DepenseRecurrente> out;
  for (const auto& row : s.query(depense_statements().due, {{"cabinet_id", cabinet_id}, {"active", true},
                                                     {"day", utils::iso_date(day)}}))
    out.push_back(from_row(row));
  return out;
}

// Returns the date without storing it. Counts from ref when given, else from the current
// next_occurrence, with the time of day removed first; jour_echeance plays no part. A quarterly
// entry at 15 March gives 15 June.
Timestamp DepenseRecurrente::get_next_occurrence(std::optional<Timestamp> ref) const {
  const Timestamp base = utils::day_of(ref.value_or(next_occurrence));
  if (periodicite == "mensuelle") return utils::add_months_capped(base, 1);
  if (periodicite == "trimestrielle") return utils::add_months_capped(base, 3);
  // Any other periodicite, including an unknown or empty one, is treated as yearly, so a new
  // period needs its own test above this line.
  return utils::add_months_capped(base, 12);
}

}  // namespace qn::models
