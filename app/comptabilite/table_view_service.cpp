#include "app/comptabilite/table_view_service.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app/comptabilite/billing_service.hpp"
#include "app/comptabilite/periods.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/depense.hpp"
#include "app/models/patient.hpp"
#include "app/models/user.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/utils/canonical_json.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/money.hpp"
#include "framework/http/response.hpp"
#include "framework/http/user_error.hpp"
#include "framework/sql/database.hpp"
#include "framework/kv/store.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/statement_hook.hpp"
#include "framework/sql/unseen_columns.hpp"
#include "framework/log/logging.hpp"
#include "framework/text/search_fold.hpp"
#include "app/services/cached_reads.hpp"
#include "app/services/redis_service.hpp"

namespace qn::comptabilite::table_view {

namespace {

using Json = nlohmann::ordered_json;
using http::UserError;
using models::Seance;

constexpr const char* kTypesReglement[] = {"CB", "Espèces", "Chèque", "Virement", "Tiers payant", "CMU", "ALD"};
constexpr const char* kCategories[] = {"bilan", "reeducation", "controle", "autres"};
// As long as the patient list pages are kept (the same family of entries).
constexpr int kPatientChoicesTtl = 300;

template <std::size_t N>
bool one_of(const std::string& v, const char* const (&list)[N]) {
  return std::any_of(std::begin(list), std::end(list), [&](const char* x) { return v == x; });
}

double euros(std::int64_t cents) { return static_cast<double>(cents) / 100.0; }

Json iso_or_null(const std::optional<sql::Timestamp>& t) { return t ? Json(utils::iso_date(*t)) : Json(nullptr); }

// The text of a member, or nothing when it is absent, null or not a text.
std::optional<std::string> text_member(const nlohmann::json& body, const char* name) {
  if (!body.contains(name) || !body[name].is_string()) return std::nullopt;
  return body[name].get<std::string>();
}

// A member given as a JSON number or as a text: its text form, empty when absent or null.
std::string member_text(const nlohmann::json& body, const char* name) {
  if (!body.contains(name)) return {};
  const auto& v = body[name];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  return {};
}

std::optional<std::int64_t> id_member(const nlohmann::json& body, const char* name) {
  const std::string t = member_text(body, name);
  if (t.empty() || t.size() > 18) return std::nullopt;
  std::int64_t out = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    out = out * 10 + (c - '0');
  }
  return out;
}

sql::Timestamp day_member(const nlohmann::json& body, const char* name) {
  const auto d = utils::parse_day(member_text(body, name));
  if (!d) throw UserError(std::string("Date invalide (") + name + ").");
  return *d;
}

void check_statut(const std::string& v) {
  if (!one_of(v, Seance::kStatuts)) throw UserError("Statut invalide");
}
void check_reglement(const std::string& v) {
  if (!one_of(v, kTypesReglement)) throw UserError("Type de règlement invalide");
}

// The practice's billing session that the user may change.
Seance writable_seance(sql::Session& s, const models::User& user, std::int64_t id) {
  auto found = Seance::find(s, id);
  if (!found || found->cabinet_id != user.cabinet_id) throw http::NotFound("Séance non trouvée");
  if (user.is_orthoptiste() && found->orthoptiste_id != user.id) throw http::Forbidden("Permission refusée");
  return *found;
}

std::optional<models::ActeType> practice_act(sql::Session& s, std::int64_t id, std::int64_t cabinet_id) {
  auto a = models::ActeType::find(s, id);
  if (!a || a->cabinet_id != cabinet_id) return std::nullopt;
  return a;
}

void save(sql::Session& s, const Seance& se) { s.update("seances", se.id, Seance::fields().update_params(se)); }

Json written_item(sql::Session& s, const Seance& se) {
  const auto p = models::Patient::find(s, se.patient_id);
  const auto a = models::ActeType::find(s, se.acte_type_id);
  Json item{{"id", se.id}, {"type", "recette"}, {"date_seance", utils::iso_date(se.date_seance)},
            {"patient_id", se.patient_id}};
  item["patient_nom"] = p ? p->nom : "";
  item["patient_prenom"] = p ? p->prenom : "";
  item["patient_full_name"] = p ? p->get_full_name() : "";
  item["acte_id"] = se.acte_type_id;
  item["acte_nom"] = a ? a->nom : "Inconnu";
  item["montant_total"] = euros(se.montant_total);
  item["part_ameli"] = euros(se.part_ameli);
  item["part_mutuelle"] = euros(se.part_mutuelle);
  item["statut"] = se.statut;
  item["date_paiement"] = iso_or_null(se.date_paiement);
  item["type_reglement"] = se.type_reglement ? Json(*se.type_reglement) : Json(nullptr);
  return item;
}

std::string lower(std::string_view t) { return text::fold_for_search(t); }

// The session columns the list shows or searches; the others are selected as NULL, which leaves their
// members empty: a year holds 15,000 rows, and every column read is a value made and freed per row.
const std::string& listed_seance_columns() {
  static const std::string list = [] {
    std::string out = Seance::fields().select_list("se");
    for (const char* unused : {"cabinet_id", "bilan_id", "seance_reeducation_id", "disable_ameli", "disable_mutuelle",
                               "created_at", "updated_at", "commentaire_search"}) {
      const std::string quoted = "\"" + std::string(unused) + "\"";
      const auto at = out.find("se." + quoted);
      if (at != std::string::npos) out.replace(at, 3 + quoted.size(), "NULL AS " + quoted);
    }
    return out;
  }();
  return list;
}

// The choices' texts this process read or built, each under the stamp stored beside the text in the cache:
// while the stamp is the same, an answer reads those few bytes rather than the whole list (a large practice's
// list is several hundred kilobytes). Every change of a patient drops the text and its stamp together.
struct KeptPatientChoices {
  std::string stamp;
  std::shared_ptr<const std::string> text;
};
std::mutex kept_choices_mutex;
std::unordered_map<std::string, KeptPatientChoices> kept_choices;
std::size_t kept_choices_bytes = 0;
constexpr std::size_t kKeptChoicesMaxBytes = 32u << 20;
constexpr std::size_t kKeptChoicesMaxEntries = 256;

std::shared_ptr<const std::string> kept_choices_for(const std::string& key, const std::string& stamp) {
  std::lock_guard lock(kept_choices_mutex);
  const auto it = kept_choices.find(key);
  return it != kept_choices.end() && it->second.stamp == stamp ? it->second.text : nullptr;
}

void keep_choices(const std::string& key, std::string stamp, std::shared_ptr<const std::string> text) {
  std::lock_guard lock(kept_choices_mutex);
  if (const auto it = kept_choices.find(key); it != kept_choices.end()) {
    kept_choices_bytes -= it->second.text->size();
    kept_choices.erase(it);
  }
  if (text->size() > kKeptChoicesMaxBytes / 4) return;
  // Past its bounds the whole set is dropped: each entry is read again from the cache at its next use.
  if (kept_choices.size() >= kKeptChoicesMaxEntries || kept_choices_bytes + text->size() > kKeptChoicesMaxBytes) {
    kept_choices.clear();
    kept_choices_bytes = 0;
  }
  kept_choices_bytes += text->size();
  kept_choices.emplace(key, KeptPatientChoices{std::move(stamp), std::move(text)});
}

// A stamp no other text was stored under: this process's random prefix and a counter.
std::string new_choices_stamp() {
  static const std::string prefix = [] {
    std::random_device rd;
    const std::uint64_t v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    return std::to_string(v) + "-";
  }();
  static std::atomic<std::uint64_t> counter{0};
  return prefix + std::to_string(++counter);
}

// The practice's active patients the viewer may open, as the list's choices ([{"id", "nom"}] by name),
// kept as text in the cache of patient lists, which every change of a patient drops; the key names the
// practitioners whose patients the viewer sees, so viewers with the same sharing share one entry.
std::shared_ptr<const std::string> patient_choices(sql::Session& s, services::RedisService* cache,
                                                   const services::data_sharing::Viewer& viewer) {
  auto seen = services::data_sharing::apply_practitioner_filter(s, cache, viewer, "Patient", "patients", "p", "seen_owner");
  std::string scope;
  if (seen.params.empty()) {
    scope = seen.condition == "1 = 1" ? "tous" : "aucun";
  } else {
    std::vector<std::int64_t> owners;
    for (const auto& [name, value] : seen.params) owners.push_back(value.as_int());
    std::sort(owners.begin(), owners.end());
    scope = "praticiens";
    for (const auto id : owners) scope += "-" + std::to_string(id);
  }
  const std::string key = "patients_list:" + std::to_string(viewer.cabinet_id) + ":choix:" + scope;
  const std::string stamp_key = key + ":marque";
  if (cache) {
    try {
      if (auto stamp = cache->get_cache_text(stamp_key)) {
        if (auto kept = kept_choices_for(key, *stamp)) return kept;
        // Read after its stamp: the text is as new as the stamp or newer, and a newer one is read again
        // at the next answer, when the stamp differs.
        if (auto text = cache->get_cache_text(key)) {
          auto shared = std::make_shared<const std::string>(std::move(*text));
          keep_choices(key, std::move(*stamp), shared);
          return shared;
        }
      }
    } catch (const std::exception& e) {
      QN_LOG_WARNING("Choix des patients non lus du cache: {}", e.what());
    }
  }
  seen.params.emplace_back("c", viewer.cabinet_id);
  seen.params.emplace_back("yes", true);
  std::string out = "[";
  for (const auto& r : s.query("SELECT p.id, p.prenom, p.nom FROM patients p WHERE p.cabinet_id = :c AND "
                               "p.is_active = :yes AND (" + seen.condition + ") ORDER BY p.nom, p.prenom, p.id",
                               seen.params)) {
    out += out.size() == 1 ? "{\"id\":" : ",{\"id\":";
    out += std::to_string(r["id"].as<std::int64_t>());
    out += ",\"nom\":";
    utils::append_json_text(out, r["prenom"].as_string() + " " + r["nom"].as_string());
    out += '}';
  }
  out += ']';
  auto shared = std::make_shared<const std::string>(std::move(out));
  if (cache) {
    try {
      // The text first, then its stamp: a reader never finds a stamp whose text is older.
      std::string stamp = new_choices_stamp();
      if (cache->set_cache_text(key, *shared, kPatientChoicesTtl) &&
          cache->set_cache_text(stamp_key, stamp, kPatientChoicesTtl))
        keep_choices(key, std::move(stamp), shared);
    } catch (const std::exception& e) {
      QN_LOG_WARNING("Choix des patients non mis en cache: {}", e.what());
    }
  }
  return shared;
}

// --- answers kept in the process ---
//
// A list's answer is the same for a practice, a viewer's sharing and a query until a write of a table it
// reads: each process keeps the answers it built, without the patient choices (kept on their own above),
// tagged with the version held in the main store when their reading began. Every statement that may write
// one of those tables moves the version (at its transaction's first such statement and again at its
// commit, from any process), so an answer read before a write is never served after it.

constexpr const char* kListVersionKey = "table_view_version";
constexpr std::string_view kListedTables[] = {"seances", "patients", "acte_types", "users"};
// Bounds of what a process keeps: past them the least recently used answers go first; a larger answer
// (a busy practice's year) is not kept.
constexpr std::size_t kKeptAnswersMaxBytes = 32u << 20;
constexpr std::size_t kKeptAnswerMaxBytes = 4u << 20;
constexpr std::size_t kKeptAnswersMaxEntries = 512;

// The answer without the patient choices, which go at `split` (just after "all_patients":).
struct ListText {
  std::string text;
  std::size_t split = 0;
};
struct KeptAnswer {
  const services::RedisService* store;
  std::string version;
  std::shared_ptr<const ListText> text;
  std::list<std::string>::iterator use;  // its place in the order of use
};
std::mutex kept_answers_mutex;
std::unordered_map<std::string, KeptAnswer> kept_answers;
std::list<std::string> kept_answers_use;  // most recently used first
std::size_t kept_answers_bytes = 0;

services::WatchedStores list_watched;

std::size_t text_bytes(const ListText& t) { return t.text.size(); }

void forget_answer_locked(std::unordered_map<std::string, KeptAnswer>::iterator it) {
  kept_answers_bytes -= text_bytes(*it->second.text);
  kept_answers_use.erase(it->second.use);
  kept_answers.erase(it);
}

std::shared_ptr<const ListText> kept_answer_for(const std::string& key, const services::RedisService* store,
                                                const std::string& version) {
  std::lock_guard lock(kept_answers_mutex);
  const auto it = kept_answers.find(key);
  if (it == kept_answers.end()) return nullptr;
  if (it->second.store != store || it->second.version != version) {
    forget_answer_locked(it);
    return nullptr;
  }
  kept_answers_use.splice(kept_answers_use.begin(), kept_answers_use, it->second.use);
  return it->second.text;
}

void keep_answer(const std::string& key, const services::RedisService* store, std::string version,
                 std::shared_ptr<const ListText> text) {
  const std::size_t bytes = text_bytes(*text) + key.size();
  if (bytes > kKeptAnswerMaxBytes) return;
  std::lock_guard lock(kept_answers_mutex);
  if (const auto it = kept_answers.find(key); it != kept_answers.end()) forget_answer_locked(it);
  while (!kept_answers.empty() && (kept_answers.size() >= kKeptAnswersMaxEntries ||
                                   kept_answers_bytes + bytes > kKeptAnswersMaxBytes))
    forget_answer_locked(kept_answers.find(kept_answers_use.back()));
  kept_answers_use.push_front(key);
  kept_answers_bytes += text_bytes(*text);
  kept_answers.emplace(key, KeptAnswer{store, std::move(version), std::move(text), kept_answers_use.begin()});
}

// A new version in every watched store, the written practice's when the write has one, else the
// installation's; this process's answers of that practice (or all of them) go at once.
void move_list_versions() {
  const auto practice = services::written_practice();
  {
    std::lock_guard lock(kept_answers_mutex);
    if (practice) {
      // Answer keys begin with the practice and a separator (answer_key).
      const std::string prefix = std::to_string(*practice) + '\x1f';
      std::vector<std::string> gone;
      for (const auto& entry : kept_answers)
        if (entry.first.starts_with(prefix)) gone.push_back(entry.first);
      for (const auto& key : gone) forget_answer_locked(kept_answers.find(key));
    } else {
      kept_answers.clear();
      kept_answers_use.clear();
      kept_answers_bytes = 0;
    }
  }
  list_watched.set_new_version(practice ? services::practice_version_key(kListVersionKey, *practice)
                                        : std::string(kListVersionKey));
}

// A user's sign-in time (and the time of a change) shows in no list.
constexpr std::string_view kUnseenUserColumns[] = {"last_login", "updated_at"};
const sql::WriteWatch list_writes{kListedTables, move_list_versions};
[[maybe_unused]] const bool list_ignores_sign_ins = (sql::ignore_updates_of(list_writes, "users", kUnseenUserColumns), true);

// The installation's and the practice's versions in the store (made when missing: a store emptied since),
// or nothing when they cannot be read.
std::optional<std::string> list_version(services::RedisService& redis, std::int64_t cabinet_id) {
  if (list_writes.written_uncommitted()) return std::nullopt;
  try {
    return services::read_or_make_versions(redis.redis_client(), kListVersionKey, cabinet_id);
  } catch (const std::exception& e) {
    QN_LOG_DEBUG("{} illisible: {}", kListVersionKey, e.what());
    return std::nullopt;
  }
}

// Everything an answer depends on besides the tables watched: the practice, the sessions' sharing
// condition with its values, the period, the folded search, the sort and the practitioners listed.
std::string answer_key(std::int64_t cabinet_id, const services::data_sharing::SharingFilter& owners,
                       sql::Timestamp debut, sql::Timestamp fin, const std::string& needle, const ListQuery& q,
                       const std::vector<std::int64_t>& practitioners) {
  std::string key = std::to_string(cabinet_id);
  const auto field = [&](std::string_view v) {
    key += '\x1f';
    key += std::to_string(v.size());
    key += ':';
    key += v;
  };
  field(owners.condition);
  for (const auto& [name, value] : owners.params) {
    field(name);
    field(value.is_null() ? std::string("\x1e") : value.as_string());
  }
  field(utils::iso_date(debut));
  field(utils::iso_date(fin));
  field(needle);
  field(q.sort_by);
  field(q.sort_order);
  std::string ids;
  for (const auto id : practitioners) ids += std::to_string(id) + ",";
  field(ids);
  return key;
}

}  // namespace

