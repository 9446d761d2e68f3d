/*
 * Finds the act that prices an assessment or a rehabilitation session, writes the billing session
 * for it, and keeps grouped billing reads in the cache. Both act searches load the practice's
 * active acts once, then go from the most precise rule to the loosest. The create and update
 * operations copy the price of the act found, have the model compute the shares, then write and
 * commit, except where the caller keeps the commit for itself. Cached reads are keyed by practice,
 * statement and bound values; no operation here drops them, so the callers run drop_billing_caches
 * after the commit.
 */
#include "app/services/billing/comptabilite_service.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/bilan.hpp"
#include "app/models/model_error.hpp"
#include "app/models/patient.hpp"
#include "app/models/reeducation.hpp"
#include "app/services/cached_reads.hpp"
#include "app/services/redis_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/http/json_body.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/search_fold.hpp"

namespace qn::services {

namespace {

// A value as cached: null, a boolean, a whole number, a floating number, a text, or {"t": seconds} for a time.
nlohmann::json billing_value_json(const sql::Value& v) {
  // The branch is picked at compile time for each type the value can hold. A time is wrapped in a
  // one-key object because as a bare number it would be read back as a whole number.
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return nullptr;
        else if constexpr (std::is_same_v<T, sql::Timestamp>) return {{"t", x.time_since_epoch().count()}};
        else return x;
      },
      v.storage());
}

// Inverse of billing_value_json. A null gives a filled optional holding an empty value, while an
// unknown shape, such as an array, gives no value at all and makes billing_rows_of reject the
// whole entry.
std::optional<sql::Value> billing_value_of(const nlohmann::json& j) {
  if (j.is_null()) return sql::Value();
  if (j.is_boolean()) return sql::Value(j.get<bool>());
  if (j.is_number_float()) return sql::Value(j.get<double>());
  // This test also holds for the unsigned numbers the parser makes of non-negative input, so 5 and
  // -5 both come here. A double of 5 is dumped as 5.0, parses as a float and so keeps its type.
  if (j.is_number_integer()) return sql::Value(j.get<std::int64_t>());
  if (j.is_string()) return sql::Value(j.get<std::string>());
  // Exactly one key, "t", with a whole number: the count goes back into the duration unit it was
  // taken from, so nothing is rounded.
  if (j.is_object() && j.size() == 1 && j.contains("t") && j["t"].is_number_integer())
    return sql::Value(sql::Timestamp{sql::Timestamp::duration{j["t"].get<std::int64_t>()}});
  return std::nullopt;
}

// The statement's bound values as cached, in their order.
nlohmann::json billing_params_json(const sql::Params& params) {
  // Each value is stored beside its name, so cabinet_id 7 and active true give
  // [["cabinet_id",7],["active",true]]. The same form serves for the key and for the comparison on
  // reading.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [name, value] : params) out.push_back(nlohmann::json::array({name, billing_value_json(value)}));
  return out;
}

// The rows of a cached entry written for this statement and these values; nothing for any other text.
std::optional<std::vector<sql::Row>> billing_rows_of(const std::string& text, const std::string& statement,
                                                     const nlohmann::json& params) {
  nlohmann::json doc;
  // Text that does not parse, or that lacks one of the four parts, counts as a miss: a damaged
  // entry costs one query and raises no error.
  if (http::parse_json_text(text, doc) != http::JsonText::ok || !doc.is_object()) return std::nullopt;
  const auto q = doc.find("q"), p = doc.find("p"), c = doc.find("c"), r = doc.find("r");
  // The key holds only a 64-bit hash, so two different reads could in principle meet under one
  // key. Comparing the statement and the values in full turns such a clash into a miss.
  if (q == doc.end() || p == doc.end() || c == doc.end() || r == doc.end() || *q != statement || *p != params ||
      !c->is_array() || !r->is_array())
    return std::nullopt;
  // One list of column names, shared by the rows instead of copied into each.
  auto names = std::make_shared<std::vector<std::string>>();
  for (const auto& name : *c) {
    if (!name.is_string()) return std::nullopt;
    names->push_back(name.get<std::string>());
  }
  std::vector<sql::Row> rows;
  rows.reserve(r->size());
  for (const auto& row : *r) {
    // A row with more or fewer cells than there are columns would put values under the wrong
    // names, so it voids the entry.
    if (!row.is_array() || row.size() != names->size()) return std::nullopt;
    std::vector<sql::Value> values;
    values.reserve(row.size());
    for (const auto& cell : row) {
      auto v = billing_value_of(cell);
      if (!v) return std::nullopt;
      values.push_back(std::move(*v));
    }
    rows.emplace_back(names, std::move(values));
  }
  // An entry without rows gives an empty vector, not an absent one: an empty result is a valid hit
  // and spares the query.
  return rows;
}

