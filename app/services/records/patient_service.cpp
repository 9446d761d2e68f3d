/*
 * Serves a practice's patient records: reading, listing, autocompletion, creation, partial update,
 * archiving and deletion. Writes run in the caller's session and commit here; a database refusal
 * during one that changes the patient row is rolled back and rethrown as a French service error.
 * After such a commit the practice's caches are dropped and the access is audited. Reads by list
 * or term first get a sharing scope for the viewer, then try what is kept: list pages in Redis,
 * lookup answers in process memory tagged with the patients' version. Autocompletion narrows its
 * candidates through the names held in memory and falls back to the plain search.
 */
#include "app/services/records/patient_service.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <shared_mutex>
#include <unordered_map>
#include <variant>
#include <stdexcept>
#include <string_view>

#include "app/base/connections.hpp"
#include "app/models/encrypted_patient.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/keys/encryption_service_v2.hpp"
#include "app/services/records/patient_lookup_names.hpp"
#include "app/services/redis_service.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "app/utils/pagination.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"
#include "app/models/user.hpp"
#include "framework/text/ascii.hpp"
#include "framework/text/latin_case.hpp"
#include "framework/text/search_fold.hpp"

namespace qn::services {

namespace {

using models::Patient;
using text::strip_blanks;
using Text = std::optional<std::string> Patient::*;

constexpr const char* kDuplicateOnCreate = "Un patient avec ce numéro de sécurité sociale existe déjà";
constexpr const char* kDuplicateOnUpdate = "Un autre patient avec ce numéro de sécurité sociale existe déjà";
// Shown only when the database reports a foreign key violation during a deletion; other refusals
// get the general message.
constexpr const char* kDeleteRefused =
    "Ce patient ne peut pas être supprimé : des séances facturées, documents, fichiers reçus, rendez-vous, "
    "dossiers de suivi ou un accès au portail lui sont encore rattachés.";

// The nullable text columns, and which of them have an encrypted companion.
struct TextColumn {
  std::string_view name;
  Text plain;
  // Null when the column has no encrypted counterpart, so test it before applying it to a patient.
  Text companion;
};
// The size is written out: one row too many fails to compile, while one too few leaves a last
// entry with an empty name and null members. The names nom, prenom and sexe are absent because
// those members are plain strings, not optional ones; assign_patient_field handles them apart.
constexpr std::array<TextColumn, 19> kTextColumns{{
    {"adresse", &Patient::adresse, &Patient::adresse_encrypted},
    {"code_postal", &Patient::code_postal, nullptr},
    {"ville", &Patient::ville, nullptr},
    {"telephone", &Patient::telephone, &Patient::telephone_encrypted},
    {"email", &Patient::email, &Patient::email_encrypted},
    {"numero_securite_sociale", &Patient::numero_securite_sociale, nullptr},
    {"mutuelle", &Patient::mutuelle, nullptr},
    {"numero_mutuelle", &Patient::numero_mutuelle, nullptr},
    {"medecin_traitant", &Patient::medecin_traitant, nullptr},
    {"antecedents_medicaux", &Patient::antecedents_medicaux, &Patient::antecedents_medicaux_encrypted},
    {"antecedents_familiaux", &Patient::antecedents_familiaux, &Patient::antecedents_familiaux_encrypted},
    {"traitements_en_cours", &Patient::traitements_en_cours, &Patient::traitements_en_cours_encrypted},
    {"allergies", &Patient::allergies, &Patient::allergies_encrypted},
    {"motif_consultation", &Patient::motif_consultation, nullptr},
    {"medecin_prescripteur", &Patient::medecin_prescripteur, nullptr},
    {"contact_urgence_nom", &Patient::contact_urgence_nom, nullptr},
    {"contact_urgence_telephone", &Patient::contact_urgence_telephone, nullptr},
    {"contact_urgence_relation", &Patient::contact_urgence_relation, nullptr},
    {"notes_internes", &Patient::notes_internes, &Patient::notes_internes_encrypted},
}};

// Scans the table and returns a pointer into it, valid for the whole run. Null means the name is
// not one of these columns, which is also the answer for nom, prenom and sexe.
const TextColumn* text_column(std::string_view name) {
  for (const auto& c : kTextColumns)
    if (c.name == name) return &c;
  return nullptr;
}

// An optional text with its surrounding blanks removed; empty becomes nothing.
std::optional<std::string> cleaned(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = strip_blanks(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// The social-security number as its digits: the blanks between groups that the checks accept are not
// kept, so that the column's 15 characters hold it and one number is stored one way.
std::optional<std::string> cleaned_nir(const std::optional<std::string>& v) {
  // "1 23 45" becomes "12345", and a text made only of blanks becomes nothing, so the duplicate
  // checks are skipped for it.
  if (!v) return std::nullopt;
  std::string out;
  for (char c : *v)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') out += c;
  if (out.empty()) return std::nullopt;
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  // The separator goes in only once something has been written: "a" and "b" with ", " give "a, b",
  // and an empty list gives an empty text.
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(sep)) + p;
  return out;
}

std::string dd_mm_yyyy(sql::Timestamp t) { return utils::french_date(t); }

// A list row read with the list columns only.
schemas::PatientListDTO list_row(const sql::Row& r, sql::Timestamp today) {
  // Fills a partial Patient so that from_model derives the age and the other computed values in
  // one place. Members outside the list columns keep their defaults, so this object must not be
  // saved or used as a full record.
  Patient p;
  p.id = r.get<std::int64_t>("id");
  p.nom = r.opt<std::string>("nom").value_or("");
  p.prenom = r.opt<std::string>("prenom").value_or("");
  p.date_naissance = r.get<sql::Timestamp>("date_naissance");
  p.sexe = r.opt<std::string>("sexe").value_or("");
  p.telephone = r.opt<std::string>("telephone");
  p.email = r.opt<std::string>("email");
  p.is_active = r.get<bool>("is_active");
  p.cabinet_id = r.get<std::int64_t>("cabinet_id");
  return schemas::PatientListDTO::from_model(p, today);
}

std::string list_columns() {
  std::string out;
  // Gives "p.id, p.nom, ..." in the order of the array; the query using it must name the patients
  // table p.
  for (const char* c : schemas::kPatientListColumns) out += (out.empty() ? "p." : ", p.") + std::string(c);
  return out;
}

// Rolls the unit of work back and turns a database refusal into the service's French error; the
// database's text goes to the log.
[[noreturn]] void refuse(sql::Session& s, const sql::DatabaseError& e, const char* duplicate_message,
                         const std::string& prefix, std::string_view operation) {
  // The rollback comes first so that the session is out of the failed transaction before the
  // exception leaves. This function does not return, so code after a catch block that calls it
  // runs only when the write succeeded.
  s.rollback();
  // A null duplicate_message turns this case off, as archiving and restoring do since they do not
  // touch the number. A duplicate is an ordinary user error and is thrown before the log line.
  if (duplicate_message && is_duplicate_nir_error(e)) throw PatientDuplicateError(duplicate_message);
  QN_LOG_ERROR("Patient, {} refusé par la base: {}", operation, e.what());
  throw PatientServiceError(prefix + sql::user_message(e));
}

}  // namespace

// Recognises the violation by the constraint's name, or by the "table.column" form that SQLite
// puts in its message. An exception that is not a DatabaseError gives false, as does a unique
// violation on something else.
bool is_duplicate_nir_error(const std::exception& e) {
  const auto* db = dynamic_cast<const sql::DatabaseError*>(&e);
  return db && db->kind == sql::ErrorKind::unique_violation &&
         (db->mentions("uq_patient_cabinet_secu") || db->mentions("patients.numero_securite_sociale"));
}

// Sets one text column by name and keeps its encrypted companion in step. The plain member is
// assigned last, so when encryption fails both members still hold their former values.
void assign_patient_field(Patient& p, const std::string& column, const std::optional<std::string>& value,
                          const models::SecureFieldCipher* cipher, bool encrypt) {
  if (column == "nom" || column == "prenom" || column == "sexe") {
    std::string& plain = column == "nom" ? p.nom : column == "prenom" ? p.prenom : p.sexe;
    // These members cannot be empty optionals, so an absent value is stored as an empty text.
    plain = value.value_or("");
    return;
  }
  const TextColumn* c = text_column(column);
  // A text column added to the update object must also be added to kTextColumns, or updates naming
  // it end here.
  if (!c) throw std::invalid_argument("colonne de patient inconnue: " + column);
  if (c->companion) {
    auto& companion = p.*(c->companion);
    // A companion is written when the caller asks for it or when the row already has one. Without
    // the second case, editing such a row would leave the old value in the encrypted copy.
    if (encrypt || (companion && !companion->empty())) {
      if (value && !value->empty()) {
        std::optional<std::string> enciphered;
        if (cipher) enciphered = cipher->encrypt_field(*value, p.cabinet_id);
        // A missing cipher, no result and an empty result are treated alike: the change is refused
        // rather than saved with an outdated companion.
        if (!enciphered || enciphered->empty()) throw PatientServiceError(kKeyUnavailable);
        companion = std::move(enciphered);
      } else {
        // Clearing needs no key, so a value can be emptied even when the cipher is unavailable.
        companion = std::nullopt;
      }
    }
  }
  p.*(c->plain) = value;
}

PatientService::PatientService(std::shared_ptr<RedisService> redis, std::shared_ptr<const EncryptionServiceV2> cipher,
                               std::function<sql::Timestamp()> today, int list_ttl)
    : redis_(std::move(redis)), cipher_(std::move(cipher)), today_(std::move(today)), list_ttl_(list_ttl) {
  // Registers the store so that patient writes made by this process move its version on; the kept
  // names and lookup answers rely on that. Without Redis the service still works, straight from
  // the database.
  if (redis_) patient_lookup_names::watch(redis_);
}

// The injected clock wins when there is one, which lets a caller fix the day that ages and birth
// date checks refer to.
sql::Timestamp PatientService::today() const { return today_ ? today_() : utils::local_today(); }

// Call it after the commit: dropped earlier, a cache could be filled again from the old rows by a
// concurrent reader.
void PatientService::invalidate_caches(std::int64_t cabinet_id) const {
  if (!redis_) return;
  try {
    redis_->invalidate_patients_cache(cabinet_id);
    redis_->delete_cache("dashboard_stats:" + std::to_string(cabinet_id) + ":*");
    // The billing rows kept for the dashboard name their patients.
    redis_->delete_cache("billing_rows:" + std::to_string(cabinet_id) + ":*");
  } catch (const std::exception& e) {
    // The database change is already committed at this point, so a store failure is only logged;
    // throwing would report a saved change as failed.
    QN_LOG_WARNING("Patients: caches non invalidés: {}", e.what());
  }
}

Patient PatientService::get_or_raise(sql::Session& s, std::int64_t id, std::int64_t cabinet_id) const {
  auto p = Patient::find_in_cabinet(s, id, cabinet_id);
  // A missing patient becomes a 404 here, which spares each write method its own test. The id and
  // the practice are looked up together, unlike in get_by_id.
  if (!p) throw PatientNotFoundError("Patient " + std::to_string(id) + " non trouvé");
  return std::move(*p);
}

std::optional<schemas::PatientDetailDTO> PatientService::get_by_id(sql::Session& s, std::int64_t id,
                                                                   std::int64_t cabinet_id,
                                                                   bool include_sensitive) const {
  // Looked up by id alone so that two cases stay apart: an unknown id returns nothing, while a
  // patient of another practice raises the 403 error.
  auto p = Patient::find(s, id);
  if (!p) return std::nullopt;
  if (p->cabinet_id != cabinet_id)
    throw PatientPermissionError("Le patient " + std::to_string(id) + " n'appartient pas au cabinet " +
                                 std::to_string(cabinet_id));
  return schemas::PatientDetailDTO::from_model(*p, today(), include_sensitive);
}

std::optional<Patient> PatientService::get_model_by_id(sql::Session& s, std::int64_t id, std::int64_t cabinet_id) const {
  return Patient::find_in_cabinet(s, id, cabinet_id);
}

PatientPage PatientService::list(sql::Session& s, const data_sharing::Viewer& viewer, std::int64_t cabinet_id,
                                 const std::string& search_query, bool is_active, int page, int per_page,
                                 const std::vector<std::int64_t>& created_by_user_ids) const {
  // Page 0 or a negative one is read as the first page, and a size below 1 as 20. This happens
  // before the key is built, so such requests share the cached page of their corrected values.
  page = std::max(page, 1);
  if (per_page < 1) per_page = 20;
  const sql::Timestamp day = today();
  PatientPage out;

  // Only the plain list, with no search text and no creator filter, is cached. The key carries the
  // viewer because sharing can give two users of one practice different rows. An empty key also
  // tells the code below not to store the result.
  std::optional<PatientsListKey> key;
  if (search_query.empty() && created_by_user_ids.empty() && redis_) {
    key.emplace(cabinet_id, viewer.user_id);
    key->status = is_active ? "active" : "archived";
    key->page = page;
    key->per_page = per_page;
    // An entry without an "items" array is ignored and the page is read from the database, then
    // stored over it.
    if (auto cached = redis_->cache_patients_list(*key); cached && cached->is_object()) {
      if (auto items = cached->find("items"); items != cached->end() && items->is_array()) {
        for (const auto& item : *items) out.items.push_back(schemas::PatientListDTO::from_dict(item));
        out.total = cached->value("total", std::int64_t{0});
        return out;
      }
    }
  }

  models::PatientSearch args;
  if (!search_query.empty()) args.query = search_query;
  args.cabinet_id = cabinet_id;
  args.is_active = is_active;
  args.paginate = true;
  const auto scope = data_sharing::patient_lookup_scope(s, redis_.get(), &viewer, args.cabinet_id);
  // Without a scope there is no condition to search under, so the page goes back without rows and
  // nothing is cached.
  if (!scope) return out;
  auto lookup = Patient::search_condition({scope->condition, scope->params}, args);
  // Creators 7 and 9 add " AND p.created_by IN (:list_creator0, :list_creator1)", with the two ids
  // bound as parameters. An empty list must skip this block, since "IN ()" is not valid SQL.
  if (!created_by_user_ids.empty()) {
    std::string in;
    for (std::size_t i = 0; i < created_by_user_ids.size(); ++i) {
      const std::string name = "list_creator" + std::to_string(i);
      in += (in.empty() ? ":" : ", :") + name;
      lookup.params.emplace_back(name, created_by_user_ids[i]);
    }
    lookup.condition += " AND p.created_by IN (" + in + ")";
  }
  // The count uses the same condition and parameters as the page query below, so the total and the
  // rows describe the same set.
  const auto window = utils::page_window(s, "SELECT COUNT(*) FROM patients p WHERE " + lookup.condition,
                                         lookup.params, page, per_page, "list_limit", "list_offset");
  out.total = window.total;
  // Empty pages too: a viewer who sees no patient is answered from the cache like the others.
  const auto remember = [&] {
    // The lambda reads the page by reference, so it must be called once the rows and the total are
    // in place.
    if (!key) return;
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : out.items) items.push_back(nlohmann::json(item.to_dict()));
    // A failed write only costs the next reader a query.
    redis_->set_cache_patients_list(*key, {{"items", std::move(items)}, {"total", out.total}}, list_ttl_);
  };
  // No page parameters means there is no window of rows to read; the total is still returned and
  // remembered.
  if (!window.page_params) {
    remember();
    return out;
  }
  // The page's identifiers come from the index alone; only the page's rows are read.
  for (const auto& r : s.query("SELECT " + list_columns() + " FROM patients p WHERE p.id IN (SELECT p.id FROM patients p"
                                   " WHERE " + lookup.condition +
                                   " ORDER BY p.nom, p.prenom, p.id LIMIT :list_limit OFFSET :list_offset)"
                                   " ORDER BY p.nom, p.prenom, p.id",
                               *window.page_params))
    out.items.push_back(list_row(r, day));
  remember();
  return out;
}

namespace {

// The lookup through the practice's names kept in memory: the ids whose folded text may match and whose
// creator the viewer may see, in the lookup's order, go to the full lookup statement in growing batches
// until `limit` rows are found or no id is left. Each batch's rows all come before the next batch's, so
// the rows and their order are the plain lookup's. False, and nothing read, when the names are not at hand.
bool lookup_through_names(sql::Session& s, RedisService& redis, const models::PatientLookup& scope,
                          const models::PatientSearch& args, std::vector<Patient>& out) {
  // The kept list holds one practice's active patients and is walked from its start, so a search
  // without a practice or a term, on archived patients or by pages cannot use it.
  if (!args.cabinet_id || !args.query || !args.is_active || args.paginate) return false;
  const auto names = patient_lookup_names::names(s, redis, *args.cabinet_id);
  if (!names) return false;
  // The term is folded like the stored text, then cut at its wildcards: "mar_du" gives "mar" and
  // "du". A candidate only has to contain both, in whatever order, which is looser than the real
  // pattern; the statement settles it.
  const auto pieces = patient_lookup_names::pattern_pieces(text::fold_for_search(strip_blanks(*args.query)));
  // The sharing filter's creators ("p.created_by IS NULL OR p.created_by IN (:lookup_owner0, ...)", see
  // data_sharing::patient_lookup_scope): rows of other creators are not even candidates. Without them
  // every creator's rows are, and the statement decides.
  std::vector<std::int64_t> owners;
  // The creators are recognised by the prefix of their parameter names, so renaming those
  // parameters in the sharing filter would silently stop this narrowing. The answers would stay
  // right, with more ids to check.
  for (const auto& [name, value] : scope.params)
    if (name.starts_with("lookup_owner")) owners.push_back(value.as_int());
  // binary_search below needs the ids in ascending order.
  std::sort(owners.begin(), owners.end());
  const auto visible = [&](const patient_lookup_names::Entry& e) {
    return owners.empty() || e.owner == patient_lookup_names::kNoOwner ||
           std::binary_search(owners.begin(), owners.end(), e.owner);
  };
  // A limit of zero or less ends the loop before it starts: the result is true with no rows, and
  // the caller does not run the plain search.
  const std::size_t limit = static_cast<std::size_t>(std::max(args.limit, 0));
  std::size_t next = 0;
  // A limit of 10 gives batches of 32, 128, then 512 ids; a limit of 50 starts at 100. The margin
  // over the limit allows for candidates the statement rejects.
  std::size_t batch = std::max<std::size_t>(2 * limit, 32);
  while (out.size() < limit && next < names->size()) {
    std::string ids;
    // "next" carries on from one batch to the following one, so no id is sent twice. "taken"
    // counts only the candidates kept, so skipped entries do not use up the batch.
    for (std::size_t taken = 0; next < names->size() && taken < batch; ++next) {
      const auto& e = (*names)[next];
      if (!visible(e) || !patient_lookup_names::may_match(e, pieces)) continue;
      // The increment yields the former count, so the first id gets no comma before it.
      if (taken++) ids += ", ";
      ids += std::to_string(e.id);
    }
    // The rest of the list held no candidate. Stopping here also avoids sending an empty "IN ()".
    if (ids.empty()) break;
    // The scope's condition is put in parentheses in the statement because it may contain an OR,
    // and AND binds tighter: without them the id filter would apply to its last part only.
    models::PatientSearch rest = args;
    // Asks only for what is still missing: with a limit of 10 and 7 rows found, the next statement
    // reads at most 3, so the result never exceeds the limit.
    rest.limit = static_cast<int>(limit - out.size());
    for (auto& p : Patient::search(s, {"(" + scope.condition + ") AND p.id IN (" + ids + ")", scope.params}, rest))
      out.push_back(std::move(p));
    // Growing batches keep a common term to one small statement, and a term whose candidates are
    // mostly rejected to a few larger ones.
    batch *= 4;
  }
  return true;
}

// The autocompletion's answers kept in this process, by store, scope, term, limit and day (see
// PatientService::lookup), each under the patients' version it was read under. Past kMaxKeptLookupBytes
// of keys and answers together, everything kept is dropped.
constexpr auto kLookupKeptFor = std::chrono::seconds(60);
// 8 MiB for the whole process, across practices and stores.
constexpr std::size_t kMaxKeptLookupBytes = 8u << 20;
// Past its minute, an answer is read again by one request; the others are served the same-version answer
// for at most this long meanwhile.
constexpr auto kLookupRefreshGrace = std::chrono::seconds(5);
// One kept answer and its two deadlines. An entry is served only while its version equals the one
// the request has read, whatever the deadlines say.
struct KeptLookup {
  std::string version;
  std::chrono::steady_clock::time_point until;
  // Shared and constant: a request may go on using the answer after the entry has been replaced or
  // dropped by another thread.
  std::shared_ptr<const PatientLookupAnswer> answer;
  // The default is the clock's epoch, which counts as already past, so a newly stored answer has
  // no refresh under way.
  std::chrono::steady_clock::time_point refreshing_until{};  // while one request reads it again
};
// Guards both the map and the byte count, which must change together.
std::shared_mutex kept_lookups_mutex;
std::unordered_map<std::string, KeptLookup> kept_lookups;
// The sum of kept_size over the entries; each insertion, replacement and clearing has to adjust
// it.
std::size_t kept_lookup_bytes = 0;

// An estimate, such as 4100 for a key of 100 bytes and a body of 2000. It must give the same
// figure when an entry is added and when it is removed, or the running total would drift.
std::size_t kept_size(const std::string& key, const PatientLookupAnswer& answer) {
  return key.size() + 2 * answer.body.size();  // the rows take about what their text does
}

// The key of a lookup: its statement's scope (condition and values, all integers), term, limit and day;
// nothing for a scope with another kind of value.
std::optional<std::string> lookup_key(const RedisService* store, const data_sharing::SharingFilter& scope,
                                      const std::string& query, int limit, sql::Timestamp day) {
  // The map is shared by the services of the process, so the store's address keeps the answers of
  // two stores apart.
  std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(store));
  // A zero byte separates the parts so that neighbours cannot run together: limit 1 with day 23
  // and limit 12 with day 3 would otherwise both read "123".
  key += '\0';
  key += scope.condition;
  for (const auto& [name, value] : scope.params) {
    const auto* number = std::get_if<std::int64_t>(&value.storage());
    // A value of another type yields no key, so the answer is computed and returned but not kept.
    if (!number) return std::nullopt;
    key += '\0';
    key += name;
    key += '=';
    key += std::to_string(*number);
  }
  key += '\0';
  key += std::to_string(limit);
  key += '\0';
  // The day is part of the key because the rows contain ages, which may change overnight. Times
  // within one day give the same number.
  key += std::to_string(std::chrono::floor<std::chrono::days>(day).time_since_epoch().count());
  key += '\0';
  // The user's text goes last: it may hold any character, a zero byte included, without being
  // mistaken for a later part.
  key += query;
  return key;
}

// The answer kept under `version` for the key: within its minute, or past it while another request reads it
// again; otherwise nothing, and the caller is the one that reads it again.
std::shared_ptr<const PatientLookupAnswer> kept_lookup(const std::string& key, const std::string& version) {
  // Looks under the shared lock first so that hits do not block one another, and takes the
  // exclusive lock only for an entry past its minute. A null result means the caller must read the
  // rows itself.
  const auto now = std::chrono::steady_clock::now();
  {
    std::shared_lock lock(kept_lookups_mutex);
    const auto it = kept_lookups.find(key);
    // A missing entry or one of another version is not claimed: several requests may then read the
    // same answer at once, and the last to finish is the one kept.
    if (it == kept_lookups.end() || it->second.version != version) return nullptr;
    if (it->second.until > now || it->second.refreshing_until > now) return it->second.answer;
  }
  std::unique_lock lock(kept_lookups_mutex);
  // The entry is looked up and tested again because, between the two locks, another thread may
  // have replaced it, dropped it or started its refresh.
  const auto it = kept_lookups.find(key);
  if (it == kept_lookups.end() || it->second.version != version) return nullptr;
  if (it->second.until > now || it->second.refreshing_until > now) return it->second.answer;
  // Claims the refresh. An answer that expired and is claimed 61 seconds after its storage is
  // served to the others until second 66; if the claiming request fails, the next one after that
  // can claim it.
  it->second.refreshing_until = now + kLookupRefreshGrace;
  return nullptr;
}

}  // namespace

