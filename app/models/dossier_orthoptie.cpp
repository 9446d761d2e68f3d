// The orthoptic follow-up dossier: its enciphered document (read, migrated, written), its look-ups and
// its few document operations. The catalogues are in dossier_orthoptie_catalogues.cpp.
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/models/cabinet.hpp"
#include "app/models/model_error.hpp"
#include "app/models/reeducation.hpp"
#include "app/models/secure_field_cipher.hpp"
#include "app/models/user.hpp"
#include "app/models/user_session.hpp"
#include "framework/http/json_body.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::models {

namespace {

using Json = nlohmann::ordered_json;

// Each statement filters on the practice and the active flag, so another practice's dossier looks
// the same as one that does not exist.
struct DossierStatements {
  std::string by_patient, locked, of_protocol;
};

const DossierStatements& dossier_statements() {
  static const DossierStatements q = [] {
    const std::string cols = DossierOrthoptie::fields().select_list();
    DossierStatements out;
    out.by_patient = "SELECT " + cols +
                     " FROM \"dossiers_orthoptie\" WHERE \"patient_id\" = :patient_id AND \"cabinet_id\" = :cabinet_id"
                     " AND \"is_active\" = :active ORDER BY \"created_at\" DESC, \"id\"";
    out.locked = "SELECT " + cols +
                 " FROM \"dossiers_orthoptie\" WHERE \"id\" = :id AND \"cabinet_id\" = :cabinet_id AND \"is_active\" = :active";
    // Leaves out one dossier by id, so that a dossier can be checked against the others of its
    // patient and protocol without finding itself.
    out.of_protocol = "SELECT " + cols +
                      " FROM \"dossiers_orthoptie\" WHERE \"patient_id\" = :patient_id AND \"cabinet_id\" = :cabinet_id"
                      " AND \"type_protocole\" = :protocole AND \"is_active\" = :active AND \"id\" <> :except_id"
                      " ORDER BY \"created_at\" DESC LIMIT 1";
    return out;
  }();
  return q;
}

// The empty shape that the add and update operations expect: an object for bilan, arrays for
// objectifs and seances.
Json default_document(int schema_version) {
  return Json{{"bilan", Json::object()},
              {"objectifs", Json::array()},
              {"seances", Json::array()},
              {"_schema_version", schema_version}};
}

// "YYYY-MM-DDTHH:MM:SS.ffffff", UTC without zone.
std::string now_with_microseconds() {
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  // Whole seconds are split off first, which leaves 0 to 999999 microseconds. The zero padding
  // matters: 1500 microseconds must read .001500, not .1500.
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto micros = (now - secs).count();
  char frac[24];
  std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
  return sql::format_iso(secs) + frac;
}

Json iso_or_null(const std::optional<sql::Timestamp>& t) { return t ? Json(sql::format_iso(*t)) : Json(nullptr); }

}  // namespace

// The comparison is exact, so "idc" is refused. save() relies on this test before it writes.
bool DossierOrthoptie::is_protocol(std::string_view code) { return code == "IDC" || code == "NV"; }

bool DossierOrthoptie::follow_up_open_to(sql::Session& s, const User& user) {
  // The tests on the user alone come first and spare the database look-up. An administrator passes
  // the role test but still needs a practice whose specialty is orthoptics.
  if (user.cabinet_id == 0 || (!user.is_orthoptiste() && !user.is_admin())) return false;
  const auto cabinet = Cabinet::find(s, user.cabinet_id);
  return cabinet && cabinet->specialty && cabinet->specialty->technical_name == "orthoptiste";
}

DossierOrthoptie DossierOrthoptie::create_for_patient(sql::Session& s, const SecureFieldCipher& cipher,
                                                      std::int64_t patient_id, std::int64_t cabinet_id,
                                                      std::int64_t user_id, const std::string& protocole) {
  DossierOrthoptie d;
  // cabinet_id and schema_version must be set before set_data, which enciphers for that practice
  // and stamps that version into the document.
  d.patient_id = patient_id;
  d.cabinet_id = cabinet_id;
  d.created_by = user_id;
  d.type_protocole = protocole;
  d.schema_version = 1;
  d.data_version = 1;
  const Json document = default_document(d.schema_version);
  d.set_data(cipher, &document);
  d = create(s, std::move(d));
  // Commits the session, so whatever the caller has pending in the same transaction is committed
  // too.
  s.commit();
  return d;
}

