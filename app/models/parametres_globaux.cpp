/*
 * Loads and stores the installation's settings rows and reads the links shown to practices.
 * Storage, editor and test-link settings each come from get_parametres, which creates the row when
 * there is none. The caller then changes the object and writes it back through a method that
 * commits by itself. Secrets pass through the cipher on their way in and out of the objects, and
 * dictionaries show only whether one is set. The storage row also serves as a lock: a migration
 * takes it with claim_migration, reports through set_migration_status and ends with
 * complete_migration. Custom links are ordinary rows, filtered by the specialties they are tied
 * to.
 */
#include "app/models/parametres_globaux.hpp"

#include <algorithm>

#include "framework/crypto/settings_cipher.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"

namespace qn::models {

namespace {

using namespace qn::sql;
using ordered_json = nlohmann::ordered_json;

// NULL and empty text both count as unset, so a column holding "" never makes a configuration look
// complete.
bool set(const std::optional<std::string>& v) { return v && !v->empty(); }

// Turns the empty text of a form field into NULL, so that a cleared field is stored as no value.
std::optional<std::string> none_if_empty(const std::string& v) {
  if (v.empty()) return std::nullopt;
  return v;
}

// Differs from set(): only NULL becomes JSON null, while a stored empty text stays "".
ordered_json text_or_null(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// The single row of a settings table: the first by id, else one created with the defaults of T under
// id 1. Two first reads at once both try id 1; the key lets one write and the other reads its row.
template <class T>
T single_row(Session& s) {
  // Each T has its own static text, built once. ORDER BY id makes each read choose the same row
  // even if the table holds several.
  static const std::string select_first =
      "SELECT " + T::fields().select_list() + " FROM " + T::kTable + " ORDER BY id LIMIT 1";
  // The usual path: nothing is written and nothing committed.
  if (auto r = s.query_one(select_first)) return T::fields().from_row(*r);
  T fresh;
  fresh.created_at = fresh.updated_at = utc_now();
  Params p = T::fields().insert_params(fresh);
  // The id is fixed rather than generated so that two simultaneous inserts collide on the key;
  // with generated ids both would succeed and leave two rows.
  p.emplace_back("id", 1);
  s.insert_or_ignore(T::kTable, p, {"id"});
  // A first read therefore commits the session, along with whatever the caller had pending in it.
  s.commit();
  // Read again instead of returning `fresh`: the insert may have been ignored in favour of another
  // session's row, and fresh.id is still 0.
  return T::fields().from_row(s.query_one(select_first).value());
}

// Deleting the user empties the reference and keeps the settings row.
Column updated_by(const char* name = "updated_by_id") {
  return col::integer(name).indexed().refs("users", OnDelete::set_null);
}

}  // namespace

// --- Storage ---

const Model<ParametresGlobauxStockage>& ParametresGlobauxStockage::fields() {
  using P = ParametresGlobauxStockage;
  // The column defaults repeat the member initialisers of the struct. single_row inserts an object
  // built from the latter, so change both together. Any new secret column needs not_in_dict, as
  // s3_secret_key has.
  static const Model<P> m{
      kTable,
      {{&P::id, col::id()},
       {&P::storage_type, col::string("storage_type", 20).not_null().default_to("local")},
       {&P::s3_endpoint, col::string("s3_endpoint", 500)},
       {&P::s3_bucket, col::string("s3_bucket", 100)},
       {&P::s3_access_key, col::string("s3_access_key", 200)},
       field(&P::s3_secret_key, col::string("s3_secret_key", 500)).not_in_dict(),
       {&P::s3_region, col::string("s3_region", 50)},
       {&P::s3_use_ssl, col::boolean("s3_use_ssl").not_null().default_to(true)},
       {&P::s3_path_prefix, col::string("s3_path_prefix", 200)},
       {&P::migration_status, col::string("migration_status", 50)},
       {&P::migration_progress, col::integer("migration_progress").default_to(0)},
       {&P::migration_total_files, col::integer("migration_total_files").default_to(0)},
       {&P::migration_processed_files, col::integer("migration_processed_files").default_to(0)},
       {&P::migration_error, col::text("migration_error")},
       {&P::migration_started_at, col::date_time("migration_started_at")},
       {&P::migration_completed_at, col::date_time("migration_completed_at")},
       field(&P::created_at, col::date_time("created_at")).insert_only(),
       {&P::updated_at, col::date_time("updated_at")},
       {&P::updated_by_id, updated_by()}}};
  return m;
}

ParametresGlobauxStockage ParametresGlobauxStockage::get_parametres(Session& s) {
  return single_row<ParametresGlobauxStockage>(s);
}

// Region and prefix are not required, since get_s3_config has a value for each when they are
// missing. The secret is judged by its stored form alone: one that can no longer be deciphered
// still counts here, although get_s3_config then returns an empty secret_key.
bool ParametresGlobauxStockage::is_s3_configured() const {
  return set(s3_endpoint) && set(s3_bucket) && set(s3_access_key) && set(s3_secret_key);
}

S3Config ParametresGlobauxStockage::get_s3_config(const crypto::SettingsCipher& cipher) const {
  S3Config c;
  c.endpoint = s3_endpoint.value_or("");
  c.bucket = s3_bucket.value_or("");
  c.access_key = s3_access_key.value_or("");
  if (set(s3_secret_key)) c.secret_key = cipher.decipher(*s3_secret_key).value_or("");
  // An empty region falls back as well as a NULL one; value_or would cover only NULL.
  c.region = set(s3_region) ? *s3_region : "us-east-1";
  c.use_ssl = s3_use_ssl;
  c.path_prefix = s3_path_prefix.value_or("");
  return c;
}

// Changes only this object; save() writes it. The emptiness test is made on the enciphered text,
// so an empty input clears the column only as long as encipher returns empty text for it.
void ParametresGlobauxStockage::set_s3_secret_key(const crypto::SettingsCipher& cipher, const std::string& plain) {
  s3_secret_key = none_if_empty(cipher.encipher(plain));
}

void ParametresGlobauxStockage::save(Session& s, const crypto::SettingsCipher& cipher) {
  // Done before the update list is built, so the renewed form is what reaches the row.
  if (set(s3_secret_key)) s3_secret_key = cipher.reencipher(*s3_secret_key);
  updated_at = utc_now();
  // The settings alone: a migration running meanwhile keeps its own columns.
  s.update(kTable, id,
           {{"storage_type", storage_type},
            {"s3_endpoint", s3_endpoint},
            {"s3_bucket", s3_bucket},
            {"s3_access_key", s3_access_key},
            {"s3_secret_key", s3_secret_key},
            {"s3_region", s3_region},
            {"s3_use_ssl", s3_use_ssl},
            {"s3_path_prefix", s3_path_prefix},
            {"updated_at", updated_at},
            {"updated_by_id", updated_by_id}});
  s.commit();
}

// Collects in `p` only the columns to write and mirrors each in this object. With status
// "in_progress", progress 40 and processed 20, the total and the error keep their stored values.
// An omitted error is not cleared; only a reset or a new claim does that. Nothing here tests
// whether another migration holds the row.
void ParametresGlobauxStockage::set_migration_status(Session& s, const std::string& status, std::optional<int> progress,
                                                     std::optional<std::string> error, std::optional<int> total,
                                                     std::optional<int> processed) {
  const Timestamp now = utc_now();
  migration_status = status;
  Params p{{"migration_status", status}};
  if (progress) {
    migration_progress = *progress;
    p.emplace_back("migration_progress", *progress);
  }
  if (error) {
    migration_error = *error;
    p.emplace_back("migration_error", *error);
  }
  if (total) {
    migration_total_files = *total;
    p.emplace_back("migration_total_files", *total);
  }
  if (processed) {
    migration_processed_files = *processed;
    p.emplace_back("migration_processed_files", *processed);
  }
  // The test looks at this object, not at the row. After claim_migration the start time is already
  // set, so later progress reports leave it alone.
  if (status == "in_progress" && !migration_started_at) {
    migration_started_at = now;
    p.emplace_back("migration_started_at", now);
  }
  if (status == "completed" || status == "failed") {
    migration_completed_at = now;
    p.emplace_back("migration_completed_at", now);
  }
  // updated_at also tells how recently a running migration was heard of.
  updated_at = now;
  p.emplace_back("updated_at", now);
  s.update(kTable, id, p);
  s.commit();
}

namespace {
// True when the row may be taken or reset. With :stale at 09:30, an "in_progress" row last touched
// at 09:10 is free, while one touched at 09:45, or at 09:30 exactly, is held. The IS NULL tests
// are needed because a comparison with NULL is not true in SQL, and a row without status would
// otherwise never match.
constexpr const char* kNotHeld =
    "(migration_status IS NULL OR migration_status <> 'in_progress' OR updated_at IS NULL OR updated_at < :stale)";
}  // namespace

// The test and the write are one statement, so no migration can claim the row between them. The
// object is changed only after the database has accepted the reset.
bool ParametresGlobauxStockage::reset_migration_status(Session& s, Timestamp stale_before) {
  const Timestamp now = utc_now();
  const auto changed = s.execute(
      std::string("UPDATE parametres_globaux_stockage SET migration_status = NULL, migration_error = NULL, "
                  "migration_started_at = NULL, migration_completed_at = NULL, migration_progress = 0, "
                  "migration_total_files = 0, migration_processed_files = 0, updated_at = :now "
                  "WHERE id = :id AND ") + kNotHeld,
      {{"now", now}, {"id", id}, {"stale", stale_before}});
  s.commit();
  // On refusal this object keeps the values it was loaded with, which may be older than the row;
  // read it again to show the current state.
  if (changed == 0) return false;
  migration_status.reset();
  migration_error.reset();
  migration_started_at.reset();
  migration_completed_at.reset();
  migration_progress = migration_total_files = migration_processed_files = 0;
  updated_at = now;
  return true;
}

// Of two simultaneous claims only one succeeds: the first sets "in_progress" and updated_at, and
// the condition then fails for the second. This needs `stale_before` to be no later than `now`, or
// a claim just made would already count as stale. A migration that stopped reporting can be taken
// over once its updated_at falls before `stale_before`.
bool ParametresGlobauxStockage::claim_migration(Session& s, int total, Timestamp now, Timestamp stale_before) {
  const auto changed = s.execute(
      std::string("UPDATE parametres_globaux_stockage SET migration_status = 'in_progress', migration_progress = 0, "
                  "migration_total_files = :total, migration_processed_files = 0, migration_error = NULL, "
                  "migration_started_at = :now, migration_completed_at = NULL, updated_at = :now "
                  "WHERE id = :id AND ") + kNotHeld,
      {{"total", total}, {"now", now}, {"id", id}, {"stale", stale_before}});
  s.commit();
  if (changed == 0) return false;
  // Mirrors the UPDATE above field by field; a column added to one must be added to the other.
  migration_status = "in_progress";
  migration_progress = 0;
  migration_total_files = total;
  migration_processed_files = 0;
  migration_error.reset();
  migration_started_at = now;
  migration_completed_at.reset();
  updated_at = now;
  return true;
}

// Call it only once the files are copied, since it switches the installation to the target. The
// type and the status change in one update, so no reader finds the new type beside a migration
// still marked as running. File counters and error text stay as last reported.
void ParametresGlobauxStockage::complete_migration(Session& s, const std::string& target_type) {
  const Timestamp now = utc_now();
  storage_type = target_type;
  migration_status = "completed";
  migration_progress = 100;
  migration_completed_at = now;
  updated_at = now;
  s.update(kTable, id,
           {{"storage_type", storage_type},
            {"migration_status", *migration_status},
            {"migration_progress", 100},
            {"migration_completed_at", now},
            {"updated_at", now}});
  s.commit();
}

ordered_json ParametresGlobauxStockage::to_dict() const {
  // "is_s3_configured" can be true while "is_s3_enabled" is false: the details are complete but
  // the storage type is not "s3".
  return {{"storage_type", storage_type},
          {"s3_endpoint", text_or_null(s3_endpoint)},
          {"s3_bucket", text_or_null(s3_bucket)},
          {"s3_access_key", text_or_null(s3_access_key)},
          {"s3_secret_key_set", set(s3_secret_key)},
          {"s3_region", text_or_null(s3_region)},
          {"s3_use_ssl", s3_use_ssl},
          {"s3_path_prefix", text_or_null(s3_path_prefix)},
          {"is_s3_configured", is_s3_configured()},
          {"is_s3_enabled", is_s3_enabled()},
          {"migration_status", text_or_null(migration_status)},
          {"migration_progress", migration_progress},
          {"migration_total_files", migration_total_files},
          {"migration_processed_files", migration_processed_files},
          {"migration_error", text_or_null(migration_error)}};
}

// --- Editor ---

const Model<ParametresGlobauxEditeur>& ParametresGlobauxEditeur::fields() {
  using P = ParametresGlobauxEditeur;
  // The "quill" default also stands in the struct, whose value is the one inserted at the first
  // read; keep the two equal.
  static const Model<P> m{kTable,
                          {{&P::id, col::id()},
                           {&P::editor_type, col::string("editor_type", 20).not_null().default_to("quill")},
                           {&P::onlyoffice_url, col::string("onlyoffice_url", 500)},
                           field(&P::onlyoffice_jwt_secret, col::string("onlyoffice_jwt_secret", 500)).not_in_dict(),
                           {&P::onlyoffice_internal_url, col::string("onlyoffice_internal_url", 500)},
                           {&P::app_internal_url, col::string("app_internal_url", 500)},
                           field(&P::created_at, col::date_time("created_at")).insert_only(),
                           {&P::updated_at, col::date_time("updated_at")},
                           {&P::updated_by_id, updated_by()}}};
  return m;
}

ParametresGlobauxEditeur ParametresGlobauxEditeur::get_parametres(Session& s) {
  return single_row<ParametresGlobauxEditeur>(s);
}

// The signing secret is not considered: the type "onlyoffice" with an address is enough, and
// without an address the answer is false.
bool ParametresGlobauxEditeur::is_onlyoffice_enabled() const { return editor_type == "onlyoffice" && set(onlyoffice_url); }

// An unset secret and an unreadable one both give empty text, so the caller cannot tell them apart
// from the result.
std::string ParametresGlobauxEditeur::get_jwt_secret(const crypto::SettingsCipher& cipher) const {
  if (!set(onlyoffice_jwt_secret)) return {};
  return cipher.decipher(*onlyoffice_jwt_secret).value_or("");
}

// Works like set_s3_secret_key: the object alone changes until save().
void ParametresGlobauxEditeur::set_jwt_secret(const crypto::SettingsCipher& cipher, const std::string& plain) {
  onlyoffice_jwt_secret = none_if_empty(cipher.encipher(plain));
}

void ParametresGlobauxEditeur::save(Session& s, const crypto::SettingsCipher& cipher) {
  if (set(onlyoffice_jwt_secret)) onlyoffice_jwt_secret = cipher.reencipher(*onlyoffice_jwt_secret);
  updated_at = utc_now();
  // Here the model's whole update list is written, not a chosen few columns as for storage. Every
  // field in it overwrites the row, so start from a freshly read object.
  s.update(kTable, id, fields().update_params(*this));
  s.commit();
}

ordered_json ParametresGlobauxEditeur::to_dict() const {
  // The mask must not be passed back to set_jwt_secret, which would encipher "***" as if it were
  // the secret.
  return {{"editor_type", editor_type},
          {"onlyoffice_url", text_or_null(onlyoffice_url)},
          {"onlyoffice_jwt_secret", set(onlyoffice_jwt_secret) ? "***" : ""},
          {"is_onlyoffice_enabled", is_onlyoffice_enabled()}};
}

// --- Test links ---

const Model<ParametresGlobauxTests>& ParametresGlobauxTests::fields() {
  using P = ParametresGlobauxTests;
  static const Model<P> m{kTable,
                          {{&P::id, col::id()},
                           {&P::dem_test_url, col::string("dem_test_url", 500)},
                           {&P::pvse_url, col::string("pvse_url", 500)},
                           {&P::mvpt_url, col::string("mvpt_url", 500)},
                           {&P::tvps_url, col::string("tvps_url", 500)},
                           field(&P::created_at, col::date_time("created_at")).insert_only(),
                           {&P::updated_at, col::date_time("updated_at")},
                           {&P::updated_by_id, updated_by()}}};
  return m;
}

ParametresGlobauxTests ParametresGlobauxTests::get_parametres(Session& s) { return single_row<ParametresGlobauxTests>(s); }

// Replaces all four links together: an address that should stay must be passed again, since an
// empty one clears its column.
ParametresGlobauxTests ParametresGlobauxTests::update_parametres(Session& s, const std::string& dem_test_url,
                                                                 const std::string& pvse_url, const std::string& mvpt_url,
                                                                 const std::string& tvps_url,
                                                                 std::optional<std::int64_t> updated_by) {
  ParametresGlobauxTests p = get_parametres(s);
  p.dem_test_url = none_if_empty(dem_test_url);
  p.pvse_url = none_if_empty(pvse_url);
  p.mvpt_url = none_if_empty(mvpt_url);
  p.tvps_url = none_if_empty(tvps_url);
  p.updated_by_id = updated_by;
  p.updated_at = utc_now();
  s.update(kTable, p.id, fields().update_params(p));
  s.commit();
  return p;
}

std::vector<std::pair<std::string, std::string>> ParametresGlobauxTests::get_liens_actifs() const {
  std::vector<std::pair<std::string, std::string>> out;
  // Holds pointers to the members, so addresses are copied only for the links that are set. The
  // order of this array is the order of the result: with only the TVPS and PVSE addresses set,
  // PVSE comes first.
  const std::pair<const char*, const std::optional<std::string>*> links[] = {
      {"DEM Test", &dem_test_url}, {"PVSE", &pvse_url}, {"MVPT", &mvpt_url}, {"TVPS", &tvps_url}};
  for (const auto& [label, url] : links)
    if (set(*url)) out.emplace_back(label, **url);
  return out;
}

std::vector<std::pair<std::string, std::string>> ParametresGlobauxTests::get_liens_tests_actifs(
    Session& s, std::optional<std::int64_t> specialty_id) {
  // A test tied to no specialty is offered to all; one tied to specialties only to those, or to a
  // practice without specialty.
  static constexpr const char* kOffered =
      "SELECT t.name, t.url FROM external_tests t WHERE t.is_active = :on AND t.url IS NOT NULL AND t.url <> '' "
      "AND (:any_specialty = 1 "
      "OR NOT EXISTS (SELECT 1 FROM specialty_external_tests a WHERE a.external_test_id = t.id) "
      "OR EXISTS (SELECT 1 FROM specialty_external_tests a WHERE a.external_test_id = t.id AND a.specialty_id = :sid)) "
      "ORDER BY t.\"order\", t.id";
  std::vector<std::pair<std::string, std::string>> out;
  // Without a specialty, any_specialty is 1 and opens the whole condition, so the 0 given for sid
  // has no effect. With specialty 3, a test tied to 3 and 5 is returned, once thanks to EXISTS,
  // and a test tied only to 5 is not.
  for (const auto& r : s.query(kOffered, {{"on", true}, {"any_specialty", specialty_id ? 0 : 1}, {"sid", specialty_id.value_or(0)}})) {
    std::string name = r.get<std::string>("name");
    std::string url = r.get<std::string>("url");
    // A repeated name keeps its first position but takes the later address: rows A/u1, B/u2, A/u3
    // give A/u3, B/u2. The linear search keeps the display order, which a sorted map would lose.
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == name; });
    if (same != out.end()) same->second = std::move(url);
    else out.emplace_back(std::move(name), std::move(url));
  }
  return out;
}