std::vector<nlohmann::ordered_json> PatientService::search(sql::Session& s, const data_sharing::Viewer& viewer,
                                                           std::int64_t cabinet_id, const std::string& query,
                                                           int limit) const {
  const auto scope = data_sharing::patient_lookup_scope(s, redis_.get(), &viewer, cabinet_id);
  // No scope gives an empty result, not an error.
  if (!scope) return {};
  return search_in(s, *scope, cabinet_id, query, limit, today());
}

std::vector<nlohmann::ordered_json> PatientService::search_in(sql::Session& s, const data_sharing::SharingFilter& scope,
                                                              std::int64_t cabinet_id, const std::string& query,
                                                              int limit, sql::Timestamp day) const {
  models::PatientSearch args;
  args.query = query;
  args.cabinet_id = cabinet_id;
  // Held between 0 and 50 whatever the caller asks.
  args.limit = std::clamp(limit, 0, 50);
  std::vector<nlohmann::ordered_json> out;
  std::vector<Patient> found;
  // When the names cannot be used, the function returns false before adding a row, so the plain
  // search starts from an empty list.
  if (!redis_ || !lookup_through_names(s, *redis_, {scope.condition, scope.params}, args, found))
    found = Patient::search(s, {scope.condition, scope.params}, args);
  for (const auto& p : found)
    out.push_back({{"id", p.id},
                   {"nom", p.nom},
                   {"prenom", p.prenom},
                   {"full_name", p.get_full_name()},
                   {"date_naissance", dd_mm_yyyy(p.date_naissance)},
                   {"age", p.get_age(day)},
                   {"sexe", p.sexe},
                   {"contact", p.get_contact_info()}});
  return out;
}

