/*
 * Turns the posted values of the settings pages into database rows and reads rows back as models
 * or JSON lists. Posted values pass through shared parameter builders, which normalise codes and
 * fill default icons and colours, then go out in one transaction with the rows tying a record to
 * its specialties. The tie helpers never commit, so the calling write commits once, after its last
 * statement. On update, the old ties are deleted and the posted ones inserted, so the posted list
 * replaces the stored one. Specialty and test writes run inside a wrapper that turns a uniqueness
 * refusal into a user message.
 */
#include "app/superadmin/settings_writer.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "app/models/cabinet.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/errors.hpp"
#include "framework/sql/model.hpp"

namespace qn::superadmin {

namespace {

using Json = nlohmann::ordered_json;

// Keeps "not set" as a single state in the database: a field cleared on the page is stored as
// NULL, not as an empty text.
std::optional<std::string> none_when_empty(const std::string& v) {
  if (v.empty()) return std::nullopt;
  return v;
}

std::string quoted(const std::string& v) { return "\"" + v + "\""; }

// Runs a write; a unique constraint's refusal becomes `duplicate` (the database's text is logged).
template <class F>
auto unique_or_refused(sql::Session& s, const std::string& duplicate, F&& write) {
  // The callers commit inside `write`, so a unique constraint reported at the commit is translated
  // too, not just one reported by the insert or update.
  try {
    return write();
  } catch (const sql::DatabaseError& e) {
    // Other database errors go on unchanged, and so does the NotFound that the update lambdas
    // throw, since this handler catches sql::DatabaseError alone.
    if (e.kind != sql::ErrorKind::unique_violation) throw;
    // The failed transaction is ended before the refusal leaves, so the session does not carry the
    // rejected write into whatever runs next.
    s.rollback();
    QN_LOG_WARNING("Doublon refusé: {}", e.what());
    throw http::UserError(duplicate);
  }
}

constexpr const char* kSpecialtyTaken = "une spécialité porte déjà ce nom ou ce nom technique.";
constexpr const char* kTestCodeTaken = "un test externe porte déjà ce code.";

// Holds the columns common to creation and update. `is_system` and `created_at` are left out on
// purpose: create_specialty adds them, and an update therefore leaves them as stored. An empty
// icon or colour becomes the default in both cases, so clearing the field on an edit resets it
// instead of keeping the old value.
sql::Params specialty_params(const SpecialtyValues& v) {
  return {{"name", v.name},
          {"technical_name", technical_form(v.technical_name)},
          {"description", v.description},
          {"icon", v.icon.empty() ? std::string("fas fa-user-md") : v.icon},
          {"color", v.color.empty() ? std::string("blue") : v.color},
          {"professional_title", v.professional_title},
          {"professional_title_female", v.professional_title_female},
          {"is_active", v.is_active},
          {"order", v.order}};
}

// Shared by creation and update, like specialty_params. The code goes through technical_form
// before it reaches the database, so "Test A" and "test a" both become "test_a" and meet the same
// stored value.
sql::Params test_params(const ExternalTestValues& v) {
  return {{"name", v.name},
          {"code", technical_form(v.code)},
          {"description", v.description},
          {"url", v.url},
          {"icon", v.icon.empty() ? std::string("fas fa-external-link-alt") : v.icon},
          {"is_active", v.is_active},
          {"order", v.order}};
}

// Ties the record to each posted specialty that exists (one read, then one insert per tie).
void tie_specialties(sql::Session& s, const char* table, const char* column, std::int64_t id,
                     const std::vector<std::int64_t>& specialty_ids) {
  // Nothing posted means no tie at all. The update functions have already deleted the old ties by
  // then, so an empty list unties the record from every specialty.
  if (specialty_ids.empty()) return;
  std::set<std::int64_t> known;
  for (const auto& r : s.query("SELECT id FROM specialties")) known.insert(r.get<std::int64_t>("id"));
  std::set<std::int64_t> done;
  const sql::Timestamp now = sql::utc_now();
  for (const std::int64_t sid : specialty_ids) {
    // The two tests skip unknown ids and repeats. With specialties 7 and 8 known, the list 7, 7, 9
    // gives one insert: the first 7 passes, the second is already in `done`, and 9 is not in
    // `known`.
    if (!known.contains(sid) || !done.insert(sid).second) continue;
    // Table and column names cannot be bound as parameters, so they are joined into the text. They
    // must stay literals written in the code, as the callers here pass them; the values themselves
    // are bound.
    s.execute(std::string("INSERT INTO ") + table + " (specialty_id, " + column + ", created_at) VALUES (:sid, :id, :now)",
              {{"sid", sid}, {"id", id}, {"now", now}});
  }
}

// The statement passed in must use the parameter `:id` and return a column named `specialty_id`.
// Neither caller's statement has an ORDER BY, so the order of the ids is not defined.
std::vector<std::int64_t> tied(sql::Session& s, const std::string& sql, std::int64_t id) {
  std::vector<std::int64_t> out;
  for (const auto& r : s.query(sql, {{"id", id}})) out.push_back(r.get<std::int64_t>("specialty_id"));
  return out;
}

// Record id -> names of its specialties, in the specialties' display order.
std::map<std::int64_t, Json> specialty_names_by(sql::Session& s, const char* table, const char* column) {
  std::map<std::int64_t, Json> out;
  // The inner join yields no row for a record without ties, so such a record has no key in the map
  // and callers must handle its absence. "order" is quoted because it is an SQL keyword.
  const std::string sql = std::string("SELECT a.") + column + " AS rid, sp.name AS name FROM " + table +
                          " a JOIN specialties sp ON sp.id = a.specialty_id ORDER BY sp.\"order\", sp.name";
  for (const auto& r : s.query(sql)) {
    auto& names = out[r.get<std::int64_t>("rid")];
    // The map creates a null value the first time a record id is seen; it becomes an array here,
    // and later rows of the same record append to it in the query's order.
    if (names.is_null()) names = Json::array();
    names.push_back(r.get<std::string>("name"));
  }
  return out;
}

}  // namespace

Outcome save_storage_settings(sql::Session& s, const crypto::SettingsCipher& cipher, services::StorageService& storage,
                              const StorageSettingsValues& v, std::int64_t user_id) {
  // The changes are made on this object in memory, and nothing is written before the save at the
  // end. A refused change of type therefore still saves the connection fields, while an exception
  // on the way saves none of them.
  auto row = models::ParametresGlobauxStockage::get_parametres(s);
  row.s3_endpoint = none_when_empty(v.endpoint);
  row.s3_bucket = none_when_empty(v.bucket);
  row.s3_access_key = none_when_empty(v.access_key);
  row.s3_region = none_when_empty(v.region);
  row.s3_path_prefix = none_when_empty(v.path_prefix);
  row.s3_use_ssl = v.use_ssl;
  if (!v.secret_key.empty()) row.set_s3_secret_key(cipher, v.secret_key);
  row.updated_by_id = user_id;
  Outcome out{"Configuration de stockage mise à jour avec succès!", "success"};
  // Copied because `row.storage_type` is overwritten further down, before the message quotes the
  // old type.
  const std::string old_type = row.storage_type;
  if (v.storage_type != old_type) {
    // Tested on the row after the posted fields were put in it, so a complete S3 configuration and
    // the switch to "s3" can be sent in the same form. This comes before the question to the
    // storage service, which is asked only when the type really changes.
    if (v.storage_type == "s3" && !row.is_s3_configured()) {
      out = {"Veuillez configurer S3 complètement avant de changer le type de stockage.", "warning"};
    } else if (storage.active_backend_holds_files()) {
      out = {"Utilisez la migration pour changer de stockage : des fichiers sont présents.", "warning"};
    } else {
      row.storage_type = v.storage_type;
      out = {"Type de stockage changé de " + quoted(old_type) + " vers " + quoted(v.storage_type) +
                 ". Note: utilisez " + quoted("Migrer") + " pour transférer les fichiers existants si nécessaire.",
             "success"};
    }
  }
  // Runs for all three results, the two warnings included; in those cases `storage_type` still has
  // its old value.
  row.save(s, cipher);
  return out;
}

void save_editor_settings(sql::Session& s, const crypto::SettingsCipher& cipher, const EditorValues& v,
                          std::int64_t user_id) {
  auto row = models::ParametresGlobauxEditeur::get_parametres(s);
  row.editor_type = v.editor_type;
  row.onlyoffice_url = none_when_empty(v.url);
  if (!v.secret.empty()) row.set_jwt_secret(cipher, v.secret);
  row.updated_by_id = user_id;
  row.save(s, cipher);
}

// Replaces byte by byte, so the length never changes: "Psy Enfant" becomes "psy_enfant". Only A to
// Z and the plain space are touched; accented letters and tabs stay as typed, and two spaces in a
// row give two underscores.
std::string technical_form(const std::string& typed) {
  std::string out = typed;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (c == ' ') c = '_';
  }
  return out;
}