ordered_json ParametresGlobauxTests::to_dict() const {
  // Started as an object so that no active link gives {} rather than null.
  ordered_json liens = ordered_json::object();
  for (const auto& [label, url] : get_liens_actifs()) liens[label] = url;
  return {{"dem_test_url", text_or_null(dem_test_url)},
          {"pvse_url", text_or_null(pvse_url)},
          {"mvpt_url", text_or_null(mvpt_url)},
          {"tvps_url", text_or_null(tvps_url)},
          {"liens_actifs", liens}};
}

// --- Custom links ---

const Model<LienPersonnalise>& LienPersonnalise::fields() {
  using L = LienPersonnalise;
  // The defaults for icone, ordre and actif are repeated in the struct and must agree with it.
  static const Model<L> m{kTable,
                          {{&L::id, col::id()},
                           {&L::label, col::string("label", 100).not_null()},
                           {&L::url, col::string("url", 500).not_null()},
                           {&L::icone, col::string("icone", 100).not_null().default_to("link")},
                           {&L::ordre, col::integer("ordre").not_null().default_to(0)},
                           {&L::actif, col::boolean("actif").not_null().default_to(true)},
                           field(&L::created_at, col::date_time("created_at")).insert_only(),
                           {&L::updated_at, col::date_time("updated_at")},
                           {&L::updated_by_id, updated_by()}}};
  return m;
}