std::vector<DossierOrthoptie> DossierOrthoptie::get_for_patient(sql::Session& s, std::int64_t patient_id,
                                                                std::int64_t cabinet_id) {
  std::vector<DossierOrthoptie> out;
  for (const auto& r : s.query(dossier_statements().by_patient,
                               {{"patient_id", patient_id}, {"cabinet_id", cabinet_id}, {"active", true}}))
    out.push_back(fields().from_row(r));
  return out;
}

std::optional<DossierOrthoptie> DossierOrthoptie::find_active_locked(sql::Session& s, const std::string& id,
                                                                     std::int64_t cabinet_id) {
  // The lock is taken before the read so that the columns, data_version above all, are those left
  // by any earlier writer. Reading first could return values that change while waiting for the
  // lock.
  if (!s.lock_row("dossiers_orthoptie", std::string_view(id))) return std::nullopt;
  auto r = s.query_one(dossier_statements().locked, {{"id", id}, {"cabinet_id", cabinet_id}, {"active", true}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

std::optional<DossierOrthoptie> DossierOrthoptie::find_active_of_protocol(sql::Session& s, std::int64_t patient_id,
                                                                          std::int64_t cabinet_id,
                                                                          const std::string& protocole,
                                                                          const std::string& except_id) {
  auto r = s.query_one(dossier_statements().of_protocol, {{"patient_id", patient_id},
                                                          {"cabinet_id", cabinet_id},
                                                          {"protocole", protocole},
                                                          {"active", true},
                                                          {"except_id", except_id}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

void DossierOrthoptie::save(sql::Session& s) {
  // Checked before anything changes, so a refused protocol leaves both updated_at and the row as
  // they were.
  if (!is_protocol(type_protocole)) throw ModelError(kBadProtocol);
  updated_at = sql::utc_now();
  // Writes every column the model lists except id, with text of the form SET "a" = :a, "b" = :b.
  // There is no commit here; save_with_version_check adds it.
  auto params = fields().update_params(*this);
  std::string sql = "UPDATE \"dossiers_orthoptie\" SET ";
  bool first = true;
  for (const auto& [name, value] : params) {
    if (name == "id") continue;
    if (!first) sql += ", ";
    first = false;
    sql += "\"" + name + "\" = :" + name;
  }
  sql += " WHERE \"id\" = :qn_key";
  // The key is bound under a name of its own, apart from the column parameters, and appended only
  // after the loop has finished with params.
  params.emplace_back("qn_key", id);
  s.execute(sql, params);
}

// Deletes the row itself instead of clearing is_active, and leaves the commit to the caller.
void DossierOrthoptie::remove(sql::Session& s) const {
  s.execute("DELETE FROM \"dossiers_orthoptie\" WHERE \"id\" = :id", {{"id", id}});
}

nlohmann::ordered_json DossierOrthoptie::data(const SecureFieldCipher& cipher) const {
  // A dossier without stored text is a new one, not a failure, and reads as the empty document.
  if (!data_encrypted || data_encrypted->empty()) return default_document(schema_version);
  const auto clear = cipher.decrypt_field(*data_encrypted, cabinet_id);
  // Unreadable text throws instead of reading as empty. Otherwise the next add_seance or
  // update_bilan would encipher a nearly empty document over the real one.
  if (!clear) throw ModelError(kLockedDossier);
  Json document;
  if (http::parse_json_text(*clear, document) != http::JsonText::ok || !document.is_object())
    throw ModelError(kLockedDossier);
  const auto version = document.find("_schema_version");
  // A document without an integer version counts as version 1.
  const int stored = version != document.end() && version->is_number_integer() ? version->get<int>() : 1;
  // Older documents are completed in the returned copy only; the column changes when a caller
  // passes the copy to set_data and saves. Sessions without a duration get the protocol's usual
  // one, or 20 if the catalogue lacks the protocol. Existing durations are kept, so running this
  // twice changes nothing more.
  if (stored < kDocumentSchema) {
    const auto& config = PROTOCOLS();
    const auto entry = config.find(type_protocole);
    const int duree = entry != config.end() ? entry->at("duree_seance").get<int>() : 20;
    auto rows = document.find("seances");
    if (rows != document.end() && rows->is_array())
      for (auto& row : *rows)
        if (row.is_object() && !row.contains("duree")) row["duree"] = duree;
    document["_schema_version"] = kDocumentSchema;
  }
  return document;
}

// Changes only the object in memory; save() has to follow. A null pointer and a JSON null both
// empty the column, which data() then reads as the default document.
void DossierOrthoptie::set_data(const SecureFieldCipher& cipher, const nlohmann::ordered_json* document) {
  if (!document || document->is_null()) {
    data_encrypted.reset();
    return;
  }
  Json stamped = *document;
  // The stamp goes on a copy, so the caller's document stays as it was, and it replaces whatever
  // version that document carried.
  stamped["_schema_version"] = schema_version;
  // The replace handler turns invalid UTF-8 into the replacement character where the default would
  // throw. The practice's id must be the one data() later deciphers with.
  const auto sealed = cipher.encrypt_field(stamped.dump(-1, ' ', false, Json::error_handler_t::replace), cabinet_id);
  // An empty result is refused because data() would take it for a dossier without a document. The
  // throw comes before the assignment, so the previous text is kept.
  if (!sealed || sealed->empty()) throw ModelError(kLockedDossier);
  data_encrypted = *sealed;
}

const nlohmann::ordered_json& DossierOrthoptie::get_protocole_config() const {
  const auto& config = PROTOCOLS();
  const auto entry = config.find(type_protocole);
  // An unknown protocol gets the IDC entry. The reference points into the shared catalogue, not
  // into this object.
  return entry != config.end() ? *entry : config.at("IDC");
}

// Like the other document operations, it deciphers the whole document, changes it and enciphers it
// again, so two of them in a row build on each other before any save.
nlohmann::ordered_json DossierOrthoptie::add_objectif(const SecureFieldCipher& cipher, const std::string& description) {
  Json document = data(cipher);
  Json objectif{{"id", "obj-" + new_uuid4().substr(0, 8)},
                {"description", description},
                {"statut", "en_cours"},
                {"created_at", now_with_microseconds()}};
  auto& list = document["objectifs"];
  // Indexing a missing key inserts null, so this covers an absent list as well as one of the wrong
  // kind.
  if (!list.is_array()) list = Json::array();
  list.push_back(objectif);
  set_data(cipher, &document);
  return objectif;
}

void DossierOrthoptie::update_bilan(const SecureFieldCipher& cipher, const nlohmann::ordered_json& values) {
  Json document = data(cipher);
  auto& bilan = document["bilan"];
  if (!bilan.is_object()) bilan = Json::object();
  // The merge is one level deep: {"a":{"x":1}} updated with {"a":{"y":2}} ends as {"a":{"y":2}}.
  // Keys not mentioned stay, and a null value is stored as null, not removed.
  if (values.is_object())
    for (const auto& [key, value] : values.items()) bilan[key] = value;
  set_data(cipher, &document);
}

nlohmann::ordered_json DossierOrthoptie::add_seance(const SecureFieldCipher& cipher,
                                                    const std::vector<std::string>& exercices, const std::string& notes,
                                                    std::optional<int> duree) {
  Json document = data(cipher);
  auto& rows = document["seances"];
  if (!rows.is_array()) rows = Json::array();
  const auto& config = PROTOCOLS();
  const auto entry = config.find(type_protocole);
  const int default_duree = entry != config.end() ? entry->at("duree_seance").get<int>() : 20;
  // numero is taken before the row is appended: with three sessions present the new one is number
  // 4. The date is the current UTC day. A given duration wins even when it is 0, since only an
  // absent one falls back to the default.
  Json row{{"id", "s-" + new_uuid4().substr(0, 8)},
           {"numero", rows.size() + 1},
           {"date", sql::format_iso(std::chrono::floor<std::chrono::days>(sql::utc_now())).substr(0, 10)},
           {"exercices", exercices},
           {"notes", notes},
           {"duree", duree.value_or(default_duree)},
           {"statut", "planifie"}};
  rows.push_back(row);
  set_data(cipher, &document);
  return row;
}

bool DossierOrthoptie::save_with_version_check(sql::Session& s, int expected_version) {
  // With expected_version 3, a dossier loaded at 3 is saved as 4, while one already at 4 answers
  // false with nothing written. The comparison uses the loaded object, not the UPDATE, so load it
  // through find_active_locked in the same transaction.
  if (data_version != expected_version) return false;
  data_version += 1;
  save(s);
  s.commit();
  return true;
}

nlohmann::ordered_json DossierOrthoptie::to_dict(const SecureFieldCipher& cipher, bool include_data) const {
  Json out{{"id", id},
           {"patient_id", patient_id},
           {"type_protocole", type_protocole},
           {"data_version", data_version},
           {"created_at", iso_or_null(created_at)},
           {"updated_at", iso_or_null(updated_at)},
           {"is_active", is_active}};
  // Only this step deciphers, and it can throw ModelError; without include_data even a dossier
  // whose text cannot be read can be listed.
  if (include_data) out["data"] = data(cipher);
  return out;
}

}  // namespace qn::models