// Answers the autocompletion from memory when it can. On a hit with a kept scope, the database
// session is not even asked for; otherwise the scope, the rows or both are read, and the answer is
// stored if it has a key.
std::shared_ptr<const PatientLookupAnswer> PatientService::lookup(const sql::Database& database, Connections& db,
                                                                  const data_sharing::Viewer& viewer,
                                                                  std::int64_t cabinet_id, const std::string& query,
                                                                  int limit) const {
  // Clamped before the key is built, so limits of 50 and 80 share one kept answer.
  limit = std::clamp(limit, 0, 50);
  // Read once, so the key and the ages agree even when the request runs across midnight.
  const sql::Timestamp day = today();
  // Read before the rows, so that an answer is never newer than its tag.
  const bool may_keep = redis_ && database.backend() == sql::Backend::postgresql;
  // Without a version nothing can be tagged: the kept scope is not consulted, no key is made and
  // the answer is not stored.
  const auto version = may_keep ? patient_lookup_names::seen_version(*redis_) : std::nullopt;
  auto scope = version ? data_sharing::kept_patient_lookup_scope(redis_.get(), &viewer, cabinet_id) : std::nullopt;
  // Else the viewer's grants read from the database (or the list another request is reading again).
  if (!scope) scope = data_sharing::patient_lookup_scope(db.session(), redis_.get(), &viewer, cabinet_id);
  std::optional<std::string> key;
  if (version && scope) key = lookup_key(redis_.get(), *scope, query, limit, day);
  if (key)
    if (auto kept = kept_lookup(*key, *version)) return kept;
  auto answer = std::make_shared<PatientLookupAnswer>();
  if (scope) answer->rows = search_in(db.session(), *scope, cabinet_id, query, limit, day);
  // The text is built once and kept with the rows, so later hits need no serialising. Without a
  // scope it holds an empty list.
  answer->body = nlohmann::ordered_json{{"patients", answer->rows}}.dump();
  if (!key) return answer;  // a key is made only under a version
  const std::size_t size = kept_size(*key, *answer);
  // An answer over 128 KiB, one sixty-fourth of the total, is returned but not kept, so that a few
  // large ones cannot push out the rest.
  if (size > kMaxKeptLookupBytes / 64) return answer;
  // Locked only now, so that the database reads above do not hold up other lookups.
  std::unique_lock lock(kept_lookups_mutex);
  if (kept_lookup_bytes + size > kMaxKeptLookupBytes) {
    kept_lookups.clear();
    kept_lookup_bytes = 0;
  }
  // A refresh replaces an entry, so the old size is taken off before the new one is added. After a
  // clearing nothing is found and the total starts from zero.
  if (auto it = kept_lookups.find(*key); it != kept_lookups.end())
    kept_lookup_bytes -= kept_size(it->first, *it->second.answer);
  kept_lookups.insert_or_assign(*key, KeptLookup{*version, std::chrono::steady_clock::now() + kLookupKeptFor, answer});
  kept_lookup_bytes += size;
  return answer;
}