namespace {

// The members are initialised in the order declared, and `select` must stay first because the two
// statements after it are built from it.
struct LienSql {
  const std::string select = "SELECT " + LienPersonnalise::fields().select_list("l") + " FROM liens_personnalises l";
  const std::string all_active = select + " WHERE l.actif = :on ORDER BY l.ordre, l.id";
  const std::string for_specialty =
      select +
      " WHERE l.actif = :on AND (NOT EXISTS (SELECT 1 FROM specialty_custom_links a WHERE a.lien_personnalise_id = l.id)"
      " OR EXISTS (SELECT 1 FROM specialty_custom_links a WHERE a.lien_personnalise_id = l.id AND a.specialty_id = :sid))"
      " ORDER BY l.ordre, l.id";
  // Gives 1 for a link tied to no specialty or to :sid, else 0. It does not look at `actif`, nor
  // at whether the link exists.
  static constexpr const char* kAvailable =
      "SELECT CASE WHEN NOT EXISTS (SELECT 1 FROM specialty_custom_links WHERE lien_personnalise_id = :id) "
      "OR EXISTS (SELECT 1 FROM specialty_custom_links WHERE lien_personnalise_id = :id AND specialty_id = :sid) "
      "THEN 1 ELSE 0 END";
  static constexpr const char* kSpecialtyNames =
      "SELECT sp.technical_name FROM specialties sp JOIN specialty_custom_links a ON a.specialty_id = sp.id "
      "WHERE a.lien_personnalise_id = :id ORDER BY sp.id";
};

// Built at the first call rather than at program start, so it does not depend on the order in
// which static objects are initialised.
const LienSql& lien_statements() {
  static const LienSql q;
  return q;
}

// The names in `params` must match the placeholders of `sql`, and its column list must come from
// fields(), which from_row reads.
std::vector<LienPersonnalise> read_links(Session& s, const std::string& sql, const Params& params) {
  std::vector<LienPersonnalise> out;
  for (const auto& r : s.query(sql, params)) out.push_back(LienPersonnalise::fields().from_row(r));
  return out;
}

// A missing time becomes "", unlike the null that text_or_null gives for missing text.
std::string iso_or_empty(const std::optional<Timestamp>& t) { return t ? format_iso(*t) : std::string(); }

}  // namespace

