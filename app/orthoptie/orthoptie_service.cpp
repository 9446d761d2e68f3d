/*
 * Keeps a patient's orthoptic dossier, a JSON document read and written through the cipher, in
 * step with the rehabilitation and billing sessions stored in their own tables. Adding a row
 * creates the linked records and the document entry in one transaction; saving the document
 * compares it with the stored one, then updates or deletes the linked records of the rows that
 * changed. Both first compare the caller's expected version with the dossier's and answer 409 when
 * they differ. Refusals roll back before throwing, and the audit row is written last so that it
 * cannot undo a change.
 */
#include "app/orthoptie/orthoptie_service.hpp"

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/models/comptabilite.hpp"
#include "app/models/model_error.hpp"
#include "app/models/patient.hpp"
#include "app/models/reeducation.hpp"
#include "app/models/secure_field_cipher.hpp"
#include "app/models/session_type.hpp"
#include "app/models/user_session.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/billing/comptabilite_service.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/iso_date.hpp"
#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::orthoptie {

namespace {

using models::ActeType;
using models::DossierOrthoptie;
using models::Seance;
using models::SeanceReeducation;

constexpr const char* kJsonRequired = "Données JSON requises";
constexpr const char* kBadDate = "Date de séance invalide";

// Rolls the unit of work back and raises a validation refusal as the 400 the page reads.
[[noreturn]] void refuse(sql::Session& s, const std::string& text, int status = 400) {
  // Drops the uncommitted writes and releases the row locks before the exception leaves, so a
  // half-done synchronisation cannot be carried into a later commit.
  s.rollback();
  throw http::UserError(text, status);
}

// Runs `work`, turning a model's validation error (the locked dossier, a refused act) into a 400.
template <class F>
auto validated(sql::Session& s, F&& work) {
  // Only ModelError is translated. A UserError raised by refuse() inside the work passes through
  // with its own status, which lets sync_rows refuse from within save's block.
  try {
    return work();
  } catch (const models::ModelError& e) {
    refuse(s, e.what());
  }
}

// The audit row follows the commit: the change is stored whatever happens to it, so its failure is
// logged and the answer still reports the change.
void audit_after(sql::Session& s, const services::Actor& actor, const std::string& action, const std::string& details) {
  try {
    services::audit::log_action(s, actor.user_id, action, {.details = details, .cabinet_id = actor.cabinet_id},
                                actor.ctx);
  } catch (const std::exception& e) {
    // The failed statement may have left the transaction unusable, so it is cleared for whatever
    // uses the session next. A second failure is swallowed so that the first one still gets
    // logged.
    try {
      s.rollback();
    } catch (const std::exception&) {
    }
    QN_LOG_ERROR("Erreur journal d'audit {}: {}", action, e.what());
  }
}

// Accepts the null pointer that member() returns. Zero, false and text made only of spaces are not
// blank.
bool is_blank(const Json* v) {
  return !v || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty());
}

// The pointer leads into obj, so obj must outlive it and stay unchanged. A key holding JSON null
// gives a non-null pointer, which is why callers test is_null() as well.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A body that is absent, null or an empty object.
bool is_empty_body(const Json& body) { return body.is_null() || (body.is_object() && body.empty()); }

// The same keys with the same values, whatever the keys' order (the ordered document compares in
// order). Recursion follows the values' nesting, which the body reader bounds.
bool same_value(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    // Keys are unique within an object, so equal sizes plus every key of one found in the other
    // prove the key sets equal.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      const auto other = b.find(key);
      if (other == b.end() || !same_value(value, *other)) return false;
    }
    return true;
  }
  // Unlike object keys, array elements must stand in the same order.
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  // Numbers compare by value, so 1 and 1.0 are equal here.
  return a == b;
}

// Other values become their JSON form: 12 gives "12" and true gives "true". Text is returned
// without quotes.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The value of a column of a posted row as the rehabilitation session stores it.
Json column_value(const Json& row, const std::string& key) {
  // Missing and null both become empty text, so a saved session carries each configured column.
  const Json* v = member(row, key.c_str());
  return v && !v->is_null() ? *v : Json("");
}