bool writes_listed_tables(std::string_view sql) { return list_writes.may_write(sql); }

void watch(const std::shared_ptr<services::RedisService>& redis) {
  if (!redis) return;
  list_watched.add(redis);
}

std::pair<sql::Timestamp, sql::Timestamp> period_days(const ListQuery& q, sql::Timestamp today) {
  using namespace std::chrono;
  const year_month_day ymd{floor<days>(today)};
  const auto month = [&] {
    return std::pair{sql::Timestamp{sys_days{ymd.year() / ymd.month() / 1}},
                     sql::Timestamp{sys_days{ymd.year() / ymd.month() / last}}};
  };
  if (q.period == "quarter") {
    const auto t = get_trimestre_dates(today);
    return {t.debut, t.fin};
  }
  if (q.period == "year")
    return {sql::Timestamp{sys_days{ymd.year() / January / 1}}, sql::Timestamp{sys_days{ymd.year() / December / 31}}};
  if (q.period == "all")
    return {sql::Timestamp{sys_days{year{2000} / January / 1}}, sql::Timestamp{sys_days{year{2100} / December / 31}}};
  if (q.period == "custom") {
    const auto a = utils::parse_day(q.start_date), b = utils::parse_day(q.end_date);
    if (a && b) return {*a, *b};
  }
  return month();
}