// Without a specialty, links tied to particular specialties are included too.
std::vector<LienPersonnalise> LienPersonnalise::get_liens_actifs_ordonnes(Session& s,
                                                                          std::optional<std::int64_t> specialty_id) {
  if (specialty_id) return get_liens_for_specialty(s, *specialty_id);
  return read_links(s, lien_statements().all_active, {{"on", true}});
}

// With link A tied to nothing, B to specialty 2 and C to 2 and 4, specialty 4 gets A and C. Ties
// in `ordre` are settled by id, so the order is stable.
std::vector<LienPersonnalise> LienPersonnalise::get_liens_for_specialty(Session& s, std::int64_t specialty_id) {
  return read_links(s, lien_statements().for_specialty, {{"on", true}, {"sid", specialty_id}});
}

// An inactive link can still answer true; callers that show links must check `actif` themselves.
bool LienPersonnalise::is_available_for_specialty(Session& s, std::int64_t specialty_id) const {
  auto v = s.scalar(LienSql::kAvailable, {{"id", id}, {"sid", specialty_id}});
  return v && v->as_int() == 1;
}

// Runs one query per link, so a list of 20 links costs 20 more. An empty "specialties" array means
// the link is open to all, not to none.
ordered_json LienPersonnalise::to_dict(Session& s) const {
  ordered_json specialties = ordered_json::array();
  for (const auto& r : s.query(LienSql::kSpecialtyNames, {{"id", id}})) specialties.push_back(r.get<std::string>("technical_name"));
  return {{"id", id},         {"label", label}, {"url", url},
          {"icone", icone},   {"ordre", ordre}, {"actif", actif},
          {"specialties", specialties},
          {"created_at", iso_or_empty(created_at)},
          {"updated_at", iso_or_empty(updated_at)}};
}

// Each of the four refers to users through updated_by_id, and none refers to another of them.
std::vector<Table> parametres_globaux_tables() {
  return {ParametresGlobauxStockage::fields().table(), ParametresGlobauxEditeur::fields().table(),
          ParametresGlobauxTests::fields().table(), LienPersonnalise::fields().table()};
}

}  // namespace qn::models