// The first select column holding a value, else the protocol code.
std::string axis_of(const Json& row, const Json& config, const std::string& protocole) {
  // Columns are tried in the configuration's order. A row of protocol NV whose select columns are
  // all blank gives "NV".
  for (const auto& col : config.at("columns")) {
    if (col.at("type") != "select") continue;
    const Json* v = member(row, col.at("key").get_ref<const std::string&>().c_str());
    if (!is_blank(v)) return text_of(*v);
  }
  return protocole;
}

// Blank notes become no value rather than empty text.
std::optional<std::string> observations_of(const Json& row) {
  const Json* v = member(row, "notes");
  if (is_blank(v)) return std::nullopt;
  return text_of(*v);
}

// Absent, null and 0 mean the row has no linked session. Any other value that is not an integer,
// even the text "12", gives -1, so sync_rows looks it up and refuses the save instead of silently
// treating the row as unlinked.
std::optional<std::int64_t> link_of(const Json& row) {
  const Json* v = member(row, "reeducation_id");
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number_integer()) {
    const auto id = v->get<std::int64_t>();
    return id == 0 ? std::nullopt : std::optional<std::int64_t>(id);
  }
  return -1;  // a link that names no session
}

struct OrthoptieStatements {
  std::string active_acts, reeducations, billings, move_billing, delete_billing, delete_values, delete_reeducation;
};

// Built on the first call and shared afterwards; C++ makes the initialisation of a local static
// thread-safe. The column lists come from the models, so they match what from_row expects.
const OrthoptieStatements& orthoptie_statements() {
  static const OrthoptieStatements q = [] {
    OrthoptieStatements out;
    out.active_acts = "SELECT " + ActeType::fields().select_list() +
                      " FROM acte_types WHERE cabinet_id = :cabinet_id AND is_active = :active ORDER BY id";
    // Completed by the caller with the list of identifiers.
    out.reeducations = "SELECT " + SeanceReeducation::fields().select_list() +
                       " FROM seances_reeducation WHERE cabinet_id = :cabinet_id AND patient_id = :patient_id";
    // Also completed by the caller with a list of identifiers, this time on seance_reeducation_id.
    out.billings = "SELECT " + Seance::fields().select_list() +
                   " FROM seances WHERE cabinet_id = :cabinet_id AND patient_id = :patient_id";
    // The link comes from the dossier's document, so practice and patient are matched too: a wrong
    // link then changes no one else's billing.
    out.move_billing = "UPDATE seances SET date_seance = :date_seance, updated_at = :now WHERE seance_reeducation_id = :id"
                       " AND cabinet_id = :cabinet_id AND patient_id = :patient_id";
    out.delete_billing = "DELETE FROM seances WHERE seance_reeducation_id = :id AND cabinet_id = :cabinet_id"
                         " AND patient_id = :patient_id";
    // This statement and the next filter on the id alone. sync_rows runs them only after finding
    // that id under the dossier's own practice and patient; any new caller must do the same.
    out.delete_values = "DELETE FROM session_field_values WHERE seance_id = :id";
    out.delete_reeducation = "DELETE FROM seances_reeducation WHERE id = :id";
    return out;
  }();
  return q;
}

std::vector<ActeType> active_acts(sql::Session& s, std::int64_t cabinet_id) {
  std::vector<ActeType> out;
  for (const auto& r : s.query(orthoptie_statements().active_acts, {{"cabinet_id", cabinet_id}, {"active", true}}))
    out.push_back(ActeType::fields().from_row(r));
  return out;
}

// Returns a pointer into acts, so the vector must outlive it. Null covers an unknown id, an act
// missing from the active list and an act of another category.
const ActeType* reeducation_act(const std::vector<ActeType>& acts, std::int64_t id) {
  for (const auto& a : acts)
    if (a.id == id && ActeType::normalized_categorie(a.categorie) == "reeducation") return &a;
  return nullptr;
}

// Prefix "s-" gives ten characters, the prefix and the first eight hexadecimal digits of a UUID.
// sync_rows matches posted rows to stored ones by this id.
std::string new_short_id(const char* prefix) { return prefix + models::new_uuid4().substr(0, 8); }

// Holds no key: nothing enciphers or deciphers.
class KeylessCipher final : public models::SecureFieldCipher {
 public:
  std::optional<std::string> encrypt_field(std::string_view, std::int64_t) const override { return std::nullopt; }
  std::optional<std::string> decrypt_field(std::string_view, std::int64_t) const override { return std::nullopt; }
  std::optional<std::string> compute_blind_index(std::string_view, std::int64_t) const override { return std::nullopt; }
};

}  // namespace