namespace {

// An answer as text, or for a list too large to keep (with `may_stream`), as the producer of its text.
struct ListAnswer {
  std::string text;
  http::StreamBody stream;
};

// Pieces of a streamed answer: large enough for few writes, small enough to stay in the processor's cache.
constexpr std::size_t kStreamChunkBytes = 64u << 10;
// Rows read by one statement while an answer is written: about 700 KB of answer text.
constexpr std::size_t kListBatchRows = 1000;

ListAnswer run_list(sql::Session& s, services::RedisService* cache, const services::data_sharing::Viewer& viewer,
                    const ListQuery& q, sql::Timestamp today, bool may_stream) {
  const auto [debut, fin] = period_days(q, today);
  const auto owners = services::data_sharing::owner_filter(s, cache, viewer, "se.orthoptiste_id", "comptabilite");
  const std::string condition = " se.cabinet_id = :cabinet_id AND se.date_seance >= :debut"
                                " AND se.date_seance <= :fin AND (" + owners.condition + ")";
  const std::string where = " FROM seances se WHERE" + condition;
  sql::Params params = owners.params;
  params.emplace_back("cabinet_id", viewer.cabinet_id);
  params.emplace_back("debut", utils::iso_date(debut));
  params.emplace_back("fin", utils::iso_date(fin));

  std::string search = q.search;
  while (!search.empty() && std::isspace(static_cast<unsigned char>(search.back()))) search.pop_back();
  search.erase(0, search.find_first_not_of(" \t\r\n"));
  const std::string needle = lower(search);

  const auto practitioner_ids = services::data_sharing::get_accessible_user_ids(s, cache, viewer, "comptabilite");
  const auto choices = patient_choices(s, cache, viewer);
  const auto answer = [&](const ListText& t) {
    std::string out;
    out.reserve(t.text.size() + choices->size());
    out.append(t.text, 0, t.split);
    out += *choices;
    out.append(t.text, t.split);
    return out;
  };
  const std::optional<std::string> version = cache ? list_version(*cache, viewer.cabinet_id) : std::nullopt;
  std::string kept_key;
  if (version) {
    kept_key = answer_key(viewer.cabinet_id, owners, debut, fin, needle, q, practitioner_ids);
    if (auto kept = kept_answer_for(kept_key, cache, *version)) return {answer(*kept), {}};
  }

  // Each practitioner's three texts, written once as JSON for all their rows.
  struct Practitioner {
    std::string nom, prenom, full_name;
  };
  std::unordered_map<std::int64_t, Practitioner> users;
  for (const auto& r : s.query("SELECT id, first_name, last_name FROM users WHERE id IN (SELECT se.orthoptiste_id" +
                                   where + ")",
                               params)) {
    const std::string first = r["first_name"].is_null() ? "" : r["first_name"].as_string();
    const std::string last = r["last_name"].is_null() ? "" : r["last_name"].as_string();
    Practitioner u;
    utils::append_json_text(u.nom, last);
    utils::append_json_text(u.prenom, first);
    utils::append_json_text(u.full_name, first + " " + last);
    users.emplace(r["id"].as<std::int64_t>(), std::move(u));
  }

  // The rows' patients (the three fields shown) and acts, read once: a practice's patients, not its sessions.
  struct ListedPatient {
    std::string nom, prenom;
    sql::Timestamp date_naissance{};  // the record's own default when the column is empty
  };
  std::unordered_map<std::int64_t, ListedPatient> patients;
  for (const auto& r : s.query("SELECT id, nom, prenom, date_naissance FROM patients WHERE id IN (SELECT se.patient_id" +
                                   where + ")",
                               params)) {
    ListedPatient p;
    p.nom = r.at(1).is_null() ? "" : r.at(1).as_string();
    p.prenom = r.at(2).is_null() ? "" : r.at(2).as_string();
    if (!r.at(3).is_null()) p.date_naissance = r.at(3).as_timestamp();
    patients.emplace(r.at(0).as<std::int64_t>(), std::move(p));
  }
  std::unordered_map<std::int64_t, models::ActeType> acts;
  for (const auto& r : s.query("SELECT " + models::ActeType::fields().select_list() +
                                   " FROM acte_types WHERE id IN (SELECT se.acte_type_id" + where + ")",
                               params)) {
    auto a = models::ActeType::fields().from_row(r);
    acts.emplace(a.id, std::move(a));
  }

  // The order of the rows, as their identifiers alone: the database sorts on the sessions' own columns, and
  // the folded patient or act names are sorted here. Ties keep the order of date, then identifier; a missing
  // payment date comes first when ascending. The rows themselves are read afterwards, a batch at a time.
  const std::string& key = q.sort_by;
  const bool desc = q.sort_order == "desc";
  const bool by_name = key == "patient_full_name", by_act = key == "acte_nom";
  auto order = std::make_shared<std::vector<std::int64_t>>();
  if (by_name || by_act) {
    struct Keyed {
      std::string text;
      std::int64_t id;
    };
    std::vector<Keyed> keyed;
    const std::string read =
        by_name ? "SELECT se.id, p.prenom, p.nom FROM seances se JOIN patients p ON p.id = se.patient_id WHERE"
                : "SELECT se.id, a.nom FROM seances se JOIN acte_types a ON a.id = se.acte_type_id WHERE";
    for (const auto& r : s.query(read + condition + " ORDER BY se.date_seance, se.id", params)) {
      const auto text = [&](std::size_t i) { return r.at(i).is_null() ? std::string() : r.at(i).as_string(); };
      keyed.push_back({lower(by_name ? text(1) + " " + text(2) : text(1)), r.at(0).as<std::int64_t>()});
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [desc](const Keyed& x, const Keyed& y) { return desc ? y.text < x.text : x.text < y.text; });
    order->reserve(keyed.size());
    for (const auto& k : keyed) order->push_back(k.id);
  } else {
    const std::string direction = desc ? " DESC" : "";
    std::string by;
    if (key == "date_seance")
      by = "se.date_seance" + direction + ", se.id";
    else if (key == "date_paiement")
      by = std::string(desc ? "CASE WHEN se.date_paiement IS NULL THEN 1 ELSE 0 END"
                            : "CASE WHEN se.date_paiement IS NULL THEN 0 ELSE 1 END") +
           ", se.date_paiement" + direction + ", se.date_seance, se.id";
    else if (key == "montant_total" || key == "part_ameli" || key == "part_mutuelle")
      by = "se." + key + direction + ", se.date_seance, se.id";
    else
      by = "se.date_seance DESC, se.id";
    const auto found = s.query("SELECT se.id" + where + " ORDER BY " + by, params);
    order->reserve(found.size());
    for (const auto& r : found) order->push_back(r.at(0).as<std::int64_t>());
  }

  // The two small lists the answer ends with are read first: a streamed answer reads only its rows as it is sent.
  std::string all_actes;
  for (const auto& r : s.query("SELECT " + models::ActeType::fields().select_list() +
                                   " FROM acte_types WHERE cabinet_id = :c AND is_active = :yes ORDER BY nom, id",
                               {{"c", viewer.cabinet_id}, {"yes", true}})) {
    const auto a = models::ActeType::fields().from_row(r);
    all_actes += all_actes.empty() ? "{\"id\":" : ",{\"id\":";
    all_actes += std::to_string(a.id);
    all_actes += ",\"nom\":";
    utils::append_json_text(all_actes, a.nom);
    all_actes += ",\"tarif\":";
    utils::append_json_euros(all_actes, a.tarif_ngap_ccam);
    all_actes += '}';
  }
  std::string practitioners;
  if (const auto& ids = practitioner_ids; !ids.empty()) {
    std::string in;
    sql::Params p;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      in += (i ? ", :u" : ":u") + std::to_string(i);
      p.emplace_back("u" + std::to_string(i), ids[i]);
    }
    for (const auto& r : s.query("SELECT id, first_name, last_name FROM users WHERE id IN (" + in + ")", p)) {
      practitioners += practitioners.empty() ? "{\"id\":" : ",{\"id\":";
      practitioners += std::to_string(r["id"].as<std::int64_t>());
      practitioners += ",\"nom\":";
      utils::append_json_text(practitioners, r["first_name"].as_string() + " " + r["last_name"].as_string());
      practitioners += '}';
    }
  }

