/*
 * Maps the three accounting tables to structs and does the work around them: seeding default acts,
 * splitting a session's amount between two payers, detecting late payment, searching sessions and
 * summing a period. The column lists returned by each `fields()` drive both the SQL that reads
 * rows and the parameters that write them. Amounts and percentages stay integers, in hundredths,
 * through all the arithmetic and become doubles just when JSON is built. Writes go through the
 * caller's Session; some methods commit it and so also commit whatever the caller had pending. A
 * new session needs its practice and total set, then `calculate_parts`, then `create`.
 */
#include "app/models/comptabilite.hpp"

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/models/roles.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/search_fold.hpp"

namespace qn::models {

using namespace qn::sql;

namespace {
// Ten digits with two decimals leave eight before the point, so 99999999.99 is the largest amount
// a column takes, while the struct field holds the same amount as integer cents.
Column comptabilite_money(std::string name) { return col::numeric(std::move(name), 10, 2); }
}  // namespace

// The model is a function-local static, built on the first call and shared by reference
// afterwards. Each entry ties a struct member to its column, so a new field must be added here to
// be read or stored. The unique key pairs the name with the practice: two practices may both hold
// "Bilan orthoptique", but one practice cannot hold it twice.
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
       {&ActeType::created_by, col::integer("created_by").indexed().not_null().refs("users")},
       {&ActeType::created_at, col::date_time("created_at")},
       {&ActeType::updated_at, col::date_time("updated_at")}},
      {{"uq_acte_cabinet_nom", {"cabinet_id", "nom"}}},
      {{"idx_acte_cabinet_nom", {"cabinet_id", "nom"}}, {"idx_acte_cabinet_categorie", {"cabinet_id", "categorie"}}}};
  return m;
}

// The practice comes first in each composite index because queries fix it by equality, and the
// date follows as a range. The wide indexes work only while they hold every column their query
// touches: if `get_stats_periode` starts reading another column, the database has to visit the
// table rows again until that column joins the index.
const Model<Seance>& Seance::fields() {
  static const Model<Seance> m{
      "seances",
      {{&Seance::id, col::id()},
       {&Seance::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&Seance::patient_id, col::integer("patient_id").indexed().not_null().refs("patients")},
       {&Seance::acte_type_id, col::integer("acte_type_id").indexed().not_null().refs("acte_types")},
       {&Seance::orthoptiste_id, col::integer("orthoptiste_id").indexed().not_null().refs("users")},
       {&Seance::bilan_id, col::integer("bilan_id").indexed().refs("bilans")},
       {&Seance::seance_reeducation_id, col::integer("seance_reeducation_id").indexed().refs("seances_reeducation")},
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
       {&Seance::updated_at, col::date_time("updated_at")},
       {&Seance::commentaire_search, col::text("commentaire_search")}},
      {},
      {{"idx_seance_cabinet_patient_date", {"cabinet_id", "patient_id", "date_seance"}},
       {"idx_seance_cabinet_orthoptiste_date", {"cabinet_id", "orthoptiste_id", "date_seance"}},
       {"idx_seance_cabinet_statut_date", {"cabinet_id", "statut", "date_seance"}},
       // The dashboard's month total, read from the index alone.
       {"idx_seance_cabinet_date_total", {"cabinet_id", "date_seance", "orthoptiste_id", "montant_total"}},
       // The accounting dashboard's period figures and late test, read from the index alone.
       {"idx_seance_cabinet_date_stats",
        {"cabinet_id", "date_seance", "orthoptiste_id", "statut", "montant_total", "date_envoi_fse"}},
       // The statistics' groupings by act, practitioner and status over a period, read from the index alone.
       {"idx_seance_cabinet_date_statistics",
        {"cabinet_id", "date_seance", "acte_type_id", "orthoptiste_id", "statut", "montant_total", "date_envoi_fse",
         "id"}}}};
  return m;
}

// `acte_types` stands before `seances`, whose `acte_type_id` refers to it, so creating the tables
// in this order finds the parent already there.
std::vector<Table> comptabilite_tables() {
  return {ActeType::fields().table(), Seance::fields().table(), ParametresComptabilite::fields().table()};
}