std::int64_t create_specialty(sql::Session& s, const SpecialtyValues& v) {
  return unique_or_refused(s, kSpecialtyTaken, [&] {
    sql::Params p = specialty_params(v);
    const sql::Timestamp now = sql::utc_now();
    // Specialties made through this function are never system ones, and no update here changes the
    // flag.
    p.emplace_back("is_system", false);
    p.emplace_back("created_at", now);
    p.emplace_back("updated_at", now);
    const std::int64_t id = s.insert("specialties", p);
    s.commit();
    return id;
  });
}

void update_specialty(sql::Session& s, std::int64_t id, const SpecialtyValues& v) {
  unique_or_refused(s, kSpecialtyTaken, [&] {
    sql::Params p = specialty_params(v);
    p.emplace_back("updated_at", sql::utc_now());
    // A count of zero rows means the id names no specialty. The exception leaves before the
    // commit.
    if (s.update("specialties", id, p) == 0) throw http::NotFound("Spécialité introuvable.");
    s.commit();
    return 0;
  });
}

void delete_specialty(sql::Session& s, std::int64_t id) {
  // The count comes first, so a specialty still in use is refused before any of its ties is
  // touched.
  const auto used = s.scalar("SELECT COUNT(*) FROM cabinets WHERE specialty_id = :id", {{"id", id}});
  const std::int64_t count = used ? used->as<std::int64_t>() : 0;
  if (count > 0)
    throw http::UserError("Impossible de supprimer: " + std::to_string(count) + " cabinet(s) utilisent cette spécialité.");
  // Both tie tables are cleared before the specialty itself, so no tie row is left pointing to an
  // id that is gone.
  s.execute("DELETE FROM specialty_external_tests WHERE specialty_id = :id", {{"id", id}});
  s.execute("DELETE FROM specialty_custom_links WHERE specialty_id = :id", {{"id", id}});
  if (s.execute("DELETE FROM specialties WHERE id = :id", {{"id", id}}) == 0) throw http::NotFound("Spécialité introuvable.");
  s.commit();
}