// A null cipher is replaced by the keyless one, so cipher_ is never null and the methods
// dereference it without a check.
OrthoptieService::OrthoptieService(std::shared_ptr<const models::SecureFieldCipher> cipher,
                                   std::shared_ptr<services::RedisService> cache)
    : cipher_(cipher ? std::move(cipher) : std::make_shared<KeylessCipher>()), cache_(std::move(cache)) {}

// Checks the form of the request only; whether the patient exists in the practice is left to
// create().
CreateDossierInput CreateDossierInput::from_json(const Json& body) {
  if (is_empty_body(body) || !body.is_object()) throw http::UserError(kJsonRequired);
  const Json* patient = member(body, "patient_id");
  const Json* protocole = member(body, "type_protocole");
  if (is_blank(patient) || is_blank(protocole)) throw http::UserError("patient_id et type_protocole requis");
  if (!protocole->is_string() || !DossierOrthoptie::is_protocol(protocole->get_ref<const std::string&>()))
    throw http::UserError("type_protocole doit être IDC ou NV");
  CreateDossierInput in;
  in.type_protocole = protocole->get<std::string>();
  if (patient->is_number_integer()) {
    in.patient_id = patient->get<std::int64_t>();
  } else if (patient->is_string()) {
    // A form may send the number as text; anything else names no patient.
    const auto& t = patient->get_ref<const std::string&>();
    std::int64_t v = 0;
    bool digits = !t.empty() && t.size() <= 18;
    for (const char c : t) {
      if (c < '0' || c > '9') digits = false;
      else v = v * 10 + (c - '0');
    }
    // The text "42" gives 42, while "4a" gives 0, which create() then looks up like any other
    // number.
    in.patient_id = digits ? v : 0;
  }
  return in;
}

// A document that cannot be read stops the whole list with a user error, rather than showing that
// dossier as empty, where a later save could overwrite its content.
Json OrthoptieService::dossiers_for_page(sql::Session& s, const models::Patient& patient,
                                         std::int64_t cabinet_id) const {
  Json out = Json::array();
  for (const auto& d : DossierOrthoptie::get_for_patient(s, patient.id, cabinet_id)) {
    Json entry = d.to_dict(*cipher_, false);
    try {
      entry["data"] = d.data(*cipher_);
    } catch (const models::ModelError& e) {
      throw http::UserError(e.what());
    }
    entry["protocole_config"] = d.get_protocole_config();
    entry["exercices_disponibles"] = d.get_exercices_disponibles();
    out.push_back(std::move(entry));
  }
  return out;
}

Json OrthoptieService::acts_for_page(sql::Session& s, std::int64_t cabinet_id) {
  const auto acts = active_acts(s, cabinet_id);
  // The rate is stored in hundredths: 2550 is sent as 25.5. An act without a duration sends null.
  const auto act_entry = [](const ActeType& a, const std::string& tech) {
    return Json{{"id", a.id},
                {"session_type_tech", tech},
                {"nom", a.nom},
                {"tarif", static_cast<double>(a.tarif_ngap_ccam) / 100.0},
                {"duree", a.duree_minutes ? Json(*a.duree_minutes) : Json(nullptr)}};
  };
  Json out = Json::array();
  // One entry per session type, so an act linked to two types appears twice under different
  // technical names.
  for (const auto& t : models::SessionType::get_for_cabinet(s, cabinet_id))
    if (t.acte_type_id)
      if (const auto* a = reeducation_act(acts, *t.acte_type_id)) out.push_back(act_entry(*a, t.technical_name));
  // No session type leads to a usable act: the rehabilitation acts are offered directly, with an
  // empty technical name.
  if (out.empty())
    for (const auto& a : acts)
      if (ActeType::normalized_categorie(a.categorie) == "reeducation") out.push_back(act_entry(a, ""));
  return out;
}