Patient PatientService::create(sql::Session& s, const schemas::PatientCreateDTO& data, const Actor& actor,
                               std::int64_t cabinet_id) const {
  // All failed checks are reported together in one message, before the database is queried.
  if (auto errors = data.validate(today()); !errors.empty())
    throw PatientServiceError("Données invalides: " + join(errors, ", "));
  const auto nir = cleaned_nir(data.numero_securite_sociale);
  // This query gives a clear message in the usual case. Two simultaneous creations can both pass
  // it, and then the unique constraint decides and refuse turns its error into the same message.
  if (nir && Patient::nir_in_use(s, cabinet_id, *nir))
    throw PatientDuplicateError(kDuplicateOnCreate);

  Patient p;
  // The practice and the creator come from the arguments; the fields of the same names in the
  // transfer object are not used for the row.
  p.cabinet_id = cabinet_id;
  p.created_by = actor.user_id;
  p.nom = text::latin_upper(strip_blanks(data.nom));
  p.prenom = text::latin_title(strip_blanks(data.prenom));
  // Drops the time of day, so the birth date is stored as midnight.
  p.date_naissance = std::chrono::floor<std::chrono::days>(data.date_naissance);
  p.sexe = data.sexe;
  p.adresse = cleaned(data.adresse);
  p.code_postal = cleaned(data.code_postal);
  if (auto v = cleaned(data.ville)) p.ville = text::latin_title(*v);
  p.telephone = cleaned(data.telephone);
  if (auto v = cleaned(data.email)) p.email = text::latin_lower(*v);
  p.numero_securite_sociale = nir;
  p.mutuelle = cleaned(data.mutuelle);
  p.numero_mutuelle = cleaned(data.numero_mutuelle);
  p.medecin_traitant = cleaned(data.medecin_traitant);
  p.antecedents_medicaux = cleaned(data.antecedents_medicaux);
  p.antecedents_familiaux = cleaned(data.antecedents_familiaux);
  p.traitements_en_cours = cleaned(data.traitements_en_cours);
  p.allergies = cleaned(data.allergies);
  p.motif_consultation = cleaned(data.motif_consultation);
  p.medecin_prescripteur = cleaned(data.medecin_prescripteur);
  p.date_prescription = data.date_prescription;
  p.contact_urgence_nom = cleaned(data.contact_urgence_nom);
  p.contact_urgence_telephone = cleaned(data.contact_urgence_telephone);
  p.contact_urgence_relation = data.contact_urgence_relation;
  p.is_active = true;
  try {
    // The returned record replaces the local one; the audit entry and the notification below use
    // its id.
    p = Patient::create(s, std::move(p));
    s.commit();
  } catch (const sql::DatabaseError& e) {
    refuse(s, e, kDuplicateOnCreate, "Erreur lors de la création: ", "création");
  }

  invalidate_caches(cabinet_id);
  audit::log_patient_access(s, actor.user_id, p.id, "create", actor.ctx);
  if (redis_)
    redis_->add_notification_to_queue(cabinet_id, actor.user_id, "patient_created",
                                      "Patient " + p.get_full_name() + " créé avec succès", p.id);
  return p;
}