  // The answer is written straight as text: a year holds 15,000 rows, and a JSON tree of them costs several
  // times the text in allocations and copies. Its rows are read kListBatchRows at a time in the order found
  // above (by primary key) and written before the next is read: only one batch is held.
  // `flush` (for a streamed answer) is handed each piece past kStreamChunkBytes and answers false once the
  // client has gone, which ends the reading; `split` (for a kept answer) receives the place of the patient
  // choices, which are then left out.
  const std::string batch_read = "SELECT " + listed_seance_columns() + " FROM seances se WHERE se.cabinet_id = :c"
                                 " AND se.id IN (";
  const sql::Timestamp first_day = debut, last_day = fin;
  const std::int64_t cabinet_id = viewer.cabinet_id;
  const auto write = [order, choices, users = std::make_shared<const decltype(users)>(std::move(users)),
                      patients = std::make_shared<const decltype(patients)>(std::move(patients)),
                      acts = std::make_shared<const decltype(acts)>(std::move(acts)),
                      all_actes = std::move(all_actes), practitioners = std::move(practitioners), batch_read, needle,
                      cabinet_id, first_day, last_day](sql::Session& s, std::string& out, std::size_t* split,
                                                       const std::function<bool(std::string&)>& flush) {
    out += "{\"items\":[";
    std::set<std::string> act_names;
    const Practitioner unknown{"\"Inconnu\"", "\"\"", "\"Inconnu\""};
    std::int64_t total = 0, ameli = 0, mutuelle = 0, count = 0;
    std::unordered_map<std::int64_t, std::size_t> place;
    std::vector<const sql::Row*> in_order;
    for (std::size_t from = 0; from < order->size(); from += kListBatchRows) {
      const std::size_t to = std::min(order->size(), from + kListBatchRows);
      // Identifiers read from the database just above, written as numbers.
      std::string read = batch_read;
      place.clear();
      for (std::size_t i = from; i < to; ++i) {
        if (i != from) read += ',';
        read += std::to_string((*order)[i]);
        place.emplace((*order)[i], i - from);
      }
      read += ')';
      const auto found = s.query(read, {{"c", cabinet_id}});
      in_order.assign(to - from, nullptr);
      for (const auto& r : found)
        if (const auto at = place.find(r.at(0).as<std::int64_t>()); at != place.end()) in_order[at->second] = &r;
      for (const sql::Row* r : in_order) {
        if (!r) continue;  // gone since
        const Seance se = Seance::fields().from_row(*r);
        const auto p = patients->find(se.patient_id);
        const auto a = acts->find(se.acte_type_id);
        if (p == patients->end() || a == acts->end()) continue;
        const std::string& patient_nom = p->second.nom;
        const std::string& patient_prenom = p->second.prenom;
        const std::string& act_nom = a->second.nom;
        const std::string full_name = patient_prenom + " " + patient_nom;
        if (!needle.empty() &&
            lower(full_name + " " + act_nom + " " + se.statut + " " + se.type_reglement.value_or("")).find(needle) ==
                std::string::npos)
          continue;
        total += se.montant_total;
        ameli += se.part_ameli;
        mutuelle += se.part_mutuelle;
        const auto u = users->find(se.orthoptiste_id);
        const Practitioner& who = u == users->end() ? unknown : u->second;
        out += count++ == 0 ? "{\"id\":" : ",{\"id\":";
        out += std::to_string(se.id);
        out += ",\"patient_id\":";
        out += std::to_string(se.patient_id);
        out += ",\"acte_id\":";
        out += std::to_string(se.acte_type_id);
        out += ",\"acte_nom\":";
        utils::append_json_text(out, act_nom);
        out += ",\"acte_categorie\":";
        utils::append_json_text(out, se.acte_categorie ? *se.acte_categorie : a->second.categorie);
        out += ",\"patient_nom\":";
        utils::append_json_text(out, patient_nom);
        out += ",\"patient_prenom\":";
        utils::append_json_text(out, patient_prenom);
        out += ",\"patient_full_name\":";
        utils::append_json_text(out, full_name);
        out += ",\"patient_date_naissance\":";
        utils::append_json_day(out, p->second.date_naissance);
        out += ",\"date_seance\":";
        utils::append_json_day(out, se.date_seance);
        out += se.is_paye() ? ",\"is_regle\":true" : ",\"is_regle\":false";
        out += ",\"statut\":";
        utils::append_json_text(out, se.statut);
        out += ",\"date_paiement\":";
        if (se.date_paiement) utils::append_json_day(out, *se.date_paiement);
        else out += "null";
        out += ",\"type_reglement\":";
        if (se.type_reglement) utils::append_json_text(out, *se.type_reglement);
        else out += "null";
        out += se.ordonnance.value_or(false) ? ",\"ordonnance\":true" : ",\"ordonnance\":false";
        out += se.piece_jointe.has_value() && !se.piece_jointe->empty() ? ",\"piece_jointe\":true" : ",\"piece_jointe\":false";
        out += ",\"montant_total\":";
        utils::append_json_euros(out, se.montant_total);
        out += ",\"part_ameli\":";
        utils::append_json_euros(out, se.part_ameli);
        out += ",\"part_mutuelle\":";
        utils::append_json_euros(out, se.part_mutuelle);
        out += ",\"commentaire\":";
        if (se.commentaire_seance) utils::append_json_text(out, *se.commentaire_seance);
        else out += "null";
        out += ",\"date_envoi_fse\":";
        if (se.date_envoi_fse) utils::append_json_day(out, *se.date_envoi_fse);
        else out += "null";
        out += ",\"practitioner_id\":";
        out += std::to_string(se.orthoptiste_id);
        out += ",\"practitioner_nom\":";
        out += who.nom;
        out += ",\"practitioner_prenom\":";
        out += who.prenom;
        out += ",\"practitioner_full_name\":";
        out += who.full_name;
        out += '}';
        act_names.insert(act_nom);
        if (flush && out.size() >= kStreamChunkBytes && !flush(out)) return;
      }
    }
    out += "],\"totals\":{\"montant_total\":";
    utils::append_json_euros(out, total);
    out += ",\"part_ameli\":";
    utils::append_json_euros(out, ameli);
    out += ",\"part_mutuelle\":";
    utils::append_json_euros(out, mutuelle);
    out += ",\"count\":" + std::to_string(count) + "}";
    out += ",\"options\":{\"type_reglements\":[";
    for (std::size_t i = 0; i < std::size(kTypesReglement); ++i) {
      if (i) out += ',';
      utils::append_json_text(out, kTypesReglement[i]);
    }
    out += "],\"statuts\":[";
    for (std::size_t i = 0; i < std::size(Seance::kStatuts); ++i) {
      if (i) out += ',';
      utils::append_json_text(out, Seance::kStatuts[i]);
    }
    out += "],\"actes\":[";
    bool first_act = true;
    for (const auto& name : act_names) {
      if (!first_act) out += ',';
      first_act = false;
      utils::append_json_text(out, name);
    }
    out += "],\"all_actes\":[";
    out += all_actes;
    out += "],\"all_patients\":";
    if (split) *split = out.size();
    else out += *choices;
    out += ",\"practitioners\":[";
    out += practitioners;
    out += "]},\"period\":{\"debut\":";
    utils::append_json_day(out, first_day);
    out += ",\"fin\":";
    utils::append_json_day(out, last_day);
    out += "}}";
    if (flush) flush(out);
  };