// The patient is looked up within the actor's practice. An existing active dossier of the same
// protocol is answered with 409 and its id instead of creating a second one.
Outcome OrthoptieService::create(sql::Session& s, const services::Actor& actor, const CreateDossierInput& in) const {
  const auto patient = models::Patient::find_in_cabinet(s, in.patient_id, actor.cabinet_id);
  if (!patient) throw http::NotFound("Patient non trouvé");
  if (const auto existing =
          DossierOrthoptie::find_active_of_protocol(s, patient->id, actor.cabinet_id, in.type_protocole)) {
    // Nothing was written; this ends the transaction opened by the reads.
    s.rollback();
    return {409, Json{{"error", "Un dossier " + in.type_protocole + " existe déjà pour ce patient"},
                      {"existing_id", existing->id}}};
  }
  const auto dossier = validated(s, [&] {
    return DossierOrthoptie::create_for_patient(s, *cipher_, patient->id, actor.cabinet_id, actor.user_id,
                                                in.type_protocole);
  });
  audit_after(s, actor, "create_dossier_orthoptie",
              "Création dossier " + in.type_protocole + " pour " + patient->prenom + " " + patient->nom);
  return {201, Json{{"success", true}, {"dossier", validated(s, [&] { return dossier.to_dict(*cipher_); })}}};
}

// Replaces the whole document if the caller worked from the current version. With data_version 4,
// a body expecting 4 is stored as version 5, and another page still expecting 4 then gets the
// conflict answer.
Outcome OrthoptieService::save(sql::Session& s, const services::Actor& actor, DossierOrthoptie& dossier,
                               const Json& body) const {
  if (is_empty_body(body) || !body.is_object()) refuse(s, kJsonRequired);
  const Json* expected = member(body, "expected_version");
  const Json* data = member(body, "data");
  if (!expected || expected->is_null() || !data || data->is_null()) refuse(s, "expected_version et data requis");
  // A version that is not an integer counts as a conflict, not as a malformed request. The answer
  // carries the stored data so that the page can show or merge it.
  if (!expected->is_number_integer() || expected->get<std::int64_t>() != dossier.data_version) {
    Json current = validated(s, [&] { return dossier.data(*cipher_); });
    s.rollback();
    return {409, Json{{"error", "conflict"},
                      {"message", "Le dossier a été modifié par un autre utilisateur"},
                      {"current_version", dossier.data_version},
                      {"current_data", std::move(current)}}};
  }
  // sync_rows must come before set_data: it reads the stored document from the dossier to find
  // what changed, and after set_data it would compare the new data with itself.
  const bool billing_moved = validated(s, [&] {
    const bool moved = sync_rows(s, dossier, *data);
    dossier.set_data(*cipher_, data);
    dossier.data_version += 1;
    dossier.save(s);
    return moved;
  });
  s.commit();
  // Dropped after the commit, since a request refilling the cache earlier would read the old rows
  // and keep them. A save that touched no billing row leaves the caches alone.
  if (billing_moved) services::drop_billing_caches(cache_.get(), dossier.cabinet_id);
  audit_after(s, actor, "update_dossier_orthoptie", "Mise à jour dossier " + dossier.type_protocole);
  return {200, Json{{"success", true}, {"new_version", dossier.data_version}}};
}