Patient PatientService::update(sql::Session& s, std::int64_t id, const schemas::PatientUpdateDTO& data,
                               std::int64_t cabinet_id, const Actor& actor) const {
  Patient p = get_or_raise(s, id, cabinet_id);
  const sql::Params changes = data.get_update_dict();
  // Nothing to change: no statement runs, updated_at stays as it is and no audit entry is written.
  if (changes.empty()) return p;

  // The names of the columns to save. Limiting the statement to them keeps this update from
  // overwriting what another user has changed meanwhile in the other columns.
  std::vector<std::string> written;
  for (const auto& [name, value] : changes) {
    if (name == "date_naissance") {
      p.date_naissance = std::chrono::floor<std::chrono::days>(value.as_timestamp());
    } else if (name == "date_prescription") {
      // A null here is a request to clear the date; an untouched date would not be among the
      // changes.
      p.date_prescription = value.is_null() ? std::nullopt : std::optional(value.as_timestamp());
    } else if (name == "is_active") {
      p.is_active = value.as_bool();
    } else {
      // A blank text becomes nothing, which clears the column. The refusals in this loop are
      // thrown before the UPDATE, so they leave the stored row unchanged.
      std::optional<std::string> v = cleaned(value.as_string());
      if (v && name == "nom") v = text::latin_upper(*v);
      else if (v && (name == "prenom" || name == "ville")) v = text::latin_title(*v);
      else if (v && name == "email") v = text::latin_lower(*v);
      else if (name == "numero_securite_sociale") v = cleaned_nir(v);
      if (!v && (name == "nom" || name == "prenom"))
        throw PatientServiceError(std::string("Données invalides: ") +
                                  (name == "nom" ? "Le nom est obligatoire" : "Le prénom est obligatoire"));
      // An unchanged number skips the query. Otherwise the patient's own id is passed along with
      // the number.
      if (name == "numero_securite_sociale" && v && *v != p.numero_securite_sociale.value_or("") &&
          Patient::nir_in_use(s, cabinet_id, *v, id))
        throw PatientDuplicateError(kDuplicateOnUpdate);
      assign_patient_field(p, name, v, cipher_.get());
      // "adresse" adds "_adresse_encrypted". The name must match the one in Patient::fields(),
      // since a name that matches no field is silently left out of the statement below.
      if (const TextColumn* c = text_column(name); c && c->companion)
        written.push_back("_" + name + "_encrypted");
    }
    written.push_back(name);
  }
  // Done after the loop so that the search text is derived from the new values; it is saved with
  // each update, whatever the columns changed.
  p.refresh_search_text();
  if (std::find(written.begin(), written.end(), "telephone") != written.end()) {
    p.refresh_telephone_digits();
    written.emplace_back("telephone_digits");
  }
  p.updated_at = sql::utc_now();
  written.emplace_back("search_text");
  written.emplace_back("updated_at");

  sql::Params params;
  // update_params gives the record's columns and this filter keeps those marked as written, so a
  // derived column must be both refreshed and added to the list to be saved.
  for (auto& [name, value] : Patient::fields().update_params(p))
    if (std::find(written.begin(), written.end(), name) != written.end()) params.emplace_back(name, std::move(value));
  try {
    s.update("patients", p.id, params);
    s.commit();
  } catch (const sql::DatabaseError& e) {
    refuse(s, e, kDuplicateOnUpdate, "Erreur lors de la mise à jour: ", "mise à jour");
  }
  invalidate_caches(cabinet_id);
  audit::log_patient_access(s, actor.user_id, p.id, "update", actor.ctx);
  return p;
}