// The act is taken by value, so the new id is only in the returned copy and the caller's own
// object keeps its old one. Times supplied by the caller are kept, and a missing `updated_at`
// copies `created_at` so that both agree on a fresh row.
ActeType ActeType::create(Session& s, ActeType a) {
  if (!a.created_at) a.created_at = utc_now();
  if (!a.updated_at) a.updated_at = a.created_at;
  a.id = s.insert("acte_types", fields().insert_params(a));
  return a;
}

std::optional<ActeType> ActeType::find(Session& s, std::int64_t id) {
  static const std::string sql = "SELECT " + fields().select_list() + " FROM acte_types WHERE id = :id";
  auto r = s.query_one(sql, {{"id", id}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

// Looks the session up by id with no condition on the practice; a caller bound to one practice has
// to compare `cabinet_id` itself.
std::optional<Seance> Seance::find(Session& s, std::int64_t id) {
  static const std::string sql = "SELECT " + fields().select_list() + " FROM seances WHERE id = :id";
  auto r = s.query_one(sql, {{"id", id}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

Seance Seance::create(Session& s, Seance seance) {
  // Must run before the insert parameters are taken from the object, or the row would be stored
  // without its searchable text. It also overwrites any `commentaire_search` the caller had set.
  // The shares are stored as they stand, since nothing here computes them.
  seance.refresh_search_text();
  if (!seance.created_at) seance.created_at = utc_now();
  if (!seance.updated_at) seance.updated_at = seance.created_at;
  seance.id = s.insert("seances", fields().insert_params(seance));
  return seance;
}

// The unique key on the practice alone is what makes this one row per practice, and
// `get_parametres` depends on it when two first reads collide. The percentages have no default in
// the table, so their starting values come from the struct's initializers.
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
       {&ParametresComptabilite::updated_by, col::integer("updated_by").indexed().refs("users")}},
      {{"uq_parametres_comptabilite_cabinet", {"cabinet_id"}}}};
  return m;
}

ParametresComptabilite ParametresComptabilite::get_parametres(Session& s, std::int64_t cabinet_id, bool commit) {
  static const std::string find =
      "SELECT " + fields().select_list() + " FROM parametres_comptabilite WHERE cabinet_id = :cabinet_id";
  // On the usual path the row exists and nothing is written or committed; `commit` matters only
  // when the row has to be made.
  if (auto r = s.query_one(find, {{"cabinet_id", cabinet_id}})) return fields().from_row(*r);
  // The member initializers supply the defaults: both payers on, 7000 and 3000 hundredths of a
  // percent, alerts at 15 and 30 days.
  ParametresComptabilite p;
  p.cabinet_id = cabinet_id;
  p.created_at = utc_now();
  p.updated_at = p.created_at;
  // A concurrent first read may have made it: the unique key keeps one row, which is read again.
  s.insert_or_ignore("parametres_comptabilite", fields().insert_params(p), {"cabinet_id"});
  // This ends the caller's whole transaction, not just this insert. A caller in the middle of its
  // own writes passes false.
  if (commit) s.commit();
  // Reads the row back instead of answering `p`, because `p` has no id and, when the insert was
  // ignored, the stored row is the one another caller made.
  return fields().from_row(*s.query_one(find, {{"cabinet_id", cabinet_id}}));
}

namespace {
// total × percentage (hundredths of a percent), to the cent, half away from zero.
std::int64_t comptabilite_share(std::int64_t total_cents, std::int64_t percent_hundredths) {
  // Cents times hundredths of a percent is 10000 times too large, so the division by 10000 comes
  // last and no fraction is lost before rounding.
  const std::int64_t product = total_cents * percent_hundredths;
  // Adding half the divisor rounds to the nearest cent: 1825 cents at 7000 give 12775000, then
  // 12780000 / 10000 = 1278. Integer division truncates toward zero, so a negative product is
  // negated first and its sign put back, which makes -1825 give -1278.
  return product >= 0 ? (product + 5000) / 10000 : -((-product + 5000) / 10000);
}
}  // namespace

std::vector<std::pair<std::int64_t, std::string>> Seance::practitioners(Session& s, std::int64_t cabinet_id) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  // EXISTS instead of a join on `seances` keeps one row per user however many sessions they
  // billed. It also lets in a user of another role, such as an administrator who has billed. The
  // active test covers both branches, so a deactivated user drops out of the list even with
  // sessions to their name.
  for (const auto& r : s.query(
           "SELECT u.id, u.first_name, u.last_name FROM users u JOIN roles r ON r.id = u.role_id"
           " WHERE u.cabinet_id = :c AND u.is_active = :yes AND (r.name IN (:p, :o) OR EXISTS ("
           "SELECT 1 FROM seances se WHERE se.cabinet_id = :c AND se.orthoptiste_id = u.id))"
           " ORDER BY u.last_name, u.first_name, u.id",
           {{"c", cabinet_id}, {"yes", true}, {"p", roles::kPraticien}, {"o", roles::kOrthoptiste}}))
    out.emplace_back(r.get<std::int64_t>("id"), r.get<std::string>("first_name") + " " + r.get<std::string>("last_name"));
  return out;
}

// Changes only this object, so the caller still has to save it. `cabinet_id` and `montant_total`
// must be set beforehand. Each share is rounded on its own from the total, not derived from the
// other: 4992 cents at 70 % and 30 % give 3494 and 1498.
void Seance::calculate_parts(Session& s, bool commit) {
  const auto p = ParametresComptabilite::get_parametres(s, cabinet_id, commit);
  part_ameli = p.ameli_actif ? comptabilite_share(montant_total, p.pourcentage_ameli) : 0;
  part_mutuelle = p.mutuelle_actif ? comptabilite_share(montant_total, p.pourcentage_mutuelle) : 0;
}

namespace {
// Plain `const char*` members let the table below be a compile-time constant.
struct DefaultActe {
  const char* nom;
  std::int64_t tarif;  // cents
  const char* categorie;
};
// The name is the key by which seeding recognises an act it has already added. Renaming an entry
// here makes the next run add it again, under the new name, to practices that hold the old one. A
// changed tariff does not reach acts already stored.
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
// The default creator of a practice's seeded acts: its first administrator, else its first user.
std::optional<std::int64_t> seeded_acts_creator(Session& s, std::int64_t cabinet) {
  // "First" means the lowest id, and neither lookup tests whether the account is active.
  auto creator = s.query_one(
      "SELECT u.id FROM users u JOIN roles r ON r.id = u.role_id WHERE u.cabinet_id = :c AND r.name = :role "
      "ORDER BY u.id LIMIT 1",
      {{"c", cabinet}, {"role", roles::kAdmin}});
  if (!creator) creator = s.query_one("SELECT id FROM users WHERE cabinet_id = :c ORDER BY id LIMIT 1", {{"c", cabinet}});
  if (!creator) return std::nullopt;
  return creator->get<std::int64_t>("id");
}
}  // namespace

int ActeType::insert_default_actes(Session& s, std::optional<std::int64_t> cabinet_id,
                                   std::optional<std::int64_t> created_by) {
  std::vector<std::int64_t> cabinets;
  if (cabinet_id) {
    // A practice asked for by id is looked up first, so an unknown id leaves the list empty and
    // the answer 0 instead of breaking a foreign key. Its active flag is not tested here, unlike
    // in the run over all practices.
    if (s.query_one("SELECT id FROM cabinets WHERE id = :id", {{"id", *cabinet_id}})) cabinets.push_back(*cabinet_id);
  } else {
    for (const auto& r : s.query("SELECT id FROM cabinets WHERE is_active = :on ORDER BY nom", {{"on", true}}))
      cabinets.push_back(r.get<std::int64_t>("id"));
  }
  int added = 0;
  for (const auto cabinet : cabinets) {
    // The creator: the user who asked, else the practice's first administrator, else its first user; none,
    // no act.
    std::optional<std::int64_t> creator = created_by;
    if (!creator) creator = seeded_acts_creator(s, cabinet);
    // `created_by` is a required column, so a practice with nobody to name is passed over and the
    // loop goes on with the next one.
    if (!creator) continue;
    for (const auto& d : kDefaultActes) {
      // Checking each name before inserting makes the seeding repeatable: a second run adds
      // nothing, and an act the practice has edited under the same name keeps its tariff. It also
      // avoids hitting the unique key on practice and name.
      if (s.query_one("SELECT id FROM acte_types WHERE cabinet_id = :c AND nom = :nom", {{"c", cabinet}, {"nom", d.nom}}))
        continue;
      ActeType a;
      a.cabinet_id = cabinet;
      a.nom = d.nom;
      a.tarif_ngap_ccam = d.tarif;
      a.categorie = d.categorie;
      a.created_by = *creator;
      create(s, std::move(a));
      ++added;
    }
  }
  // One commit after the loops means an exception on the way leaves none of the acts committed by
  // this call. It runs even when nothing was added, and takes the caller's pending writes with it.
  s.commit();
  return added;
}

namespace {
using Json = nlohmann::ordered_json;
// Only for output: 2080 becomes 20.8. Sums and shares are finished in integers before they get
// here, so floating-point error cannot build up. Percentages in hundredths have the same scale and
// use it too, 7000 becoming 70.0.
double cents_number(std::int64_t cents) { return static_cast<double>(cents) / 100.0; }
}  // namespace

// Only these two exact lowercase spellings are mapped; anything else, including a capitalised
// "Contrôle", comes back as given.
std::string ActeType::normalized_categorie(std::string_view categorie) {
  if (categorie == "contrôle") return "controle";
  if (categorie == "rééducation") return "reeducation";
  return std::string(categorie);
}

std::string ActeType::categorie_label(std::string_view categorie) {
  // Normalising first lets both spellings share one branch: "contrôle" becomes "controle" and is
  // then labelled "Contrôle".
  const std::string code = normalized_categorie(categorie);
  if (code == "bilan") return "Bilan";
  if (code == "reeducation") return "Rééducation";
  if (code == "controle") return "Contrôle";
  if (code == "autres") return "Autres";
  return code;
}

// The category goes out as stored, accented spelling included, so a reader that compares codes has
// to normalise it. An unset `is_active` is written as null, which keeps it distinct from false.
Json ActeType::to_dict() const {
  return Json{{"id", id},
              {"nom", nom},
              {"categorie", categorie},
              {"tarif_ngap_ccam", cents_number(tarif_ngap_ccam)},
              {"is_active", is_active ? Json(*is_active) : Json(nullptr)}};
}

std::string Seance::get_statut_color(std::string_view variant) const {
  struct Colour {
    const char* statut;
    const char* text;
    const char* badge;
  };
  // The status is matched as exact text, accents included. A status added to `kStatuts` needs a
  // row here as well, or it falls through to the grey default.
  static constexpr Colour kColours[] = {{"En attente", "text-yellow-600 bg-yellow-100", "warning"},
                                        {"Télétransmis", "text-blue-600 bg-blue-100", "info"},
                                        {"Payé", "text-green-600 bg-green-100", "success"},
                                        {"Rejeté", "text-red-600 bg-red-100", "error"},
                                        {"Réémis", "text-purple-600 bg-purple-100", "purple"}};
  // Any variant other than "badge" gets the text classes, a misspelt one included.
  const bool badge = variant == "badge";
  for (const auto& c : kColours)
    if (statut == c.statut) return badge ? c.badge : c.text;
  return badge ? "default" : "text-gray-600 bg-gray-100";
}

bool Seance::is_en_retard(Timestamp today, int jours) const {
  if (is_paye()) return false;
  // A session not yet sent is counted from its own date, so it can become late without ever having
  // an FSE date. `late_condition` expresses this same rule in SQL, and the two must change
  // together or lists and counts will disagree with single sessions.
  const Timestamp reference = utils::day_of(date_envoi_fse.value_or(date_seance));
  const auto elapsed = std::chrono::floor<std::chrono::days>(utils::day_of(today) - reference).count();
  // Strictly more: with `jours` at 30, the thirtieth day after the reference is still on time and
  // the thirty-first is late.
  return elapsed > jours;
}

std::optional<int> Seance::get_delai_paiement() const {
  // Unlike the late test, this does not fall back to the session date when the FSE date is
  // missing. A payment dated before the sending gives a negative number of days.
  if (!date_envoi_fse || !date_paiement) return std::nullopt;
  return static_cast<int>(
      std::chrono::floor<std::chrono::days>(utils::day_of(*date_paiement) - utils::day_of(*date_envoi_fse)).count());
}

std::string Seance::get_montant_formatted() const { return utils::euros(montant_total); }

// The paid status is written out in the SQL and must stay equal to `kStatutPaye`. If today is day
// 100 and `jours` is 30, `late_before` is day 70: a reference on day 69 is 31 days old and late,
// one on day 70 is exactly 30 and not.
SeanceFilter Seance::late_condition(Timestamp today, int jours) {
  // More than `jours` days elapsed means a reference day strictly before today - jours.
  return {"se.statut <> 'Payé' AND COALESCE(se.date_envoi_fse, se.date_seance) < :late_before",
          {{"late_before", utils::iso_date(utils::day_of(today) - std::chrono::days{jours})}}};
}

Json Seance::get_stats_periode(Session& s, Timestamp debut, Timestamp fin, Timestamp today, const SeanceFilter& filter,
                               std::optional<std::int64_t> cabinet_id) {
  // Uses the default of 30 days, not the alert delays from the practice's settings.
  const auto late = late_condition(today);
  // The filter's condition is pasted in as SQL text, so values belong in its parameters. The
  // parentheses keep an OR inside it from escaping the period test. Its parameters share one list
  // with `debut`, `fin`, `late_before` and `cabinet_id`, so a filter must not reuse those names.
  std::string sql =
      "SELECT se.statut AS statut, COUNT(*) AS nb, COALESCE(SUM(se.montant_total), 0) AS montant,"
      " SUM(CASE WHEN " + late.condition + " THEN 1 ELSE 0 END) AS nb_retard, MIN(se.date_seance) AS first_day"
      " FROM seances se WHERE se.date_seance >= :debut AND se.date_seance <= :fin AND (" + filter.condition + ")";
  // Date columns compare with the "YYYY-MM-DD" text they are bound as.
  Params params{{"debut", utils::iso_date(debut)}, {"fin", utils::iso_date(fin)}};
  params.insert(params.end(), late.params.begin(), late.params.end());
  params.insert(params.end(), filter.params.begin(), filter.params.end());
  if (cabinet_id) {
    sql += " AND se.cabinet_id = :cabinet_id";
    params.emplace_back("cabinet_id", *cabinet_id);
  }
  // Ordering by the earliest session date fixes the order of the statuses in the JSON, since the
  // ordered object keeps insertion order; the status name settles ties.
  sql += " GROUP BY se.statut ORDER BY first_day, se.statut";
  std::int64_t nb = 0, nb_payes = 0, nb_retard = 0, total = 0, paye = 0;
  // Starting as an object makes a period without sessions answer an empty object here, not null,
  // next to counts and amounts of 0.
  Json repartition = Json::object();
  for (const auto& r : s.query(sql, params)) {
    const auto statut = r.get<std::string>("statut");
    const auto count = r.get<std::int64_t>("nb");
    // Reading the sum as cents keeps the running totals exact.
    const auto montant = r["montant"].as_cents();
    nb += count;
    total += montant;
    nb_retard += r["nb_retard"].is_null() ? 0 : r.get<std::int64_t>("nb_retard");
    if (statut == kStatutPaye) {
      nb_payes += count;
      paye += montant;
    }
    repartition[statut] = Json{{"nb", count}, {"montant", cents_number(montant)}};
  }
  // Pending means everything not paid, rejected sessions included. With 2080 cents paid and 3900
  // rejected, the result is 59.8 in total, 20.8 paid and 39.0 pending.
  return Json{{"nb_seances", nb},
              {"ca_total", cents_number(total)},
              {"ca_paye", cents_number(paye)},
              {"ca_en_attente", cents_number(total - paye)},
              {"nb_payes", nb_payes},
              {"nb_en_attente", nb - nb_payes},
              {"nb_en_retard", nb_retard},
              {"repartition_statuts", std::move(repartition)}};
}

Json Seance::get_stats_periode(Session& s, Timestamp debut, Timestamp fin, Timestamp today,
                               const std::optional<std::vector<std::int64_t>>& orthoptiste_ids,
                               std::optional<std::int64_t> cabinet_id) {
  SeanceFilter filter;
  // An empty list drops the filter instead of matching nobody, so a caller whose user may see no
  // practitioner at all must not express that with an empty list.
  if (orthoptiste_ids && !orthoptiste_ids->empty()) {
    filter.condition = "se.orthoptiste_id IN (";
    for (std::size_t i = 0; i < orthoptiste_ids->size(); ++i) {
      // Each id gets its own numbered placeholder, so two ids give "se.orthoptiste_id IN
      // (:owner_0, :owner_1)" and no value enters the SQL text.
      const std::string name = "owner_" + std::to_string(i);
      filter.condition += (i ? ", :" : ":") + name;
      filter.params.emplace_back(name, (*orthoptiste_ids)[i]);
    }
    filter.condition += ")";
  }
  return get_stats_periode(s, debut, fin, today, filter, cabinet_id);
}

// A removed comment clears the folded text too; otherwise `search` would go on finding the session
// by words it no longer holds.
void Seance::refresh_search_text() {
  if (commentaire_seance)
    commentaire_search = text::fold_for_search(*commentaire_seance);
  else
    commentaire_search.reset();
}

std::vector<Seance> Seance::search(Session& s, std::string_view query_string, std::optional<std::int64_t> cabinet_id,
                                   int limit) {
  // Spaces and tabs are trimmed at both ends, so a query made only of them counts as empty and
  // lists the latest sessions without joining the patients.
  std::string_view term = query_string;
  while (!term.empty() && (term.front() == ' ' || term.front() == '\t')) term.remove_prefix(1);
  while (!term.empty() && (term.back() == ' ' || term.back() == '\t')) term.remove_suffix(1);
  // The columns carry the `se` prefix because the join below may bring in a second table with an
  // `id` of its own. The conditions grow in a separate string, since the JOIN has to precede
  // WHERE, and "1 = 1" lets each of them start with AND.
  std::string sql = "SELECT " + fields().select_list("se") + " FROM seances se";
  Params params;
  std::string where = " WHERE 1 = 1";
  if (cabinet_id) {
    where += " AND se.cabinet_id = :cabinet_id";
    params.emplace_back("cabinet_id", *cabinet_id);
  }
  if (!term.empty()) {
    // The term is folded the same way as the stored text, which is what makes accents and case
    // irrelevant. The pattern is built after that, for use with the backslash named in the ESCAPE
    // clauses.
    const std::string folded = text::fold_for_search(term);
    const std::string contains = text::like_contains(folded);
    // The patient's folded text holds one form a line; only the second, "first-name surname", counts.
    sql += " JOIN patients p ON p.id = se.patient_id";
    where +=
        " AND (p.search_text LIKE :names ESCAPE '\\' OR se.commentaire_search LIKE :folded ESCAPE '\\'"
        " OR (se.commentaire_search IS NULL AND lower(se.commentaire_seance) LIKE :lower ESCAPE '\\')"
        " OR (p.search_text IS NULL AND lower(concat(p.prenom, ' ', p.nom)) LIKE :lower ESCAPE '\\'))";
    // The line breaks require one before and one after the match, which rules out the first and
    // last lines of the patient's folded text.
    params.emplace_back("names", "%\n" + contains + "\n%");
    params.emplace_back("folded", contains);
    // Rows without folded text are compared through the database's `lower()`, so this copy keeps
    // its accents. Only A to Z are lowered, byte by byte, which leaves multi-byte UTF-8 letters
    // intact.
    std::string lower(term);
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    params.emplace_back("lower", text::like_contains(lower));
  }
  // The id breaks ties between sessions of the same day, so the same search cuts the list at the
  // same place each time.
  sql += where + " ORDER BY se.date_seance DESC, se.id DESC LIMIT :limit";
  // A negative limit becomes 0 and answers no rows.
  params.emplace_back("limit", std::max(limit, 0));
  std::vector<Seance> out;
  for (const auto& r : s.query(sql, params)) out.push_back(fields().from_row(r));
  return out;
}

Json Seance::to_dict(Session& s, bool include_patient) const {
  // The names come from the stored row, while dates, amounts and status come from this object, so
  // an unsaved change of act or patient does not show in them. LEFT JOINs keep the row when a
  // related one is absent. This is one query per call, which adds up when converting a long list.
  const auto r = s.query_one(
      "SELECT a.nom AS acte_nom, a.categorie AS acte_cat, u.first_name AS u_first, u.last_name AS u_last,"
      " p.nom AS p_nom, p.prenom AS p_prenom FROM seances se"
      " LEFT JOIN acte_types a ON a.id = se.acte_type_id LEFT JOIN users u ON u.id = se.orthoptiste_id"
      " LEFT JOIN patients p ON p.id = se.patient_id WHERE se.id = :id",
      {{"id", id}});
  // A session not in the database and a null column both end up as JSON null, so an unsaved
  // session can still be converted.
  auto text_or_null = [&](const char* column) -> Json {
    if (!r || (*r)[column].is_null()) return nullptr;
    return (*r)[column].as_string();
  };
  auto date_or_null = [](const std::optional<Timestamp>& d) -> Json {
    if (!d) return nullptr;
    return utils::iso_date(*d);
  };
  auto opt_text = [](const std::optional<std::string>& v) -> Json { return v ? Json(*v) : Json(nullptr); };
  // The category recorded on the session wins over the act type's current one; an empty string
  // counts as not recorded.
  Json categorie = acte_categorie && !acte_categorie->empty() ? Json(*acte_categorie) : text_or_null("acte_cat");
  Json orthoptiste = nullptr;
  if (r && !(*r)["u_first"].is_null()) orthoptiste = (*r)["u_first"].as_string() + " " + (*r)["u_last"].as_string();
  Json out{{"id", id},
           {"date_seance", utils::iso_date(date_seance)},
           {"acte", text_or_null("acte_nom")},
           {"acte_categorie", categorie},
           {"montant_total", cents_number(montant_total)},
           {"part_ameli", cents_number(part_ameli)},
           {"part_mutuelle", cents_number(part_mutuelle)},
           {"statut", statut},
           {"date_envoi_fse", date_or_null(date_envoi_fse)},
           {"date_paiement", date_or_null(date_paiement)},
           {"type_reglement", opt_text(type_reglement)},
           {"ordonnance", ordonnance ? Json(*ordonnance) : Json(nullptr)},
           {"commentaire_seance", opt_text(commentaire_seance)},
           {"orthoptiste", orthoptiste},
           {"created_at", created_at ? Json(format_iso(*created_at)) : Json(nullptr)}};
  // Without `include_patient` these keys are left out altogether, not set to null.
  if (include_patient) {
    out["patient_nom"] = text_or_null("p_nom");
    out["patient_prenom"] = text_or_null("p_prenom");
    out["patient_full_name"] =
        r && !(*r)["p_nom"].is_null() ? Json((*r)["p_prenom"].as_string() + " " + (*r)["p_nom"].as_string()) : Json(nullptr);
  }
  return out;
}

ParametresComptabilite ParametresComptabilite::update_parametres(Session& s, std::int64_t cabinet_id, bool ameli_actif,
                                                                 bool mutuelle_actif, std::int64_t pourcentage_ameli,
                                                                 std::int64_t pourcentage_mutuelle,
                                                                 std::int64_t updated_by_id,
                                                                 std::optional<int> delai_alerte_orange,
                                                                 std::optional<int> delai_alerte_rouge,
                                                                 bool commit) {
  // Passing false keeps the creation of a missing row and the update below in one unit, so they
  // are committed together or not at all. Starting from the stored row also gives the id to update
  // and the delays to keep when none are passed.
  auto p = get_parametres(s, cabinet_id, false);
  p.ameli_actif = ameli_actif;
  p.mutuelle_actif = mutuelle_actif;
  // Percentages arrive in hundredths, 65 % being 6500, and are stored as given. Sessions already
  // saved keep their shares, as nothing here recalculates them.
  p.pourcentage_ameli = pourcentage_ameli;
  p.pourcentage_mutuelle = pourcentage_mutuelle;
  if (delai_alerte_orange) p.delai_alerte_orange = *delai_alerte_orange;
  if (delai_alerte_rouge) p.delai_alerte_rouge = *delai_alerte_rouge;
  p.updated_by = updated_by_id;
  p.updated_at = utc_now();
  s.update("parametres_comptabilite", p.id, fields().update_params(p));
  if (commit) s.commit();
  return p;
}

// Percentages go out in percent while `update_parametres` takes hundredths, so a value read here,
// such as 70.0, has to be multiplied by 100 before it is handed back.
Json ParametresComptabilite::to_dict() const {
  return Json{{"ameli_actif", ameli_actif},
              {"mutuelle_actif", mutuelle_actif},
              {"pourcentage_ameli", cents_number(pourcentage_ameli)},
              {"pourcentage_mutuelle", cents_number(pourcentage_mutuelle)},
              {"delai_alerte_orange", delai_alerte_orange},
              {"delai_alerte_rouge", delai_alerte_rouge}};
}

}  // namespace qn::models