// Applies the differences between the stored and the posted rows to the linked sessions, and
// returns true if a billing session was moved or deleted. It neither commits nor stores the
// document; the caller does both in the same transaction.
bool OrthoptieService::sync_rows(sql::Session& s, const DossierOrthoptie& dossier, const Json& new_data) const {
  static const Json kNoRows = Json::array();
  if (!new_data.is_object()) refuse(s, "Données de suivi invalides");
  const Json* posted_rows = member(new_data, "seances");
  // A document without "seances" counts as one with no rows: each stored row is then treated as
  // removed and its linked sessions are deleted, unless billing forbids it.
  if (!posted_rows) posted_rows = &kNoRows;
  if (!posted_rows->is_array()) refuse(s, "Données de suivi invalides");

  const Json stored_doc = validated(s, [&] { return dossier.data(*cipher_); });
  const Json* stored_rows = member(stored_doc, "seances");
  if (!stored_rows || !stored_rows->is_array()) stored_rows = &kNoRows;
  // The pointers lead into stored_doc, which lives until the function returns. If two stored rows
  // share an id, the first one is kept.
  std::unordered_map<std::string, const Json*> stored_by_id;
  for (const auto& row : *stored_rows) {
    const Json* id = member(row, "id");
    if (id && id->is_string()) stored_by_id.emplace(id->get<std::string>(), &row);
  }

  // Every check before any change, in the posted order.
  std::unordered_map<std::string, std::pair<const Json*, sql::Timestamp>> posted_by_id;
  for (const auto& row : *posted_rows) {
    const Json* id = member(row, "id");
    if (!id || !id->is_string()) refuse(s, "Identifiant de séance invalide");
    const auto& key = id->get_ref<const std::string&>();
    const auto stored = stored_by_id.find(key);
    // An unknown id or one posted twice is refused, so a row can only come into being through
    // add_seance, which also creates its linked sessions.
    if (stored == stored_by_id.end() || posted_by_id.contains(key))
      refuse(s, "Utilisez Ajouter une séance pour créer une ligne");
    // The link and the act's name are set by the server. Missing and null count as equal, so a
    // page that drops an empty key is not refused.
    for (const char* link : {"reeducation_id", "acte_nom"}) {
      const Json* mine = member(row, link);
      const Json* theirs = member(*stored->second, link);
      const Json a = mine ? *mine : Json(nullptr);
      const Json b = theirs ? *theirs : Json(nullptr);
      if (!same_value(a, b)) refuse(s, "Le lien comptable ne peut pas être modifié");
    }
    const Json* date = member(row, "date");
    // Each posted row needs a valid date, even an unchanged or unlinked one. The parsed day is
    // kept beside the row for the update below.
    const auto day = date && date->is_string() ? utils::parse_iso8601_day(date->get_ref<const std::string&>())
                                               : std::nullopt;
    if (!day) refuse(s, kBadDate);
    posted_by_id.emplace(key, std::make_pair(&row, *day));
  }

  // The rows whose linked sessions change, in the stored order; rows left as stored, and rows without a
  // link, cost no query.
  struct Change {
    // Both pointers lead into stored_doc and posted_by_id, which must not change once the list is
    // being built.
    const Json* stored;
    const std::pair<const Json*, sql::Timestamp>* posted;  // null: removed
    std::int64_t link;
  };
  std::vector<Change> changes;
  for (const auto& stored : *stored_rows) {
    const Json* id = member(stored, "id");
    if (!id || !id->is_string()) continue;
    const auto posted = posted_by_id.find(id->get<std::string>());
    const bool removed = posted == posted_by_id.end();
    if (!removed && same_value(*posted->second.first, stored)) continue;
    const auto link = link_of(stored);
    if (!link) continue;
    changes.push_back({&stored, removed ? nullptr : &posted->second, *link});
  }
  if (changes.empty()) return false;

  // The linked rehabilitation sessions and their billing sessions, read and locked in two queries.
  const auto& q = orthoptie_statements();
  sql::Params params{{"cabinet_id", dossier.cabinet_id}, {"patient_id", dossier.patient_id}};
  std::string in_list;
  // Two changes give ":link0, :link1", with the ids bound as parameters. The early return above
  // guarantees at least one, as an empty IN list is not valid in PostgreSQL.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const std::string name = "link" + std::to_string(i);
    in_list += (i ? ", :" : ":") + name;
    params.emplace_back(name, changes[i].link);
  }
  // SQLite has no FOR UPDATE clause. Where it applies, reading in id order makes concurrent saves
  // lock rows in the same order, which lowers the risk of a deadlock.
  const std::string lock = s.is_postgresql() ? " FOR UPDATE" : "";
  std::unordered_map<std::int64_t, SeanceReeducation> sessions;
  for (const auto& r : s.query(q.reeducations + " AND id IN (" + in_list + ") ORDER BY id" + lock, params)) {
    auto seance = SeanceReeducation::fields().from_row(r);
    sessions.emplace(seance.id, std::move(seance));
  }
  // Grouped by rehabilitation session, since one may have several billing sessions and each must
  // pass the check below.
  std::unordered_map<std::int64_t, std::vector<Seance>> billing;
  for (const auto& r : s.query(q.billings + " AND seance_reeducation_id IN (" + in_list + ") ORDER BY id" + lock, params)) {
    auto b = Seance::fields().from_row(r);
    billing[b.seance_reeducation_id.value_or(0)].push_back(std::move(b));
  }

  const Json& config = dossier.get_protocole_config();
  bool billing_changed = false;
  for (const auto& change : changes) {
    const auto found = sessions.find(change.link);
    // Also reached when the session belongs to another patient or practice, as the query filters
    // on both. The refusal undoes the changes already made for earlier rows.
    if (found == sessions.end()) refuse(s, "Séance liée introuvable ; vérifiez la rééducation");
    auto& seance = found->second;
    const Json* old_date = member(*change.stored, "date");
    const Json* new_date = change.posted ? member(*change.posted->first, "date") : nullptr;
    // A removal counts as a move. Dates are compared as text, so the same day written differently
    // counts as moved too.
    const bool moved = !change.posted || !old_date || text_of(*old_date) != text_of(*new_date);
    // One billing session that has left the waiting status, was sent or was paid blocks the whole
    // save. Edits that keep the date skip this check.
    if (moved)
      for (const auto& b : billing[change.link])
        if (b.statut != Seance::kStatutEnAttente || b.date_envoi_fse || b.date_paiement)
          refuse(s, "Cette séance est déjà traitée en comptabilité : modification de date ou suppression impossible");

    sql::Params by_id{{"cabinet_id", dossier.cabinet_id}, {"patient_id", dossier.patient_id}, {"id", change.link}};
    if (!change.posted) {
      // Records that point at the session go before the session itself. The statement stands left
      // of the || so that it runs for each change; the other way round, it would be skipped once
      // billing_changed is true.
      billing_changed = s.execute(q.delete_billing, by_id) > 0 || billing_changed;
      s.execute(q.delete_values, {{"id", change.link}});
      s.execute(q.delete_reeducation, {{"id", change.link}});
      continue;
    }
    const Json& row = *change.posted->first;
    seance.date_seance = change.posted->second;
    // Rebuilt from the protocol's columns, so keys of the row outside the configuration stay in
    // the document only.
    Json details = Json::object();
    for (const auto& col : config.at("columns")) {
      const auto& key = col.at("key").get_ref<const std::string&>();
      details[key] = column_value(row, key);
    }
    seance.details = std::move(details);
    seance.observations = observations_of(row);
    seance.axe_travaille = axis_of(row, config, dossier.type_protocole);
    seance.save(s);
    // The billing sessions follow a date change only: an edit of the notes leaves a processed one alone.
    if (moved) {
      by_id.emplace_back("date_seance", utils::iso_date(seance.date_seance));
      by_id.emplace_back("now", sql::utc_now());
      // As with the deletion, the update stands first so that short-circuiting cannot skip it.
      billing_changed = s.execute(q.move_billing, by_id) > 0 || billing_changed;
    }
  }
  return billing_changed;
}