Patient PatientService::archive(sql::Session& s, std::int64_t id, std::int64_t cabinet_id,
                                const Actor& actor) const {
  Patient p = get_or_raise(s, id, cabinet_id);
  // Archiving twice is refused before anything is written, so the marks left by the first time
  // stay as they are.
  if (!p.is_active) throw PatientServiceError("Ce patient est déjà archivé");
  // Only the returned object changes here; the row itself is changed by the statement below, with
  // the same time.
  p.is_active = false;
  p.updated_at = sql::utc_now();
  const sql::Params params{{"id", id}, {"c", cabinet_id}, {"now", *p.updated_at}, {"yes", true}, {"no", false}};
  try {
    s.execute("UPDATE patients SET is_active = :no, updated_at = :now WHERE id = :id AND cabinet_id = :c", params);
    // Only rows still visible are hidden, and they are marked. With three assessments, one of them
    // already hidden, two are marked; restoring shows those two again and leaves the third hidden.
    for (const char* table : {"bilans", "seances_reeducation"})
      s.execute(std::string("UPDATE ") + table +
                    " SET is_visible = :no, hidden_by_archive = :yes WHERE patient_id = :id AND is_visible = :yes",
                params);
    // The patient and the related rows change in one transaction, so an archived patient is not
    // left with half of its records visible.
    s.commit();
  } catch (const sql::DatabaseError& e) {
    refuse(s, e, nullptr, "Erreur lors de l'archivage: ", "archivage");
  }
  invalidate_caches(cabinet_id);
  audit::log_patient_access(s, actor.user_id, p.id, "archive", actor.ctx);
  return p;
}