  const std::size_t estimate = 4096 + order->size() * 700;
  if (version && estimate <= kKeptAnswerMaxBytes) {
    auto text = std::make_shared<ListText>();
    text->text.reserve(estimate);
    write(s, text->text, &text->split, nullptr);
    if (text_bytes(*text) + kept_key.size() <= kKeptAnswerMaxBytes) keep_answer(kept_key, cache, *version, text);
    return {answer(*text), {}};
  }
  if (may_stream && estimate > kKeptAnswerMaxBytes) {
    // The producer reads the rows as it sends them, on the caller's connection, which it takes over and gives
    // back to the pool once the last piece is written or the client has gone. Whatever the request left
    // uncommitted would be rolled back at its end: it is now, so that no lock is held while the answer is sent.
    s.rollback();
    return {{}, [write, session = std::make_shared<sql::Session>(std::move(s))](http::ChunkSink& sink) mutable {
              std::string piece;
              piece.reserve(kStreamChunkBytes + 4096);
              write(*session, piece, nullptr, [&sink](std::string& out) {
                const bool sent = sink.write(out);
                out.clear();
                return sent;
              });
              session.reset();
            }};
  }
  std::string out;
  out.reserve(estimate + choices->size());
  write(s, out, nullptr, nullptr);
  return {std::move(out), {}};
}
}  // namespace