// Works in three stages: choose the act, build the row and the session, then store everything
// under one commit. Only the last stage writes, so the refusals before it leave no trace.
Outcome OrthoptieService::add_seance(sql::Session& s, const services::Actor& actor, DossierOrthoptie& dossier,
                                     const Json& body) const {
  if (is_empty_body(body) || !body.is_object()) refuse(s, kJsonRequired);
  static const Json kEmptyRow = Json::object();
  const Json* expected = member(body, "expected_version");
  const Json* posted = member(body, "seance");
  // The row may be left out: the session is then dated today with no column values.
  if (!posted || posted->is_null()) posted = &kEmptyRow;
  if (!expected || expected->is_null() || !posted->is_object())
    refuse(s, "expected_version et séance valides requis");
  // Unlike save, the conflict answer carries only the version, not the stored data.
  if (!expected->is_number_integer() || expected->get<std::int64_t>() != dossier.data_version) {
    s.rollback();
    return {409, Json{{"error", "conflict"}, {"current_version", dossier.data_version}}};
  }

  const std::string& protocole = dossier.type_protocole;
  const Json& config = dossier.get_protocole_config();
  // The protocol's duration is the default; the chosen act's own duration replaces it when there
  // is one.
  int duree = config.at("duree_seance").get<int>();
  std::string type_name = protocole;
  const auto acts = active_acts(s, actor.cabinet_id);
  std::optional<std::int64_t> act_id;
  const Json* wanted = member(body, "acte_type_id");
  // Blank or 0 means no choice was made, and the protocol's default session type decides. An id
  // sent as text, such as "12", is not converted and is refused.
  if (!is_blank(wanted) && !(wanted->is_number() && wanted->get<double>() == 0)) {
    const ActeType* act = wanted->is_number_integer() ? reeducation_act(acts, wanted->get<std::int64_t>()) : nullptr;
    if (!act) refuse(s, "Acte de rééducation invalide");
    act_id = act->id;
    if (act->duree_minutes) duree = *act->duree_minutes;
    // The first session type linked to the act names the session; without one, the protocol code
    // stays as the name.
    for (const auto& t : models::SessionType::get_for_cabinet(s, actor.cabinet_id))
      if (t.acte_type_id == act->id) {
        type_name = t.technical_name;
        break;
      }
  } else {
    const auto type = models::SessionType::get_by_technical_name(
        s, actor.cabinet_id, protocole == "NV" ? "neurovisuelle" : "vision_binoculaire");
    if (type) {
      type_name = type->technical_name;
      if (type->acte_type_id) {
        // This id comes from the session type and may name an act that is inactive or of another
        // category; the lookup after both branches catches that.
        act_id = *type->acte_type_id;
        if (const auto* act = reeducation_act(acts, *act_id); act && act->duree_minutes) duree = *act->duree_minutes;
      }
    }
  }
  if (!act_id) refuse(s, "Sélectionnez un acte de rééducation pour créer la séance comptable");
  // Points into acts, which must stay alive and unchanged until the end of the method.
  const ActeType* act = reeducation_act(acts, *act_id);
  if (!act) refuse(s, "L’acte associé au protocole est invalide ou inactif");

  Json row = Json::object();
  // The id, the link and the act's name belong to the server. Copying them from the body would let
  // a caller attach the row to an existing session.
  for (const auto& [key, value] : posted->items())
    if (key != "id" && key != "reeducation_id" && key != "acte_nom") row[key] = value;
  row["id"] = new_short_id("s-");
  const Json* date = member(*posted, "date");
  // The default is the current day in UTC.
  std::string date_text = is_blank(date) ? utils::iso_date(utils::day_of(sql::utc_now())) : text_of(*date);
  // Null and empty text have already become today's date. A value of another type, such as the
  // number 20240305, is refused even though text_of gave it a text form.
  if (!date || !date->is_string()) {
    if (!is_blank(date)) refuse(s, kBadDate);
  }
  row["date"] = date_text;
  row["acte_nom"] = act->nom;
  const auto day = utils::parse_iso8601_day(date_text);
  if (!day) refuse(s, kBadDate);

  SeanceReeducation seance;
  seance.cabinet_id = actor.cabinet_id;
  seance.patient_id = dossier.patient_id;
  seance.date_seance = *day;
  seance.type_reeducation = type_name;
  seance.axe_travaille = axis_of(row, config, protocole);
  seance.duree = duree;
  seance.observations = observations_of(row);
  seance.created_by = actor.user_id;
  Json details = Json::object();
  for (const auto& col : config.at("columns")) {
    const auto& key = col.at("key").get_ref<const std::string&>();
    // Blank columns are left out here, whereas sync_rows stores them as empty text when the row is
    // edited later.
    if (const Json* v = member(row, key.c_str()); !is_blank(v)) details[key] = *v;
  }
  seance.details = std::move(details);

  // The order matters: creating the session yields the id that the row must carry, billing starts
  // from the created session, and the document is stored last with the completed row. An exception
  // on the way prevents the commit below.
  Json rows = validated(s, [&] {
    Json document = dossier.data(*cipher_);
    seance = SeanceReeducation::create(s, std::move(seance));
    row["reeducation_id"] = seance.id;
    const auto billed = services::ComptabiliteService::create_seance_from_reeducation(s, seance, act->id, false);
    if (billed) {
      // The billing service may have settled on another act than the one passed; the row then
      // shows the name of the act billed.
      for (const auto& a : acts)
        if (a.id == billed->acte_type_id) row["acte_nom"] = a.nom;
    }
    // Indexing creates a null entry when the key is absent, and the next line turns it into an
    // array.
    auto& list = document["seances"];
    if (!list.is_array()) list = Json::array();
    list.push_back(row);
    dossier.set_data(*cipher_, &document);
    dossier.data_version += 1;
    dossier.save(s);
    // Returned by value, so the answer holds its own copy of the rows after the document is gone.
    return list;
  });
  s.commit();
  services::drop_billing_caches(cache_.get(), actor.cabinet_id);
  audit_after(s, actor, "add_seance_orthoptie",
              "Ajout séance " + protocole + " (reeducation #" + std::to_string(seance.id) + ")");
  return {201, Json{{"success", true},
                    {"seance", row},
                    {"seances", std::move(rows)},
                    {"new_version", dossier.data_version},
                    {"reeducation_id", seance.id},
                    {"comptabilite_created", true}}};
}