Patient PatientService::restore(sql::Session& s, std::int64_t id, std::int64_t cabinet_id,
                                const Actor& actor) const {
  Patient p = get_or_raise(s, id, cabinet_id);
  if (p.is_active) throw PatientServiceError("Ce patient n'est pas archivé");
  p.is_active = true;
  p.updated_at = sql::utc_now();
  const sql::Params params{{"id", id}, {"c", cabinet_id}, {"now", *p.updated_at}, {"yes", true}, {"no", false}};
  try {
    s.execute("UPDATE patients SET is_active = :yes, updated_at = :now WHERE id = :id AND cabinet_id = :c", params);
    // Chosen by the mark and not by visibility, so records hidden for another reason stay hidden.
    // The mark is removed, ready for a later archiving.
    for (const char* table : {"bilans", "seances_reeducation"})
      s.execute(std::string("UPDATE ") + table +
                    " SET is_visible = :yes, hidden_by_archive = :no WHERE patient_id = :id AND hidden_by_archive = :yes",
                params);
    s.commit();
  } catch (const sql::DatabaseError& e) {
    refuse(s, e, nullptr, "Erreur lors de la restauration: ", "restauration");
  }
  invalidate_caches(cabinet_id);
  audit::log_patient_access(s, actor.user_id, p.id, "restore", actor.ctx);
  return p;
}