std::string list(sql::Session& s, services::RedisService* cache, const services::data_sharing::Viewer& viewer,
                 const ListQuery& q, sql::Timestamp today) {
  return run_list(s, cache, viewer, q, today, false).text;
}

http::Response list_response(sql::Session& s, services::RedisService* cache,
                             const services::data_sharing::Viewer& viewer, const ListQuery& q, sql::Timestamp today) {
  auto answer = run_list(s, cache, viewer, q, today, true);
  if (answer.stream) return http::Response::streamed(std::move(answer.stream), "application/json");
  return http::Response(200, std::move(answer.text), "application/json");
}

void update_cell(sql::Session& s, services::RedisService* cache, const models::User& user, const nlohmann::json& body,
                 sql::Timestamp today) {
  const std::string type = member_text(body, "type"), field = member_text(body, "field");
  const auto id = id_member(body, "id");
  if (member_text(body, "id").empty() || type.empty() || field.empty()) throw UserError("Données manquantes");
  const std::string value = body.contains("value") && body["value"].is_string() ? body["value"].get<std::string>() : "";
  if (type == "recette") {
    if (!id) throw http::NotFound("Séance non trouvée");
    Seance se = writable_seance(s, user, *id);
    if (field == "status") {
      check_statut(value);
      se.statut = value;
      if (value == Seance::kStatutPaye && !se.date_paiement) se.date_paiement = today;
    } else if (field == "payment_mode") {
      check_reglement(value);
      se.type_reglement = value;
    } else if (field == "category") {
      if (!one_of(value, kCategories)) throw UserError("Catégorie invalide");
      se.acte_categorie = value;
    } else {
      throw UserError("Champ non modifiable");
    }
    save(s, se);
  } else if (type == "depense") {
    auto d = id ? models::Depense::find(s, *id, user.cabinet_id) : std::nullopt;
    if (!d) throw http::NotFound("Dépense non trouvée");
    if (field == "payment_mode") {
      std::size_t chars = 0;
      for (unsigned char c : value) chars += (c & 0xC0) != 0x80;
      if (chars > 20) throw UserError("Mode de paiement trop long (20 caractères au plus)");
      d->mode_paiement = value;
    } else if (field == "category") {
      const auto r = s.query_one("SELECT id FROM categories_depenses WHERE cabinet_id = :c AND nom = :n AND is_active = :yes",
                                 {{"c", user.cabinet_id}, {"n", value}, {"yes", true}});
      if (!r) throw UserError("Catégorie dépense non trouvée");
      d->categorie_id = (*r)["id"].as<std::int64_t>();
    } else if (field == "status") {
      if (value == "Payé") {
        if (!d->date_paiement) d->date_paiement = today;
      } else if (value == "En attente") {
        d->date_paiement.reset();
      } else {
        throw UserError("Statut invalide pour une dépense");
      }
    } else {
      throw UserError("Champ non modifiable pour une dépense");
    }
    s.update("depenses", d->id, models::Depense::fields().update_params(*d));
  } else {
    throw UserError("Type inconnu");
  }
  s.commit();
  drop_billing_caches(cache, user.cabinet_id);
}