// Asks for no expected version, as it only adds to the document. It still raises data_version, so
// a page opened earlier gets a conflict on its next save instead of overwriting the new objective.
Outcome OrthoptieService::add_objectif(sql::Session& s, DossierOrthoptie& dossier, const Json& body) const {
  if (body.is_null() || !body.is_object()) refuse(s, kJsonRequired);
  const Json* description = member(body, "description");
  std::string text = description && description->is_string() ? description->get<std::string>() : "";
  const auto first = text.find_first_not_of(" \t\r\n");
  // Trims both ends and keeps inner spaces: for "  a b " the first kept index is 2 and the last 4,
  // hence a length of 3 and the text "a b".
  text = first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  if (text.empty()) refuse(s, "Description requise");
  Json objectif = validated(s, [&] {
    auto o = dossier.add_objectif(*cipher_, text);
    dossier.data_version += 1;
    dossier.save(s);
    return o;
  });
  s.commit();
  return {201, Json{{"success", true}, {"objectif", std::move(objectif)}, {"version", dossier.data_version}}};
}

// Changes the active flag alone: the document, its version and the linked sessions stay as they
// are.
Outcome OrthoptieService::archive(sql::Session& s, const services::Actor& actor, DossierOrthoptie& dossier) const {
  dossier.is_active = false;
  dossier.save(s);
  s.commit();
  audit_after(s, actor, "archive_dossier_orthoptie", "Archivage dossier " + dossier.type_protocole);
  return {200, Json{{"success", true}}};
}