// FNV-1a over the text: the same in every process, so every worker finds the entries of the others.
std::string billing_rows_hash(const std::string& text) {
  std::uint64_t h = 14695981039346656037ull;
  for (char ch : text) {
    // The cast keeps bytes above 127 positive. Where char is signed, 0xC3 would otherwise enter as
    // -61 instead of 195 and set the upper bits, giving another hash than on a platform with
    // unsigned char.
    h ^= static_cast<unsigned char>(ch);
    // The product is meant to overflow: unsigned arithmetic wraps modulo 2^64.
    h *= 1099511628211ull;
  }
  // Sixteen hexadecimal digits and the closing zero; the padding in the format gives every hash
  // the same length.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

using models::ActeType;
using models::Seance;

// The column lists come from the models' field descriptions, the same ones that from_row uses to
// read the rows. ORDER BY id makes the first match the same from one call to the next.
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
  // Built at the first call, not at program start, so it does not depend on the order in which
  // other static objects are set up; C++ makes this first construction thread-safe.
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

// Only the act's side is normalized, so the code must be passed in its normalized form, such as
// "bilan" or "reeducation".
bool in_category(const ActeType& a, std::string_view code) { return ActeType::normalized_categorie(a.categorie) == code; }

// The name must match exactly, accents included. The pointer leads into the given vector and is
// valid only as long as that vector lives and is not changed.
const ActeType* named(const std::vector<ActeType>& acts, std::string_view nom, std::string_view categorie) {
  for (const auto& a : acts)
    if (a.nom == nom && in_category(a, categorie)) return &a;
  return nullptr;
}
// With acts in the order of active_acts, this is the one with the lowest id.
const ActeType* first_of(const std::vector<ActeType>& acts, std::string_view categorie) {
  for (const auto& a : acts)
    if (in_category(a, categorie)) return &a;
  return nullptr;
}
// Looks at the name whatever the category. Only the act's name is folded, so the word must already
// be without capitals or accents: "reeducation" finds "Rééducation orthoptique".
const ActeType* name_contains(const std::vector<ActeType>& acts, std::string_view folded_word) {
  for (const auto& a : acts)
    if (text::fold_for_search(a.nom).find(folded_word) != std::string::npos) return &a;
  return nullptr;
}
// Copies the act out, since the pointer would dangle once the caller's vector of acts is gone.
std::optional<ActeType> answer(const ActeType* a) {
  if (!a) return std::nullopt;
  return *a;
}

// The act's category as the billing session keeps it.
void bill_act(Seance& seance, const ActeType& acte) {
  // Sets the total but not the shares, so calculate_parts has to run afterwards; each user of this
  // function does so before writing.
  seance.acte_type_id = acte.id;
  seance.acte_categorie = acte.categorie;
  seance.montant_total = acte.tarif_ngap_ccam;
}

// Candidate act names of a rehabilitation type; the adult act first from 18 on.
std::vector<std::string_view> reeducation_candidates(std::string_view type, std::optional<int> age) {
  // The names are views of string literals, which live as long as the program, so they can be
  // returned.
  constexpr std::string_view nv = "Rééducation neurovisuel", nv_adulte = "Rééducation neurovisuel adulte",
                             ortho = "Rééducation orthoptique", bv = "Rééducation basse vision";
  // At 18 the adult act comes first; at 17, or when the age is unknown, the general one does. The
  // other remains as second choice, so a practice that has set up only one of them is still
  // matched by name.
  if (type == "NV") return age && *age >= 18 ? std::vector{nv_adulte, nv} : std::vector{nv, nv_adulte};
  if (type == "IDC") return {ortho, nv};
  if (type == "Basse vision") return {bv};
  if (type == "Motrice et posturale" || type == "Vision binoculaire" || type == "Fatigue visuelle") return {ortho};
  if (type == "Neurovisuelle et cognitive") return {nv, nv_adulte};
  // A type not listed gives no names, and the caller moves on to the first act of the category.
  return {};
}

// Whole calendar years of the patient on the session day; nothing when they cannot be read.
std::optional<int> patient_age(sql::Session& s, std::int64_t patient_id, sql::Timestamp day) {
  // The age only orders the candidate names, so a failure to read it is logged and taken as an
  // unknown age; the act can still be chosen.
  try {
    const auto r = s.query_one(comptabilite_statements().birth_date, {{"id", patient_id}});
    if (!r || (*r)["date_naissance"].is_null()) return std::nullopt;
    return models::age_on((*r)["date_naissance"].as_timestamp(), day);
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Age du patient {} illisible: {}", patient_id, e.what());
    return std::nullopt;
  }
}

// Fills the billing session without inserting it; create_seance_from_reeducation does that. The
// practitioner billed is the user who created the rehabilitation session.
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
  // Runs after bill_act, which supplies the total to share out, and receives the same commit
  // choice as the rest of the creation.
  seance.calculate_parts(s, commit);
  return seance;
}