std::int64_t create_external_test(sql::Session& s, const ExternalTestValues& v, std::int64_t user_id) {
  return unique_or_refused(s, kTestCodeTaken, [&] {
    sql::Params p = test_params(v);
    const sql::Timestamp now = sql::utc_now();
    p.emplace_back("created_at", now);
    p.emplace_back("updated_at", now);
    p.emplace_back("updated_by_id", user_id);
    // The new id is needed for the tie rows, so the insert comes first. The single commit after
    // the ties makes the test and its specialties appear together.
    const std::int64_t id = s.insert("external_tests", p);
    tie_specialties(s, "specialty_external_tests", "external_test_id", id, v.specialty_ids);
    s.commit();
    return id;
  });
}

void update_external_test(sql::Session& s, std::int64_t id, const ExternalTestValues& v, std::int64_t user_id) {
  unique_or_refused(s, kTestCodeTaken, [&] {
    sql::Params p = test_params(v);
    p.emplace_back("updated_at", sql::utc_now());
    p.emplace_back("updated_by_id", user_id);
    if (s.update("external_tests", id, p) == 0) throw http::NotFound("Test externe introuvable.");
    // Reached only once the update has found the test. The delete and the new inserts share one
    // transaction, so other sessions do not see the test without its ties once the commit is done
    // or before it.
    s.execute("DELETE FROM specialty_external_tests WHERE external_test_id = :id", {{"id", id}});
    tie_specialties(s, "specialty_external_tests", "external_test_id", id, v.specialty_ids);
    s.commit();
    return 0;
  });
}