Outcome OrthoptieService::update_type(sql::Session& s, const services::Actor& actor, DossierOrthoptie& dossier,
                                      const Json& body) const {
  if (body.is_null() || !body.is_object()) refuse(s, kJsonRequired);
  const Json* wanted = member(body, "type_protocole");
  if (!wanted || !wanted->is_string() || !DossierOrthoptie::is_protocol(wanted->get_ref<const std::string&>()))
    refuse(s, DossierOrthoptie::kBadProtocol);
  const std::string next = wanted->get<std::string>();
  // Copied before the dossier changes, as the audit text names both protocols.
  const std::string previous = dossier.type_protocole;
  // Rows hold the columns of their protocol, so a dossier with rows cannot switch. Asking for the
  // current protocol skips this check, yet still raises the version.
  if (next != previous) {
    const Json document = validated(s, [&] { return dossier.data(*cipher_); });
    const Json* rows = member(document, "seances");
    if (rows && rows->is_array() && !rows->empty())
      refuse(s, "Un dossier contenant des séances ne peut pas changer de protocole");
  }
  if (DossierOrthoptie::find_active_of_protocol(s, dossier.patient_id, dossier.cabinet_id, next, dossier.id))
    refuse(s, "Un dossier de ce protocole existe déjà", 409);
  dossier.data_version += 1;
  dossier.type_protocole = next;
  dossier.save(s);
  s.commit();
  audit_after(s, actor, "update_dossier_type_orthoptie", "Changement type dossier: " + previous + " -> " + next);
  return {200, Json{{"success", true}, {"type_protocole", next}, {"new_version", dossier.data_version}}};
}

// Refused while the document holds rows, so that no linked rehabilitation or billing session loses
// its dossier. A document that cannot be read also stops the deletion, since its rows cannot be
// ruled out.
Outcome OrthoptieService::remove(sql::Session& s, const services::Actor& actor, DossierOrthoptie& dossier) const {
  const Json document = validated(s, [&] { return dossier.data(*cipher_); });
  const Json* rows = member(document, "seances");
  if (rows && rows->is_array() && !rows->empty())
    refuse(s, "Archivez un dossier contenant des séances pour conserver son historique");
  dossier.remove(s);
  s.commit();
  audit_after(s, actor, "delete_dossier_orthoptie",
              "Suppression dossier " + dossier.type_protocole + " pour patient " + std::to_string(dossier.patient_id));
  return {200, Json{{"success", true}}};
}

// Keeps the select columns only, each as its key and options. An unknown code makes at() throw, so
// the caller must pass a valid protocol.
Json exercices_by_protocole(const std::string& code) {
  Json out = Json::array();
  for (const auto& col : DossierOrthoptie::PROTOCOLS().at(code).at("columns"))
    if (col.at("type") == "select") out.push_back(Json{{"id", col.at("key")}, {"options", col.at("options")}});
  return out;
}

}  // namespace qn::orthoptie