// Search text and update time are refreshed before the parameters are taken from the object, or
// the row would get the old ones. The commit is left to the caller.
void store(sql::Session& s, Seance& seance) {
  seance.refresh_search_text();
  seance.updated_at = sql::utc_now();
  s.update("seances", seance.id, Seance::fields().update_params(seance));
}

}  // namespace

void drop_billing_caches(RedisService* cache, std::int64_t cabinet_id) {
  if (!cache) return;
  const std::string id = std::to_string(cabinet_id);
  invalidate_dashboard(cache, cabinet_id);
  cache->delete_cache("retards_paiement:" + id);
  cache->delete_cache("retards_count:" + id);
  // These keys end in a hash, so they are dropped by pattern. The colon after the id matters: the
  // pattern for practice 1 must not reach the entries of practice 12.
  cache->delete_cache("billing_rows:" + id + ":*");
}

std::optional<std::string> billing_rows_key(std::int64_t cabinet_id, const std::string& statement,
                                            const sql::Params& params) {
  try {
    // The line break separates the statement from its values in the hashed text. For practice 7
    // the key is "billing_rows:7:" followed by sixteen hexadecimal digits.
    return "billing_rows:" + std::to_string(cabinet_id) + ":" +
           billing_rows_hash(statement + "\n" + billing_params_json(params).dump());
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a bound text that is not UTF-8: read, never cached
  }
}

// Fetches the cached text itself, then leaves the checking, the query and the storing to
// cached_billing_rows_read. Without a cache or a usable key it goes straight to the database.
std::vector<sql::Row> cached_billing_rows(sql::Session& s, RedisService* cache, std::int64_t cabinet_id,
                                          const std::string& statement, const sql::Params& params, int ttl) {
  if (!cache) return s.query(statement, params);
  const auto key = billing_rows_key(cabinet_id, statement, params);
  if (!key) return s.query(statement, params);
  return cached_billing_rows_read(s, cache, cabinet_id, statement, params, cache->get_cache_text(*key), ttl);
}

// Needs neither session nor cache, so a caller that already holds the cached text can learn
// whether it will do before it opens a query. Nothing means run the statement.
std::optional<std::vector<sql::Row>> kept_billing_rows(const std::string& statement, const sql::Params& params,
                                                       const std::optional<std::string>& cached_text) {
  if (!cached_text) return std::nullopt;
  // JSON numbers compare by value, so a bound 7 held as signed equals the 7 that the parser
  // returns as unsigned.
  return billing_rows_of(*cached_text, statement, billing_params_json(params));
}