void delete_external_test(sql::Session& s, std::int64_t id) {
  s.execute("DELETE FROM specialty_external_tests WHERE external_test_id = :id", {{"id", id}});
  if (s.execute("DELETE FROM external_tests WHERE id = :id", {{"id", id}}) == 0)
    throw http::NotFound("Test externe introuvable.");
  s.commit();
}

std::vector<std::int64_t> external_test_specialties(sql::Session& s, std::int64_t test_id) {
  return tied(s, "SELECT specialty_id FROM specialty_external_tests WHERE external_test_id = :id", test_id);
}

std::vector<std::int64_t> lien_specialties(sql::Session& s, std::int64_t lien_id) {
  return tied(s, "SELECT specialty_id FROM specialty_custom_links WHERE lien_personnalise_id = :id", lien_id);
}

int next_lien_order(sql::Session& s) {
  const auto top = s.scalar("SELECT MAX(ordre) FROM liens_personnalises");
  // When there is no largest value, the sum is 0 + 1. After reorder_liens has numbered three links
  // 0, 1 and 2, the next one proposed is 3.
  return (top ? static_cast<int>(top->as<std::int64_t>()) : 0) + 1;
}

std::int64_t create_lien(sql::Session& s, const LienValues& v, std::int64_t user_id) {
  const sql::Timestamp now = sql::utc_now();
  const std::int64_t id = s.insert("liens_personnalises", {{"label", v.label},
                                                           {"url", v.url},
                                                           {"icone", v.icone.empty() ? std::string("link") : v.icone},
                                                           {"ordre", v.ordre == 0 ? next_lien_order(s) : v.ordre},
                                                           {"actif", v.actif},
                                                           {"created_at", now},
                                                           {"updated_at", now},
                                                           {"updated_by_id", user_id}});
  tie_specialties(s, "specialty_custom_links", "lien_personnalise_id", id, v.specialty_ids);
  s.commit();
  return id;
}

void update_lien(sql::Session& s, std::int64_t id, const LienValues& v, std::int64_t user_id) {
  // An order of 0 is stored as it is, unlike in create_lien, because 0 is the place reorder_liens
  // gives to the first link; reading it as "last" would move that link on a simple edit.
  sql::Params p{{"label", v.label}, {"url", v.url}, {"ordre", v.ordre}, {"actif", v.actif},
                {"updated_by_id", user_id}, {"updated_at", sql::utc_now()}};
  // An empty icon leaves the column out of the update, so the stored icon stays; only create_lien
  // falls back to "link".
  if (!v.icone.empty()) p.emplace_back("icone", v.icone);
  if (s.update("liens_personnalises", id, p) == 0) throw http::NotFound("Lien personnalisé introuvable.");
  s.execute("DELETE FROM specialty_custom_links WHERE lien_personnalise_id = :id", {{"id", id}});
  tie_specialties(s, "specialty_custom_links", "lien_personnalise_id", id, v.specialty_ids);
  s.commit();
}

void delete_lien(sql::Session& s, std::int64_t id) {
  s.execute("DELETE FROM specialty_custom_links WHERE lien_personnalise_id = :id", {{"id", id}});
  if (s.execute("DELETE FROM liens_personnalises WHERE id = :id", {{"id", id}}) == 0) {
    // The ties were deleted just above in the same transaction; the rollback drops that work
    // before the refusal.
    s.rollback();
    throw http::NotFound("Lien personnalisé introuvable.");
  }
  s.commit();
}