bool PatientService::delete_patient(sql::Session& s, std::int64_t id, std::int64_t cabinet_id,
                                    const Actor& actor) const {
  // This check must come first: the two deletions of related rows filter on the patient's id
  // alone, so it is what ties them to the practice.
  const Patient p = get_or_raise(s, id, cabinet_id);
  // Taken before the deletion for the notification sent afterwards.
  const std::string full_name = p.get_full_name();
  const sql::Params params{{"id", id}, {"c", cabinet_id}};
  try {
    // The assessments would go with the patient row anyway; removing them first keeps the order of
    // the refusals plain: a billing session or e-mail that names one of them stops everything.
    s.execute("DELETE FROM seances_reeducation WHERE patient_id = :id", {{"id", id}});
    s.execute("DELETE FROM bilans WHERE patient_id = :id", {{"id", id}});
    s.execute("DELETE FROM patients WHERE id = :id AND cabinet_id = :c", params);
    s.commit();
  } catch (const sql::DatabaseError& e) {
    // Brings back the sessions and assessments already deleted in this transaction, so a refused
    // deletion leaves the record whole.
    s.rollback();
    QN_LOG_WARNING("Patient {}: suppression refusée par la base: {}", id, e.what());
    // A foreign key violation means that other records still refer to the patient or to its
    // assessments; the message lists what they may be.
    if (e.kind == sql::ErrorKind::foreign_key_violation) throw PatientServiceError(kDeleteRefused);
    throw PatientServiceError("Erreur lors de la suppression: " + sql::user_message(e));
  }
  audit::log_patient_access(s, actor.user_id, id, "delete", actor.ctx);
  invalidate_caches(cabinet_id);
  if (redis_)
    redis_->add_notification_to_queue(cabinet_id, actor.user_id, "patient_deleted",
                                      "Patient " + full_name + " supprimé définitivement");
  return true;
}

namespace {

PatientService::Removed count_records(sql::Session& s, std::int64_t patient_id, std::int64_t cabinet_id) {
  const sql::Params p{{"patient_id", patient_id}, {"cabinet_id", cabinet_id}};
  // The values fill the result by position, assessments first, then sessions. COUNT returns a row
  // even when nothing matches, so there is a value to read.
  return {s.scalar("SELECT COUNT(*) FROM bilans WHERE patient_id = :patient_id AND cabinet_id = :cabinet_id", p)->as_int(),
          s.scalar("SELECT COUNT(*) FROM seances_reeducation WHERE patient_id = :patient_id AND cabinet_id = :cabinet_id",
                   p)
              ->as_int()};
}

}  // namespace

PatientService::Removed PatientService::delete_with_records(sql::Session& s, const Patient& p, const Actor& actor) const {
  // Counted first, because after the deletion there is nothing left to count.
  const Removed removed = count_records(s, p.id, p.cabinet_id);
  // Commits and writes its own audit entry. If it throws, the summary entry below is not written.
  delete_patient(s, p.id, p.cabinet_id, actor);
  audit::log_action(s, actor.user_id, "delete_patient_complete",
                    {.details = "Patient " + p.prenom + " " + p.nom + " supprimé avec " + std::to_string(removed.bilans) +
                                " bilans et " + std::to_string(removed.seances) + " séances"},
                    actor.ctx);
  return removed;
}

// Deletes the patient's assessments and sessions and keeps the patient row. The counts are the
// numbers of rows the statements report as deleted, so no separate count is needed.
PatientService::Removed PatientService::delete_records(sql::Session& s, const Patient& p, const Actor& actor) const {
  const sql::Params params{{"patient_id", p.id}, {"cabinet_id", p.cabinet_id}};
  Removed removed;
  removed.bilans = s.execute("DELETE FROM bilans WHERE patient_id = :patient_id AND cabinet_id = :cabinet_id", params);
  removed.seances =
      s.execute("DELETE FROM seances_reeducation WHERE patient_id = :patient_id AND cabinet_id = :cabinet_id", params);
  // Committed before the audit entry, which therefore describes a deletion that has taken place.
  s.commit();
  audit::log_action(s, actor.user_id, "delete_patient_data",
                    {.details = "Suppression data " + std::to_string(p.id) + ": " + std::to_string(removed.bilans) +
                                " bilans, " + std::to_string(removed.seances) + " séances"},
                    actor.ctx);
  return removed;
}

PatientService::PageChoices PatientService::page_choices(sql::Session& s, std::int64_t cabinet_id) const {
  // Both start as empty arrays so that a practice without practitioners or services gives [] and
  // not null.
  PageChoices out{nlohmann::ordered_json::array(), nlohmann::ordered_json::array()};
  for (const auto& r : s.query("SELECT u.id, u.first_name, u.last_name FROM users u JOIN roles r ON r.id = u.role_id "
                               "WHERE u.cabinet_id = :cabinet_id AND u.is_active = :active AND r.name IN "
                               "(:praticien, :orthoptiste) ORDER BY u.last_name, u.first_name, u.id",
                               {{"cabinet_id", cabinet_id},
                                {"active", true},
                                {"praticien", models::roles::kPraticien},
                                {"orthoptiste", models::roles::kOrthoptiste}}))
    out.practitioners.push_back(
        {{"id", r.get<std::int64_t>("id")},
         {"full_name", r.get<std::string>("first_name") + " " + r.get<std::string>("last_name")}});
  // Bookable services come with the scheduling module's table.
  if (sql::TableRegistry::instance().find("prestations"))
    for (const auto& r : s.query("SELECT id, nom FROM prestations WHERE cabinet_id = :cabinet_id AND is_active = "
                                 ":active ORDER BY nom",
                                 {{"cabinet_id", cabinet_id}, {"active", true}}))
      out.services.push_back({{"id", r.get<std::int64_t>("id")}, {"nom", r.get<std::string>("nom")}});
  return out;
}

}  // namespace qn::services