// For callers that have already fetched the text: an absent or unsuitable text leads to the query,
// whose rows are then stored under the key worked out again here.
std::vector<sql::Row> cached_billing_rows_read(sql::Session& s, RedisService* cache, std::int64_t cabinet_id,
                                               const std::string& statement, const sql::Params& params,
                                               const std::optional<std::string>& cached_text, int ttl) {
  const auto key = billing_rows_key(cabinet_id, statement, params);
  if (!cache || !key) return s.query(statement, params);
  if (auto rows = kept_billing_rows(statement, params, cached_text)) return std::move(*rows);
  const nlohmann::json bound = billing_params_json(params);
  auto rows = s.query(statement, params);
  nlohmann::json doc{{"q", statement}, {"p", bound}, {"c", nlohmann::json::array()}, {"r", nlohmann::json::array()}};
  // Column names are taken from the first row, so an empty result is stored with no columns and no
  // rows, which billing_rows_of accepts.
  if (!rows.empty())
    for (const auto& name : rows.front().columns()) doc["c"].push_back(name);
  for (const auto& row : rows) {
    nlohmann::json cells = nlohmann::json::array();
    for (std::size_t i = 0; i < row.size(); ++i) cells.push_back(billing_value_json(row.at(i)));
    doc["r"].push_back(std::move(cells));
  }
  try {
    // The dump throws on text that is not UTF-8, before anything is sent to the cache.
    cache->set_cache_text(*key, doc.dump(), ttl);
  } catch (const nlohmann::json::exception&) {
    // A stored text that is not UTF-8 is served as read, and not kept.
  }
  return rows;
}

std::optional<std::string_view> ComptabiliteService::mapped_acte_name(std::string_view type_bilan) {
  // Exact comparison with the technical name; a type outside the table gives nothing, and the
  // search for an act goes on with its fixed names.
  for (const auto& [type, nom] : MAPPING_ACTE)
    if (type == type_bilan) return nom;
  return std::nullopt;
}

std::optional<ActeType> ComptabiliteService::get_acte_type_for_bilan(sql::Session& s, const models::Bilan& bilan) {
  const auto acts = active_acts(s, bilan.cabinet_id);
  // With no active act no rule can succeed, so the further queries are spared.
  if (acts.empty()) return std::nullopt;
  // The act its type is tied to, as the assessment page shows it.
  if (bilan.assessment_type_id)
    if (const auto r = s.query_one(comptabilite_statements().tied_act,
                                   {{"id", *bilan.assessment_type_id}, {"cabinet_id", bilan.cabinet_id}});
        r && !(*r)["acte_type_id"].is_null()) {
      // The tied act is looked up among the active acts of the practice. When it has been
      // deactivated the loop finds nothing and the choice goes on by name.
      const auto tied = (*r)["acte_type_id"].as_int();
      for (const auto& a : acts)
        if (a.id == tied) return a;
    }
  if (const auto nom = mapped_acte_name(bilan.type_bilan(s)))
    if (const auto* a = named(acts, *nom, "bilan")) return *a;
  // Fixed order of preference for types that have no mapping or whose mapped act the practice
  // lacks.
  for (const char* nom : {"Bilan neurovisuel", "Bilan orthoptique", "Bilan basse vision"})
    if (const auto* a = named(acts, nom, "bilan")) return *a;
  if (const auto* a = first_of(acts, "bilan")) return *a;
  // Last resort: an act filed under another category but with "bilan" in its name.
  return answer(name_contains(acts, "bilan"));
}

std::optional<ActeType> ComptabiliteService::get_acte_type_for_reeducation(sql::Session& s,
                                                                         const models::SeanceReeducation& seance,
                                                                         std::optional<std::int64_t> acte_type_id) {
  const auto acts = active_acts(s, seance.cabinet_id);
  if (acts.empty()) return std::nullopt;
  // An id that is inactive, of another practice or of another category is not refused; it is
  // passed over and the rules below decide.
  if (acte_type_id)
    for (const auto& a : acts)
      if (a.id == *acte_type_id && in_category(a, "reeducation")) return a;
  // Read only when the given act did not settle the choice, which saves a query. The age is that
  // of the session day, not of today: a session on the eve of the 18th birthday counts as 17.
  const auto age = patient_age(s, seance.patient_id, seance.date_seance);
  for (const auto nom : reeducation_candidates(seance.type_reeducation, age))
    if (const auto* a = named(acts, nom, "reeducation")) return *a;
  if (const auto* a = first_of(acts, "reeducation")) return *a;
  return answer(name_contains(acts, "reeducation"));
}