Json create(sql::Session& s, services::RedisService* cache, const models::User& user, const nlohmann::json& body,
            sql::Timestamp today, sql::Timestamp now) {
  if (member_text(body, "patient_id").empty() || member_text(body, "acte_type_id").empty() ||
      member_text(body, "date_seance").empty())
    throw UserError("Champs obligatoires manquants");
  const auto patient_id = id_member(body, "patient_id"), act_id = id_member(body, "acte_type_id");
  const auto patient = patient_id ? models::Patient::find_in_cabinet(s, *patient_id, user.cabinet_id) : std::nullopt;
  const auto act = act_id ? practice_act(s, *act_id, user.cabinet_id) : std::nullopt;
  if (!patient || !act) throw http::NotFound("Patient ou Acte invalide");
  Seance se;
  se.cabinet_id = user.cabinet_id;
  se.patient_id = patient->id;
  se.acte_type_id = act->id;
  se.acte_categorie = act->categorie;
  se.orthoptiste_id = user.id;
  se.date_seance = day_member(body, "date_seance");
  se.montant_total = act->tarif_ngap_ccam;
  if (const auto st = text_member(body, "statut"); st && !st->empty()) {
    check_statut(*st);
    se.statut = *st;
  }
  if (const auto t = text_member(body, "type_reglement"); t && !t->empty()) {
    check_reglement(*t);
    se.type_reglement = *t;
  }
  if (!member_text(body, "date_paiement").empty()) se.date_paiement = day_member(body, "date_paiement");
  if (se.is_paye() && !se.date_paiement) se.date_paiement = today;
  se.created_at = se.updated_at = now;
  se.calculate_parts(s, false);
  se = Seance::create(s, se);
  s.commit();
  drop_billing_caches(cache, user.cabinet_id);
  return {{"success", true}, {"item", written_item(s, se)}};
}