void reorder_liens(sql::Session& s, const std::vector<std::int64_t>& ids, std::int64_t user_id) {
  if (ids.empty()) return;
  // A set keeps one copy of each id, so a smaller size reveals a repeat. In the CASE below, a
  // repeated id would silently take its first position.
  if (std::set<std::int64_t>(ids.begin(), ids.end()).size() != ids.size())
    throw http::UserError("Liste d'ordre invalide : un lien y figure deux fois.");
  // One statement: ordre = the position of the id in the list; ids of links deleted meanwhile change nothing.
  std::string cases, in;
  sql::Params p{{"user", user_id}, {"now", sql::utc_now()}};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string name = "l" + std::to_string(i);
    // For the ids 7, 3 the text becomes "WHEN :l0 THEN 0 WHEN :l1 THEN 1" and the list ":l0, :l1".
    // The ids are bound; only the loop's own counter is written into the statement.
    cases += " WHEN :" + name + " THEN " + std::to_string(i);
    in += (i ? ", :" : ":") + name;
    p.emplace_back(name, ids[i]);
  }
  // Links missing from the list keep their order and stamps, as the WHERE leaves them out. Each
  // link found in the list gets the new author and time, even if its position did not change.
  s.execute("UPDATE liens_personnalises SET ordre = CASE id" + cases +
                " ELSE ordre END, updated_by_id = :user, updated_at = :now WHERE id IN (" + in + ")",
            p);
  s.commit();
}

std::optional<models::ExternalTest> find_external_test(sql::Session& s, std::int64_t id) {
  const auto& model = models::ExternalTest::fields();
  // The same field model writes the column list and reads the row, so the two must be kept
  // together when a column is added.
  auto r = s.query_one("SELECT " + model.select_list() + " FROM external_tests WHERE id = :id", {{"id", id}});
  if (!r) return std::nullopt;
  return model.from_row(*r);
}

std::optional<models::LienPersonnalise> find_lien(sql::Session& s, std::int64_t id) {
  const auto& model = models::LienPersonnalise::fields();
  auto r = s.query_one("SELECT " + model.select_list() + " FROM liens_personnalises WHERE id = :id", {{"id", id}});
  if (!r) return std::nullopt;
  return model.from_row(*r);
}

Json specialties_list(sql::Session& s) {
  const auto& model = models::Specialty::fields();
  Json out = Json::array();
  // The count is a subquery per specialty and not a join, so a specialty without practices still
  // appears, with 0.
  const std::string sql = "SELECT " + model.select_list("sp") +
                          ", (SELECT COUNT(*) FROM cabinets c WHERE c.specialty_id = sp.id) AS nb_cabinets "
                          "FROM specialties sp ORDER BY sp.\"order\", sp.name";
  for (const auto& r : s.query(sql)) {
    Json d = model.to_dict(model.from_row(r));
    d["nb_cabinets"] = r.get<std::int64_t>("nb_cabinets");
    out.push_back(std::move(d));
  }
  return out;
}

Json external_tests_list(sql::Session& s) {
  const auto& model = models::ExternalTest::fields();
  // The names are read once for all tests, which keeps the page at two queries however many tests
  // there are.
  auto names = specialty_names_by(s, "specialty_external_tests", "external_test_id");
  Json out = Json::array();
  for (const auto& r : s.query("SELECT " + model.select_list() + " FROM external_tests ORDER BY \"order\", name")) {
    const auto test = model.from_row(r);
    Json d = model.to_dict(test);
    const auto found = names.find(test.id);
    d["specialties"] = found == names.end() ? Json::array() : found->second;
    out.push_back(std::move(d));
  }
  return out;
}

Json liens_list(sql::Session& s) {
  const auto& model = models::LienPersonnalise::fields();
  auto names = specialty_names_by(s, "specialty_custom_links", "lien_personnalise_id");
  Json out = Json::array();
  for (const auto& r : s.query("SELECT " + model.select_list() + " FROM liens_personnalises ORDER BY ordre, id")) {
    const auto lien = model.from_row(r);
    Json d = model.to_dict(lien);
    const auto found = names.find(lien.id);
    // A link tied to no specialty has no entry in the map; it gets an empty array, so the key is
    // present for each link.
    d["specialties"] = found == names.end() ? Json::array() : found->second;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace qn::superadmin