std::optional<Seance> ComptabiliteService::create_seance_from_bilan(sql::Session& s, const models::Bilan& bilan) {
  try {
    const auto acte = get_acte_type_for_bilan(s, bilan);
    // Left before anything is written, so there is nothing to roll back.
    if (!acte) return std::nullopt;
    Seance seance;
    seance.cabinet_id = bilan.cabinet_id;
    seance.patient_id = bilan.patient_id;
    seance.orthoptiste_id = bilan.orthophoniste_id;
    seance.bilan_id = bilan.id;
    bill_act(seance, *acte);
    // A default timestamp stands for an unset date. The creation day then serves, cut to midnight,
    // so a record created at 14:30 is billed at 00:00 that day; without a creation time it is
    // today.
    if (bilan.date_bilan != sql::Timestamp{})
      seance.date_seance = bilan.date_bilan;
    else
      seance.date_seance = std::chrono::floor<std::chrono::days>(bilan.date_creation.value_or(sql::utc_now()));
    seance.statut = Seance::kStatutEnAttente;
    seance.ordonnance = true;
    seance.commentaire_seance = "Séance générée automatiquement depuis le bilan #" + std::to_string(bilan.id);
    // The shares must be on the object before the insertion, which writes them with the rest.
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
  // Shared by both modes. A missing act is an ordinary empty answer when this method commits, but
  // an exception when the caller does, so that the caller cannot commit its own work without the
  // billing.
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
  // Outside the try block on purpose: a rollback here would throw away the writes of the caller,
  // who owns the transaction.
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
    // The act is sought before the billing session, so without one the answer is nothing even if a
    // billing session exists.
    if (!acte) return std::nullopt;
    auto existing = get_seance_from_reeducation(s, seance.id);
    // Passing the id makes the creation accept a rehabilitation act at once. An act found only by
    // its name, in another category, fails that check and is reached again through the same rules.
    if (!existing) return create_seance_from_reeducation(s, seance, acte->id, true);
    // Once sent, paid or given another status, the billing session is the accounting's own record.
    if (!existing->is_unprocessed()) return existing;
    existing->patient_id = seance.patient_id;
    existing->orthoptiste_id = seance.created_by;
    existing->date_seance = utils::day_of(seance.date_seance);
    // Sets the price again even when the act is the same, so a changed tariff reaches an
    // unprocessed session; the shares follow from the new total.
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
  // Also returns the empty answer when there is no session, before the act is searched for.
  if (!seance || !seance->is_unprocessed()) return seance;
  const auto acte = get_acte_type_for_bilan(s, bilan);
  if (!acte) return seance;
  bool changed = false;
  // Acts are compared by id, so a new price on the same act does not by itself change the total.
  if (acte->id != seance->acte_type_id) {
    bill_act(*seance, *acte);
    changed = true;
  }
  // Both sides are cut to the day, so a different time of day is no change, and an unset
  // assessment date leaves the billing date alone.
  if (bilan.date_bilan != sql::Timestamp{} && utils::day_of(bilan.date_bilan) != utils::day_of(seance->date_seance)) {
    seance->date_seance = utils::day_of(bilan.date_bilan);
    changed = true;
  }
  // Without a change nothing is written and the update time stays as it was.
  if (changed) {
    seance->calculate_parts(s);
    store(s, *seance);
    s.commit();
  }
  return seance;
}

std::optional<Seance> ComptabiliteService::ensure_seance_for_bilan(sql::Session& s, const models::Bilan& bilan) {
  // Looking first makes repeated calls return the same billing session instead of adding another.
  if (auto existing = get_seance_from_bilan(s, bilan.id)) return existing;
  return create_seance_from_bilan(s, bilan);
}

std::optional<Seance> ComptabiliteService::get_seance_from_bilan(sql::Session& s, std::int64_t bilan_id) {
  // If several rows bill the same assessment, the statement's order and limit return the one with
  // the lowest id.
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