Json update_full(sql::Session& s, services::RedisService* cache, const models::User& user, const nlohmann::json& body,
                 sql::Timestamp today, sql::Timestamp now) {
  if (member_text(body, "id").empty()) throw UserError("ID manquant");
  const auto id = id_member(body, "id");
  if (!id) throw http::NotFound("Séance non trouvée");
  Seance se = writable_seance(s, user, *id);
  std::optional<models::Patient> patient;
  std::optional<models::ActeType> act;
  if (body.contains("patient_id")) {
    const auto pid = id_member(body, "patient_id");
    patient = pid ? models::Patient::find_in_cabinet(s, *pid, user.cabinet_id) : std::nullopt;
    if (!patient) throw http::NotFound("Patient ou Acte invalide");
  }
  if (body.contains("acte_type_id")) {
    const auto aid = id_member(body, "acte_type_id");
    act = aid ? practice_act(s, *aid, user.cabinet_id) : std::nullopt;
    if (!act) throw http::NotFound("Patient ou Acte invalide");
  }
  // Nothing is saved before every member has been read: a refusal leaves the session as it was.
  if (patient) se.patient_id = patient->id;
  if (act) {
    se.acte_type_id = act->id;
    se.acte_categorie = act->categorie;
  }
  if (!member_text(body, "date_seance").empty()) se.date_seance = day_member(body, "date_seance");
  const bool new_total = body.contains("montant_total");
  if (new_total) {
    const auto& v = body["montant_total"];
    std::optional<std::int64_t> cents;
    if (v.is_string()) cents = utils::parse_cents(v.get<std::string>());
    else if (v.is_number()) cents = utils::cents_from_number(v.get<double>());
    if (!cents) throw UserError("Montant invalide");
    se.montant_total = *cents;
  }
  if (const auto st = text_member(body, "statut")) {
    check_statut(*st);
    se.statut = *st;
    if (se.is_paye() && !se.date_paiement) se.date_paiement = today;
  }
  if (body.contains("date_paiement")) {
    if (member_text(body, "date_paiement").empty())
      se.date_paiement.reset();
    else
      se.date_paiement = day_member(body, "date_paiement");
  }
  if (body.contains("type_reglement")) {
    const auto t = text_member(body, "type_reglement");
    if (t && !t->empty()) {
      check_reglement(*t);
      se.type_reglement = *t;
    } else {
      se.type_reglement.reset();
    }
  }
  if (new_total || act) se.calculate_parts(s, false);
  se.updated_at = now;
  save(s, se);
  s.commit();
  drop_billing_caches(cache, user.cabinet_id);
  return {{"success", true}, {"item", written_item(s, se)}};
}

void remove(sql::Session& s, services::RedisService* cache, const models::User& user, const nlohmann::json& body) {
  if (member_text(body, "id").empty()) throw UserError("ID manquant");
  const auto id = id_member(body, "id");
  if (!id) throw http::NotFound("Séance non trouvée");
  const Seance se = writable_seance(s, user, *id);
  s.execute("DELETE FROM seances WHERE id = :id AND cabinet_id = :c", {{"id", se.id}, {"c", se.cabinet_id}});
  s.commit();
  drop_billing_caches(cache, user.cabinet_id);
}

}  // namespace qn::comptabilite::table_view
