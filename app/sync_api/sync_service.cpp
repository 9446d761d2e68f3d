/*
 * Hands out a practice's records for offline use and later replays the changes made there.
 * Snapshots are built by read_rows, which filters by practice and sharing; stored actions pass
 * from sync_offline_actions to replay, which checks permission, staleness, columns and references
 * before writing. A stale update becomes a conflict, and resolve_conflict may replay the version
 * its owner keeps. One rule table, synced_tables, drives both directions. The entry points share
 * the caller's session and may commit it or roll it back, so it should hold no unrelated pending
 * work.
 */
#include "app/sync_api/sync_service.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "app/models/patient.hpp"
#include "app/models/planning.hpp"
#include "app/services/records/patient_dto.hpp"
#include "app/services/billing/comptabilite_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/records/patient_service.hpp"
#include "app/utils/format.hpp"
#include "framework/http/json_body.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"
#include "framework/text/number.hpp"
#include "framework/text/utf8.hpp"

namespace qn::sync_api::sync {

namespace {

using nlohmann::ordered_json;
using sql::Session;
using sql::Timestamp;
using sql::Value;
namespace sharing = services::data_sharing;

// What the offline mode may do with one table. Owner and practice columns, encrypted companions and blind
// indexes are never in `writable`: the server sets the owner and the practice itself.
struct SyncedTable {
  // Both the name the client sends and the SQL table name; row_dict, joins_of and replay also
  // choose their special cases by it.
  std::string name;
  std::string model;     // the sharing filter's model name
  std::string kind;      // the sharing kind of its records
  std::string resource;  // the permission resource
  // An allow-list: a declared column that is missing here makes the whole action fail in
  // columns_from instead of being skipped.
  std::set<std::string, std::less<>> writable;
};

// The order is that of the table list given to clients and of the snapshots init_sync makes. The
// sharing kind and the permission resource can differ: "prestations" is shared as "actes" but
// needs the "planning" permission. A table added here without its own case in row_dict is sent
// with all its visible columns.
const std::vector<SyncedTable>& synced_tables() {
  static const std::vector<SyncedTable> list{
      {"patients",
       "Patient",
       "patients",
       "patients",
       {"nom", "prenom", "date_naissance", "sexe", "adresse", "code_postal", "ville", "telephone", "email",
        "numero_securite_sociale", "mutuelle", "numero_mutuelle", "medecin_traitant", "antecedents_medicaux", "antecedents_familiaux",
        "traitements_en_cours", "allergies", "motif_consultation", "medecin_prescripteur", "date_prescription",
        "contact_urgence_nom", "contact_urgence_telephone", "contact_urgence_relation", "notes_internes", "is_active"}},
      {"bilans",
       "Bilan",
       "bilans",
       "bilans",
       {"patient_id", "date_bilan", "statut", "is_visible", "assessment_type_id", "prescripteur", "ordonnance_ref",
        "ordonnance_date", "lieu", "duree_minutes", "conclusion_generale"}},
      {"rendezvous",
       "RendezVous",
       "planning",
       "planning",
       {"patient_id", "prestation_id", "parent_rdv_id", "date_debut", "date_fin", "motif", "notes", "statut"}},
      {"prestations",
       "Prestation",
       "actes",
       "planning",
       {"nom", "description", "categorie", "duree_minutes", "montant", "couleur", "icon", "is_active"}},
      {"seances",
       "Seance",
       "comptabilite",
       "comptabilite",
       {"patient_id", "acte_type_id", "date_seance", "montant_total", "part_ameli", "part_mutuelle", "statut",
        "acte_categorie", "date_envoi_fse", "date_paiement", "type_reglement", "ordonnance", "commentaire_seance"}},
  };
  return list;
}

// Keys the data may carry that are silently left out: the server owns them.
const std::set<std::string, std::less<>>& dropped_keys() {
  // Leaving these out lets a client send back a record as it received it, id and stamps included,
  // without a refusal, while a practice or author it names has no effect.
  static const std::set<std::string, std::less<>> keys{"id", "cabinet_id", "created_by", "created_at", "updated_at"};
  return keys;
}

// Reference columns whose record must belong to the same practice, beside the declared foreign keys.
const std::map<std::string, std::string, std::less<>>& known_references() {
  // Consulted by check_reference when the column declares no foreign key. A new writable reference
  // column with neither a declared key nor an entry here would be written without the practice
  // check.
  static const std::map<std::string, std::string, std::less<>> refs{
      {"patient_id", "patients"},       {"orthophoniste_id", "users"},
      {"orthoptiste_id", "users"},      {"praticien_id", "users"},
      {"prestation_id", "prestations"}, {"acte_type_id", "acte_types"},
      {"assessment_type_id", "assessment_types"}, {"bilan_id", "bilans"},
      {"seance_reeducation_id", "seances_reeducation"}, {"parent_rdv_id", "rendezvous"}};
  return refs;
}

// The gate for table names coming from outside: past it the name is one of the list's, so it can
// go into SQL. The reference stays valid because the list is static.
const SyncedTable& synced_table(std::string_view table_name) {
  for (const auto& s : synced_tables())
    if (s.name == table_name) return s;
  throw NotSyncableError(table_name);
}

// The table as the schema declares it; a syncable table whose module is not part of this build has none.
std::shared_ptr<const sql::Table> declaration(const SyncedTable& rules) {
  // The caller has to hold the returned pointer for as long as it uses the table, as read_rows and
  // replay do.
  auto table = sql::TableRegistry::instance().find(rules.name);
  if (!table) throw SyncError("Table " + rules.name + " indisponible");
  return table;
}

// Matches names such as "_cache", "nom_encrypted" or "email_hash". These stay out of both the full
// dictionaries and the server's side of a conflict.
bool is_hidden_column(std::string_view name) {
  return name.starts_with("_") || name.ends_with("_encrypted") || name.ends_with("_hash");
}

// Sharing rules look at the user, not at the request, so the viewer is made from the user alone.
sharing::Viewer viewer_of(const Actor& actor) { return sharing::Viewer::of(actor.user); }

// Administrators pass without a lookup. The action is "read" for snapshots and the action's own
// type for a replay, so a right withdrawn after the action was stored is still enforced when it is
// replayed.
void require_permission(Session& s, const Actor& actor, const SyncedTable& rules, const std::string& action) {
  const auto& u = actor.user;
  if (u.is_super_admin() || u.is_practice_admin()) return;
  if (u.has_permission(s, rules.resource, action)) return;
  throw SyncPermissionError(rules.name);
}

// Gives nothing for a model without an owner column; replay_create then sets no owner.
std::optional<std::string> owner_column(const SyncedTable& rules) {
  auto c = sharing::owner_column(rules.model);
  if (!c) return std::nullopt;
  return std::string(*c);
}

// A stored value as the snapshot writes it: dates and date-times as ISO 8601 text, amounts as numbers.
ordered_json column_json(const sql::Column& c, const Value& v) {
  // Comes first because the typed readers below expect a value.
  if (v.is_null()) return nullptr;
  switch (c.type) {
    case sql::ColumnType::integer:
    case sql::ColumnType::big_integer: return v.as_int();
    case sql::ColumnType::boolean: return v.as_bool();
    // The first ten characters of the ISO text are the day: "2024-03-05T00:00:00" gives
    // "2024-03-05".
    case sql::ColumnType::date: return sql::format_iso(v.as_timestamp()).substr(0, 10);
    case sql::ColumnType::date_time: return sql::format_iso(v.as_timestamp());
    case sql::ColumnType::numeric:
      // A two-decimal amount is read as whole cents and divided once, so 1250 cents becomes 12.5.
      // Other scales have no cents form and are read as doubles.
      if (c.scale == 2) return static_cast<double>(v.as_cents()) / 100.0;
      return v.as_double();
    case sql::ColumnType::real: return v.as_double();
    case sql::ColumnType::json: {
      ordered_json parsed;
      // Stored text that does not parse is sent as a plain string, so one bad value does not spoil
      // the whole snapshot.
      return http::parse_json_text(v.as_string(), parsed) == http::JsonText::ok ? parsed : ordered_json(v.as_string());
    }
    // Binary content is not sent: the column reads as null here, and all_columns_dict leaves it
    // out altogether.
    case sql::ColumnType::binary: return nullptr;
    default: return v.as_string();
  }
}

// A joined table's columns, read under "j_{alias}_{column}" when the table and the link are declared.
struct Join {
  // One joined table of a synced table's query. The alias is a contract with the dictionaries: the
  // patient's `nom` selected under alias "p" comes back as "j_p_nom", which RowView::text("p",
  // "nom") looks for.
  const char* table;
  const char* alias;
  const char* link;  // the column of the synced table that names the joined record
  std::vector<const char*> columns;
};

// The row being turned into its dictionary: its own columns by their declared types, joined values as text.
class RowView {
 public:
  // Keeps references only, so the table and the row must outlive the view; row_dict makes one for
  // each row.
  RowView(const sql::Table& table, const sql::Row& row) : table_(table), row_(row) {}
  // A column that is undeclared or was not read gives null instead of an error, so the
  // dictionaries keep the same keys whatever the schema declares.
  ordered_json col(std::string_view name) const {
    const sql::Column* c = table_.column(name);
    if (!c || !row_.has(name)) return nullptr;
    return column_json(*c, row_[name]);
  }
  // Nothing is returned in three cases the caller need not tell apart: the join was left out, no
  // record was linked, or the joined value is null.
  std::optional<std::string> text(std::string_view alias, std::string_view column) const {
    const std::string key = "j_" + std::string(alias) + "_" + std::string(column);
    if (!row_.has(key) || row_[key].is_null()) return std::nullopt;
    return row_[key].as_string();
  }
  const sql::Row& row() const { return row_; }

 private:
  const sql::Table& table_;
  const sql::Row& row_;
};

// The space is added only between two non-empty parts: "A" and "B" give "A B", while either one
// alone comes out without a stray space.
std::string joined_name(const std::optional<std::string>& first, const std::optional<std::string>& last) {
  std::string out = first.value_or("");
  if (last && !last->empty()) out += (out.empty() ? "" : " ") + *last;
  return out;
}

// An empty name becomes null, so the client can tell a missing person from a name.
ordered_json name_or_null(const std::optional<std::string>& first, const std::optional<std::string>& last) {
  const std::string name = joined_name(first, last);
  return name.empty() ? ordered_json(nullptr) : ordered_json(name);
}

ordered_json duration_text(const ordered_json& minutes) {
  // Null, fractions and text have no formatted duration; whole minutes alone are passed on.
  if (!minutes.is_number_integer()) return nullptr;
  return utils::duration_text(minutes.get<std::int64_t>());
}

// The records carry amounts as JSON numbers; they are brought back to cents before anything is written.
ordered_json amount_text(const ordered_json& amount) {
  // Whole euros are multiplied exactly: 45 gives 4500 cents. Other amounts are rounded, not cut:
  // 19.99 * 100 is slightly below 1999 in floating point, and truncation would lose a cent.
  if (!amount.is_number()) return nullptr;
  if (amount.is_number_integer()) return utils::euros(amount.get<std::int64_t>() * 100);
  return utils::euros(std::llround(amount.get<double>() * 100.0));
}

// Sends the patient's identity alone. Contact and medical columns can be written by an action but
// are not in the snapshot.
ordered_json patient_dict(const RowView& r, Timestamp now) {
  ordered_json out;
  for (const char* k : {"id", "nom", "prenom", "date_naissance", "sexe"}) out[k] = r.col(k);
  // The conditional makes a temporary, and the const reference keeps it alive until the function
  // ends. A row without the column is thus handled like a null birth date, and the age is null.
  const sql::Value& birth = r.row().has("date_naissance") ? r.row()["date_naissance"] : sql::Value();
  out["age"] = birth.is_null() ? ordered_json(nullptr) : ordered_json(models::age_on(birth.as_timestamp(), now));
  out["created_at"] = r.col("created_at");
  out["updated_at"] = r.col("updated_at");
  return out;
}

// The names come from the joined tables, so a deleted or unlinked patient gives a null name while
// the appointment itself is still sent.
ordered_json rendezvous_dict(const RowView& r, Timestamp) {
  ordered_json out;
  out["id"] = r.col("id");
  out["patient_nom"] = name_or_null(r.text("p", "prenom"), r.text("p", "nom"));
  out["orthoptiste_nom"] = name_or_null(r.text("u", "first_name"), r.text("u", "last_name"));
  out["date_debut"] = r.col("date_debut");
  out["date_fin"] = r.col("date_fin");
  for (const char* k : {"motif", "notes", "statut"}) out[k] = r.col(k);
  // The duration is computed from the two dates just written as ISO text: 09:00 to 09:45 gives 45,
  // and leftover seconds are dropped. If either date does not parse, it is null.
  const auto start = sql::parse_timestamp(r.col("date_debut").is_string() ? r.col("date_debut").get<std::string>() : "");
  const auto end = sql::parse_timestamp(r.col("date_fin").is_string() ? r.col("date_fin").get<std::string>() : "");
  out["duree"] = start && end ? ordered_json(std::chrono::duration_cast<std::chrono::minutes>(*end - *start).count())
                              : ordered_json(nullptr);
  // Null or an undeclared column is sent as false, so the client gets a usable flag in each case.
  const auto recurrent = r.col("is_recurrent");
  out["is_recurrent"] = recurrent.is_null() ? ordered_json(false) : recurrent;
  return out;
}

ordered_json prestation_dict(const RowView& r, Timestamp) {
  ordered_json out;
  for (const char* k : {"id", "nom", "duree_minutes", "montant", "categorie", "couleur", "description"})
    out[k] = r.col(k);
  // The formatted texts are made from the values set by the loop above, so they must come after
  // it: read earlier, the key would be created empty and the text would be null.
  out["duree_formatted"] = duration_text(out["duree_minutes"]);
  out["montant_formatted"] = amount_text(out["montant"]);
  return out;
}

ordered_json seance_dict(const RowView& r, Timestamp) {
  ordered_json out;
  out["id"] = r.col("id");
  out["date_seance"] = r.col("date_seance");
  const auto acte = r.text("a", "nom");
  out["acte"] = acte ? ordered_json(*acte) : ordered_json(nullptr);
  // The session's own category wins over the one of its act type. An empty text counts as unset,
  // so the act type's category then shows through; with neither, null is sent.
  const auto own = r.col("acte_categorie");
  const auto of_act = r.text("a", "categorie");
  out["acte_categorie"] = (own.is_string() && !own.get<std::string>().empty()) ? own
                          : of_act ? ordered_json(*of_act) : ordered_json(nullptr);
  for (const char* k : {"montant_total", "part_ameli", "part_mutuelle", "statut", "date_envoi_fse", "date_paiement",
                        "type_reglement", "ordonnance", "commentaire_seance"})
    out[k] = r.col(k);
  out["orthoptiste"] = name_or_null(r.text("u", "first_name"), r.text("u", "last_name"));
  out["created_at"] = r.col("created_at");
  const auto nom = r.text("p", "nom"), prenom = r.text("p", "prenom");
  out["patient_nom"] = nom ? ordered_json(*nom) : ordered_json(nullptr);
  out["patient_prenom"] = prenom ? ordered_json(*prenom) : ordered_json(nullptr);
  // The full name is first name then last name, whatever order the two fields before it are in.
  out["patient_full_name"] = name_or_null(prenom, nom);
  return out;
}

// Every column but companions, indexes and binary ones (the assessment's dictionary).
ordered_json all_columns_dict(const sql::Table& table, const sql::Row& row) {
  ordered_json out = ordered_json::object();
  for (const auto& c : table.columns) {
    // A declared column that the row does not hold is left out, not sent as null as RowView::col
    // would do.
    if (is_hidden_column(c.name) || c.type == sql::ColumnType::binary || !row.has(c.name)) continue;
    out[c.name] = column_json(c, row[c.name]);
  }
  return out;
}

const std::vector<Join>& joins_of(std::string_view table) {
  // The lists are static so that the returned reference stays valid. A table without joins gets
  // the empty list, and read_rows then selects its own columns alone.
  static const std::vector<Join> none;
  static const std::vector<Join> rendezvous{{"patients", "p", "patient_id", {"nom", "prenom"}},
                                            {"users", "u", "orthoptiste_id", {"first_name", "last_name"}}};
  static const std::vector<Join> seances{{"patients", "p", "patient_id", {"nom", "prenom"}},
                                         {"users", "u", "orthoptiste_id", {"first_name", "last_name"}},
                                         {"acte_types", "a", "acte_type_id", {"nom", "categorie"}}};
  if (table == "rendezvous") return rendezvous;
  if (table == "seances") return seances;
  return none;
}

// Tables with a fixed set of client fields have their own function; what is left, today "bilans",
// is sent column by column. The time is passed in so that ages in one snapshot are all taken at
// the same moment.
ordered_json row_dict(const SyncedTable& rules, const sql::Table& table, const sql::Row& row, Timestamp now) {
  const RowView view(table, row);
  if (rules.name == "patients") return patient_dict(view, now);
  if (rules.name == "rendezvous") return rendezvous_dict(view, now);
  if (rules.name == "prestations") return prestation_dict(view, now);
  if (rules.name == "seances") return seance_dict(view, now);
  return all_columns_dict(table, row);
}

// The rows of the actor's practice in the table that the actor may see, as JSON objects, with the names
// of the records they point to.
ordered_json read_rows(Session& s, const Actor& actor, const SyncedTable& rules) {
  auto table = declaration(rules);
  // The filter brings an SQL condition and the parameters it names. It is built for the alias "t",
  // which the query below must therefore give to the main table.
  auto filter = sharing::apply_practitioner_filter(s, actor.cache, viewer_of(actor), rules.model,
                                                   std::string_view(rules.kind), "t");
  std::string select = "SELECT t.*", from = " FROM " + sql::quote_identifier(rules.name) + " t";
  for (const auto& j : joins_of(rules.name)) {
    auto target = sql::TableRegistry::instance().find(j.table);
    // A join is skipped when its table is not registered or the linking column is not declared;
    // the dictionaries then find no joined value and write null, and the query still runs.
    if (!target || !table->column(j.link)) continue;
    for (const char* c : j.columns)
      if (target->column(c))
        select += ", " + std::string(j.alias) + "." + sql::quote_identifier(c) + " AS j_" + j.alias + "_" + c;
    // A left join keeps records whose link is null or points to a record that no longer exists.
    from += " LEFT JOIN " + sql::quote_identifier(j.table) + " " + j.alias + " ON " + j.alias + ".id = t." +
            sql::quote_identifier(j.link);
  }
  // The practice is bound under a name of its own, beside the parameters brought by the filter.
  // The practice condition is stated in addition to the sharing filter, so the rows stay inside it
  // whatever the sharing says.
  sql::Params params = filter.params;
  params.emplace_back("sync_cabinet", actor.user.cabinet_id);
  const auto rows = s.query(select + from + " WHERE t.cabinet_id = :sync_cabinet AND " + filter.condition, params);
  ordered_json out = ordered_json::array();
  const auto now = sql::utc_now();
  for (const auto& r : rows) out.push_back(row_dict(rules, *table, r, now));
  return out;
}

// Whether every row of a stored snapshot is still one the actor may see: a row of the practice that the
// sharing filter now hides (a revoked grant, a changed role) makes the snapshot unfit to answer. Rows
// since deleted hide nothing.
bool still_visible(Session& s, const Actor& actor, const SyncedTable& rules, const models::SyncSnapshot& snap) {
  // Collects the whole-number ids of the stored rows; rows without one cannot be checked and are
  // passed over.
  std::set<std::int64_t> stored;
  for (const auto& row : snap.data())
    if (row.is_object())
      if (auto id = row.find("id"); id != row.end() && id->is_number_integer()) stored.insert(id->get<std::int64_t>());
  if (stored.empty()) return true;
  // Asks for the rows the filter hides, not for those it shows. With 4, 7 and 9 stored, if 9 has
  // been deleted and 7 is no longer shared, the query returns 7 and the snapshot is unfit. Had it
  // asked for visible rows, the deleted 9 would look just like a hidden one.
  auto filter = sharing::apply_practitioner_filter(s, actor.cache, viewer_of(actor), rules.model,
                                                   std::string_view(rules.kind), "t");
  sql::Params params = filter.params;
  params.emplace_back("sync_cabinet", actor.user.cabinet_id);
  for (const auto& r : s.query("SELECT t.id FROM " + sql::quote_identifier(rules.name) +
                                   " t WHERE t.cabinet_id = :sync_cabinet AND NOT (" + filter.condition + ")",
                               params))
    if (stored.contains(r.get<std::int64_t>("id"))) return false;
  return true;
}

std::string failure_text(const std::exception& e) {
  // The text is stored with the action or sent to the client. Database errors are translated, the
  // service's own messages pass as they are, and the rest becomes one general sentence so that
  // internal details stay in the log.
  if (const auto* db = dynamic_cast<const sql::DatabaseError*>(&e)) return sql::user_message(*db);
  if (dynamic_cast<const SyncError*>(&e) || dynamic_cast<const http::UserError*>(&e)) return e.what();
  return "Erreur inattendue lors de la synchronisation";
}

// --- Replay ---

std::optional<std::int64_t> json_integer(const ordered_json& v) {
  // Takes 12, 12.0 and "12" as twelve and refuses 12.5. The bound on floats keeps them where a
  // double still holds each whole number exactly, which ends just above 9.0e15; it also refuses
  // infinity.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::floor(d) == d && std::abs(d) < 9.0e15) return static_cast<std::int64_t>(d);
    return std::nullopt;
  }
  if (v.is_string()) return text::parse_int64(v.get<std::string>());
  return std::nullopt;
}

std::optional<std::int64_t> json_cents(const ordered_json& v) {
  // Euros to cents: 45 gives 4500 and 12.5 gives 1250.
  if (v.is_number_integer()) return v.get<std::int64_t>() * 100;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound is checked before the multiplication, so the rounded result, at most 1e15, fits
    // easily in 64 bits.
    if (!std::isfinite(d) || std::abs(d) > 1e13) return std::nullopt;
    return static_cast<std::int64_t>(std::llround(d * 100.0));
  }
  if (v.is_string()) {
    try {
      // Text amounts use the value type's own reading. It reports bad text by an exception, which
      // becomes the same empty answer as the other refusals.
      return Value(v.get<std::string>()).as_cents();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The JSON value of a key as the column's bound value; SyncError naming the column when it does not fit.
Value column_value(const sql::Column& c, const ordered_json& v) {
  // Builds the error without throwing it, so that each branch shows its own throw and the compiler
  // sees that the branch ends there.
  const auto invalid = [&] { return SyncError("Valeur invalide pour le champ " + c.name); };
  if (v.is_null()) {
    // An explicit null in a required column is refused here with the field's name, before the
    // database can reject the whole statement.
    if (!c.nullable) throw SyncError("Le champ " + c.name + " est obligatoire");
    return Value();
  }
  switch (c.type) {
    case sql::ColumnType::integer:
    case sql::ColumnType::big_integer: {
      auto n = json_integer(v);
      if (!n) throw invalid();
      return *n;
    }
    case sql::ColumnType::boolean:
      if (v.is_boolean()) return v.get<bool>();
      // The numbers 0 and 1 are accepted as booleans; 2 or "true" is refused, not guessed at.
      if (v.is_number_integer() && (v.get<std::int64_t>() == 0 || v.get<std::int64_t>() == 1))
        return v.get<std::int64_t>() == 1;
      throw invalid();
    case sql::ColumnType::date: {
      if (!v.is_string()) throw invalid();
      // A bare day such as "2024-03-05" gets a midnight time so that the one parser reads both
      // forms. Whatever time was sent, only the day is kept, as ten characters of text, which is
      // the form day_value relies on.
      auto t = sql::parse_timestamp(v.get<std::string>().size() == 10 ? v.get<std::string>() + " 00:00:00"
                                                                       : v.get<std::string>());
      if (!t) throw invalid();
      return sql::format_iso(*t).substr(0, 10);
    }
    case sql::ColumnType::date_time: {
      if (!v.is_string()) throw invalid();
      auto t = sql::parse_timestamp(v.get<std::string>());
      if (!t) throw invalid();
      return *t;
    }
    case sql::ColumnType::numeric:
    case sql::ColumnType::real: {
      // Two-decimal columns go through cents and accept text amounts. Other numeric and real
      // columns take a JSON number alone.
      if (c.type == sql::ColumnType::numeric && c.scale == 2) {
        auto cents = json_cents(v);
        if (!cents) throw invalid();
        return Value::from_cents(*cents);
      }
      if (!v.is_number()) throw invalid();
      return v.get<double>();
    }
    // The value is stored as JSON text, so a string keeps its quotes and column_json can parse it
    // back.
    case sql::ColumnType::json: return v.dump();
    case sql::ColumnType::binary: throw invalid();
    default:
      if (v.is_string()) return v.get<std::string>();
      // A number sent for a text column is kept as its digits: 75001 for a postal code becomes
      // "75001". Booleans, arrays and objects are refused.
      if (v.is_number()) return v.dump();
      throw invalid();
  }
}

// The records a run has already changed: a later action of the same run on one of them is no conflict,
// since the change it would meet is the user's own.
using ReplayedRecords = std::set<std::pair<std::string, std::int64_t>>;

// What one action's replay needs, passed as one argument. It holds references only and lives
// inside a single call of replay, which owns the parsed data and the table declaration behind it.
struct ReplayContext {
  Session& s;
  const Actor& actor;
  const SyncedTable& rules;
  const sql::Table& table;
  const models::OfflineAction& action;
  const ReplayedRecords& replayed;
};

// A replayed change older than the record's last change: the owner decides between the two versions.
struct StaleChange : std::runtime_error {
  // Not a SyncError, because it carries two versions to show and leads to a conflict instead of a
  // failed attempt. Its handler must stand before the one for std::exception, which would
  // otherwise take it.
  StaleChange(std::string message, ordered_json local, ordered_json server)
      : std::runtime_error(std::move(message)), local(std::move(local)), server(std::move(server)) {}
  // `local` is the action's data as sent; `server` holds the record's present values for the same
  // columns.
  ordered_json local, server;
};

// The time of a record's last change, from whichever stamp its table keeps.
std::optional<Timestamp> last_change(const sql::Table& table, const sql::Row& row) {
  // The first stamp that is declared and set wins, so `updated_at` comes before
  // `date_modification` when a table has both.
  for (const char* stamp : {"updated_at", "date_modification"})
    if (table.column(stamp) && row.has(stamp) && !row[stamp].is_null()) return row[stamp].as_timestamp();
  return std::nullopt;
}

// StaleChange when the record changed after the action was stored (stamps are whole seconds, so a change
// within the same second is not told apart and the replay goes on). The server's version holds the
// columns the action names, so the owner sees both values of each.
void refuse_stale(ReplayContext& ctx, const sql::Row& row, const ordered_json& data) {
  // Checked first, since an earlier action of the same run has just renewed the record's stamp and
  // would make each later one look stale.
  if (ctx.replayed.contains({ctx.rules.name, row.get<std::int64_t>("id")})) return;
  const auto changed = last_change(ctx.table, row);
  // Without a stamp on either side nothing can be compared and the replay goes on. For an action
  // stored at 10:00:05, a record changed at 10:00:05 passes and one changed at 10:00:06 is a
  // conflict.
  if (!changed || !ctx.action.created_at || *changed <= *ctx.action.created_at) return;
  ordered_json server = ordered_json::object();
  if (data.is_object())
    for (const auto& [key, value] : data.items()) {
      const sql::Column* c = ctx.table.column(key);
      // Unknown keys and columns that are not sent to clients are skipped, so the conflict shows
      // nothing a snapshot would have hidden.
      if (c && !is_hidden_column(key) && c->type != sql::ColumnType::binary && row.has(key))
        server[key] = column_json(*c, row[key]);
    }
  throw StaleChange("Conflit: l'enregistrement " + std::to_string(row.get<std::int64_t>("id")) +
                        " a été modifié le " + utils::french_date(*changed) + " à " + utils::hour_minute(*changed) +
                        " (UTC), après l'action hors ligne",
                    data, std::move(server));
}

// A referenced record must belong to the actor's practice; a patient must also be one the actor may open.
void check_reference(ReplayContext& ctx, const sql::Column& c, const Value& v) {
  // Null points to no record. Whether the column may be null was already settled by column_value.
  if (v.is_null()) return;
  std::string target;
  // A foreign key declared in the schema takes precedence over the fixed list. A column with
  // neither is not a reference and needs no check.
  if (c.references) target = c.references->table;
  else if (auto it = known_references().find(c.name); it != known_references().end()) target = it->second;
  if (target.empty()) return;
  const auto refused = [&] { return SyncError("Référence invalide pour le champ " + c.name); };
  // A reference to a table that is not registered is refused, since it cannot be checked.
  if (!sql::TableRegistry::instance().find(target)) throw refused();
  const bool is_patient = target == "patients";
  std::string columns = "cabinet_id";
  // The owner column is read as well because the sharing rule below works out the practitioner
  // from this row.
  if (is_patient) columns += ", " + std::string(*sharing::owner_column("Patient"));
  auto row = ctx.s.query_one("SELECT " + columns + " FROM " + sql::quote_identifier(target) + " WHERE id = :id",
                             {{"id", v.as_int()}});
  // A missing record and one of another practice give the same error, so the answer does not
  // reveal that the record exists elsewhere.
  if (!row || row->opt<std::int64_t>("cabinet_id") != ctx.actor.user.cabinet_id) throw refused();
  if (is_patient && !sharing::can_access_resource(ctx.s, ctx.actor.cache, viewer_of(ctx.actor), "Patient",
                                                  row->opt<std::int64_t>("cabinet_id"),
                                                  sharing::get_practitioner_id_for_resource("Patient", *row),
                                                  "patients"))
    throw refused();
}

// The columns to write from the action's data. Keys the server owns are left out; a column outside the
// allow-list is refused; other keys fail a creation and are ignored by a change.
sql::Params columns_from(ReplayContext& ctx, const ordered_json& data, bool creating) {
  // The way from client data to bound parameters, used for creations and changes alike. The first
  // bad key ends the action, so no partial set of columns is written.
  if (!data.is_object()) throw SyncError("Les données de l'action doivent être un objet JSON");
  sql::Params out;
  for (const auto& [key, value] : data.items()) {
    if (dropped_keys().contains(key)) continue;
    const sql::Column* c = ctx.table.column(key);
    // A change ignores derived fields: `patient_nom`, sent back from an appointment's snapshot, is
    // no column and is skipped. In a creation the same key is an error.
    if (!c) {
      if (creating) throw SyncError("Champ inconnu: " + key);
      continue;
    }
    if (!ctx.rules.writable.contains(key)) throw SyncError("Le champ " + key + " ne peut pas être modifié hors ligne");
    // The conversion must come before the reference check, which reads the value as an integer and
    // would not cope with the raw JSON.
    Value v = column_value(*c, value);
    check_reference(ctx, *c, v);
    out.emplace_back(key, std::move(v));
  }
  return out;
}

// Replaces the value when the column is already there and appends it otherwise, so a column
// appears once in the statement. Undeclared columns are ignored, which lets callers name stamps
// that some tables lack.
void set_if_declared(const sql::Table& table, sql::Params& params, const std::string& column, Value v) {
  if (!table.column(column)) return;
  for (auto& [name, value] : params)
    if (name == column) {
      value = std::move(v);
      return;
    }
  params.emplace_back(column, std::move(v));
}

// An appointment's reason written offline carries its folded copy, as the appointment service writes it.
void fold_written_reason(ReplayContext& ctx, sql::Params& params) {
  if (ctx.rules.name != "rendezvous") return;
  // The optional separates a change that does not mention the reason, where the folded copy stays
  // as it is, from one that sets it to null, where the copy is made from an empty text.
  std::optional<std::string> motif;
  for (const auto& [name, value] : params)
    if (name == "motif") motif = value.is_null() ? std::string() : value.as_string();
  if (motif) set_if_declared(ctx.table, params, "motif_search", models::rdv_motif_search(*motif));
}

// The record of the action's practice with its owner, when the actor may open it.
std::optional<sql::Row> accessible_record(ReplayContext& ctx, std::int64_t record_id) {
  // Filters by practice alone. The sharing rule is applied by may_open, which the callers have to
  // run on the row before they use it.
  auto row = ctx.s.query_one("SELECT * FROM " + sql::quote_identifier(ctx.rules.name) +
                                 " WHERE id = :id AND cabinet_id = :c",
                             {{"id", record_id}, {"c", ctx.actor.user.cabinet_id}});
  return row;
}

// Applies the sharing rule to a row already read, with the practitioner worked out from the row's
// own columns. The row must therefore hold the practice and owner columns, as the SELECT * above
// ensures.
bool may_open(ReplayContext& ctx, const sql::Row& row) {
  return sharing::can_access_resource(ctx.s, ctx.actor.cache, viewer_of(ctx.actor), ctx.rules.model,
                                      row.opt<std::int64_t>("cabinet_id"),
                                      sharing::get_practitioner_id_for_resource(ctx.rules.model, row),
                                      std::string_view(ctx.rules.kind));
}

std::int64_t replay_create(ReplayContext& ctx, const ordered_json& data) {
  // The client's columns come first and the server's after them, so that set_if_declared
  // overwrites a practice, author, owner or stamp instead of being overwritten.
  sql::Params params = columns_from(ctx, data, true);
  fold_written_reason(ctx, params);
  const Value me(ctx.actor.user.id);
  const auto now = sql::utc_now();
  set_if_declared(ctx.table, params, "cabinet_id", ctx.actor.user.cabinet_id);
  set_if_declared(ctx.table, params, "created_by", me);
  // The creator becomes the record's owner, where the model has one: a record made offline belongs
  // to the user who replays it.
  if (auto owner = owner_column(ctx.rules)) set_if_declared(ctx.table, params, *owner, me);
  // Covers both naming styles of the schema; each table takes the stamps it declares. They hold
  // the time of the replay, not the time the action was stored.
  for (const char* stamp : {"created_at", "updated_at", "date_creation", "date_modification"})
    set_if_declared(ctx.table, params, stamp, now);
  for (const auto& c : ctx.table.columns) {
    // Columns that may be null, the primary key and those with a default can be left to the
    // database. The others must be given, and a missing one is named in a clear message before the
    // insert is tried.
    if (c.nullable || c.primary_key || c.default_value) continue;
    const bool given = std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == c.name; });
    if (!given) throw SyncError("Le champ " + c.name + " est obligatoire");
  }
  return ctx.s.insert(ctx.rules.name, params);
}

// Whether an appointment's change moves it or changes its state: its calendar texts' revision number
// then grows, as it does on the server's own pages.
bool moves_appointment(const sql::Row& row, const sql::Params& params) {
  // Compares with the stored row: sending the same start time again does not count as a move,
  // while a new `statut` does. Null values are passed over.
  for (const auto& [name, value] : params) {
    if (value.is_null()) continue;
    if ((name == "date_debut" || name == "date_fin") && value.as_timestamp() != row.get<Timestamp>(name)) return true;
    if (name == "statut" && value.as_string() != row.get<std::string>(name)) return true;
  }
  return false;
}

void replay_update(ReplayContext& ctx, std::int64_t record_id, const ordered_json& data) {
  // Access is checked before staleness, because a conflict shows the record's current values and
  // must not show them to a user who may not open it.
  auto row = accessible_record(ctx, record_id);
  // A missing record and a forbidden one share one message, so the difference is not disclosed.
  if (!row || !may_open(ctx, *row))
    throw SyncError("Enregistrement " + std::to_string(record_id) + " introuvable ou accès refusé");
  // Before columns_from, so a stale change becomes a conflict even if one of its values would also
  // be refused.
  refuse_stale(ctx, *row, data);
  sql::Params params = columns_from(ctx, data, false);
  fold_written_reason(ctx, params);
  const auto now = sql::utc_now();
  // The new stamp also protects this change: an action stored earlier on another device and
  // replayed in a later run will be found stale against it.
  for (const char* stamp : {"updated_at", "date_modification"}) set_if_declared(ctx.table, params, stamp, now);
  // The number grows once for each replayed change that moves the appointment: with 3 stored and
  // both dates changed, it becomes 4. A change of the notes alone leaves it at 3.
  if (ctx.rules.name == "rendezvous" && moves_appointment(*row, params))
    set_if_declared(ctx.table, params, "ics_sequence", row->get<std::int64_t>("ics_sequence") + 1);
  ctx.s.update(ctx.rules.name, record_id, params);
}

void replay_delete(ReplayContext& ctx, std::int64_t record_id) {
  auto row = accessible_record(ctx, record_id);
  // Success and not an error: the wanted state is already reached, and a failure would only make
  // the action be tried again.
  if (!row) return;  // already gone: nothing to do
  if (!may_open(ctx, *row))
    throw SyncError("Enregistrement " + std::to_string(record_id) + " introuvable ou accès refusé");
  // The practice is repeated in the statement, so the deletion stays bound to it by itself and not
  // just through the earlier read.
  ctx.s.execute("DELETE FROM " + sql::quote_identifier(ctx.rules.name) + " WHERE id = :id AND cabinet_id = :c",
                {{"id", record_id}, {"c", ctx.actor.user.cabinet_id}});
}

// --- Patients: every write goes through the patient service (normalisation, duplicates, companions). ---

const services::PatientService& patient_service(const ReplayContext& ctx) {
  // The actor may come without the service. The action then fails with this message instead of
  // writing a patient around the service's rules.
  if (!ctx.actor.patients) throw SyncError("Service des patients indisponible");
  return *ctx.actor.patients;
}

services::Actor patient_actor(const ReplayContext& ctx) {
  // The service's own kind of actor: user, request and practice.
  return {ctx.actor.user.id, ctx.actor.request, ctx.actor.user.cabinet_id};
}

std::optional<std::string> text_value(const Value& v) {
  // A null turns into an empty text. Left as an empty optional it could not be told from a field
  // the change does not mention, and the stored value would stay.
  if (v.is_null()) return std::string();
  return v.as_string();
}

// Expects the ten-character day made by column_value: "2024-03-05" becomes midnight of that day.
// Another form would throw.
sql::Timestamp day_value(const Value& v) { return sql::parse_timestamp(v.as_string() + " 00:00:00").value(); }

void set_text(schemas::PatientCreateDTO& d, const std::string& column, const Value& v) {
  // Maps each column to the member it fills, so one assignment serves them all. A patient column
  // newly allowed in synced_tables also needs an entry here and in set_change, because a name
  // found nowhere is ignored without an error.
  static const std::map<std::string, std::optional<std::string> schemas::PatientCreateDTO::*, std::less<>> optional{
      {"adresse", &schemas::PatientCreateDTO::adresse},
      {"code_postal", &schemas::PatientCreateDTO::code_postal},
      {"ville", &schemas::PatientCreateDTO::ville},
      {"telephone", &schemas::PatientCreateDTO::telephone},
      {"email", &schemas::PatientCreateDTO::email},
      {"numero_securite_sociale", &schemas::PatientCreateDTO::numero_securite_sociale},
      {"mutuelle", &schemas::PatientCreateDTO::mutuelle},
      {"numero_mutuelle", &schemas::PatientCreateDTO::numero_mutuelle},
      {"medecin_traitant", &schemas::PatientCreateDTO::medecin_traitant},
      {"antecedents_medicaux", &schemas::PatientCreateDTO::antecedents_medicaux},
      {"antecedents_familiaux", &schemas::PatientCreateDTO::antecedents_familiaux},
      {"traitements_en_cours", &schemas::PatientCreateDTO::traitements_en_cours},
      {"allergies", &schemas::PatientCreateDTO::allergies},
      {"motif_consultation", &schemas::PatientCreateDTO::motif_consultation},
      {"medecin_prescripteur", &schemas::PatientCreateDTO::medecin_prescripteur},
      {"contact_urgence_nom", &schemas::PatientCreateDTO::contact_urgence_nom},
      {"contact_urgence_telephone", &schemas::PatientCreateDTO::contact_urgence_telephone},
      {"contact_urgence_relation", &schemas::PatientCreateDTO::contact_urgence_relation}};
  // These members are plain strings with no unset state, so null becomes an empty text.
  if (column == "nom") d.nom = v.is_null() ? "" : v.as_string();
  else if (column == "prenom") d.prenom = v.is_null() ? "" : v.as_string();
  else if (column == "sexe") d.sexe = v.is_null() ? "" : v.as_string();
  else if (column == "date_naissance") d.date_naissance = day_value(v);
  else if (column == "date_prescription") d.date_prescription = v.is_null() ? std::nullopt : std::optional(day_value(v));
  else if (auto it = optional.find(column); it != optional.end())
    d.*(it->second) = v.is_null() ? std::nullopt : std::optional(v.as_string());
}

void set_change(schemas::PatientUpdateDTO& d, const std::string& column, const Value& v) {
  // The same scheme for changes, with four more texts than the creation has as optional ones:
  // name, first name, sex and the internal notes. Members the action does not name stay unset.
  static const std::map<std::string, std::optional<std::string> schemas::PatientUpdateDTO::*, std::less<>> texts{
      {"nom", &schemas::PatientUpdateDTO::nom},
      {"prenom", &schemas::PatientUpdateDTO::prenom},
      {"sexe", &schemas::PatientUpdateDTO::sexe},
      {"adresse", &schemas::PatientUpdateDTO::adresse},
      {"code_postal", &schemas::PatientUpdateDTO::code_postal},
      {"ville", &schemas::PatientUpdateDTO::ville},
      {"telephone", &schemas::PatientUpdateDTO::telephone},
      {"email", &schemas::PatientUpdateDTO::email},
      {"numero_securite_sociale", &schemas::PatientUpdateDTO::numero_securite_sociale},
      {"mutuelle", &schemas::PatientUpdateDTO::mutuelle},
      {"numero_mutuelle", &schemas::PatientUpdateDTO::numero_mutuelle},
      {"medecin_traitant", &schemas::PatientUpdateDTO::medecin_traitant},
      {"antecedents_medicaux", &schemas::PatientUpdateDTO::antecedents_medicaux},
      {"antecedents_familiaux", &schemas::PatientUpdateDTO::antecedents_familiaux},
      {"traitements_en_cours", &schemas::PatientUpdateDTO::traitements_en_cours},
      {"allergies", &schemas::PatientUpdateDTO::allergies},
      {"motif_consultation", &schemas::PatientUpdateDTO::motif_consultation},
      {"medecin_prescripteur", &schemas::PatientUpdateDTO::medecin_prescripteur},
      {"contact_urgence_nom", &schemas::PatientUpdateDTO::contact_urgence_nom},
      {"contact_urgence_telephone", &schemas::PatientUpdateDTO::contact_urgence_telephone},
      {"contact_urgence_relation", &schemas::PatientUpdateDTO::contact_urgence_relation},
      {"notes_internes", &schemas::PatientUpdateDTO::notes_internes}};
  // Columns that are not text have their own branches; the rest go through the map.
  if (column == "date_naissance") d.date_naissance = day_value(v);
  else if (column == "date_prescription")
    d.date_prescription = v.is_null() ? std::optional<sql::Timestamp>() : std::optional(day_value(v));
  else if (column == "is_active") d.is_active = v.as_bool();
  else if (auto it = texts.find(column); it != texts.end()) d.*(it->second) = text_value(v);
}

std::int64_t replay_patient_create(ReplayContext& ctx, const ordered_json& data) {
  schemas::PatientCreateDTO dto;
  // The allowed columns with their values checked against the declared types, as for other tables.
  const sql::Params values = columns_from(ctx, data, true);
  // Checks that the four fields were sent at all. columns_from cannot tell, as it sees only the
  // keys that are present.
  for (const char* required : {"nom", "prenom", "date_naissance", "sexe"})
    if (std::none_of(values.begin(), values.end(), [&](const auto& v) { return v.first == required; }))
      throw SyncError("Le champ " + std::string(required) + " est obligatoire");
  for (const auto& [column, value] : values) set_text(dto, column, value);
  // Practice and author come from the signed-in user; the same keys in the data were already
  // dropped.
  dto.cabinet_id = ctx.actor.user.cabinet_id;
  dto.created_by = ctx.actor.user.id;
  const auto& service = patient_service(ctx);
  // The id of the new patient is needed at once, for the change that follows and for the caller's
  // marking of the action.
  const std::int64_t id = service.create(ctx.s, dto, patient_actor(ctx), ctx.actor.user.cabinet_id).id;
  // The creation record carries neither the internal notes nor the active flag: they follow as a change
  // of the new patient.
  schemas::PatientUpdateDTO rest;
  for (const auto& [column, value] : values)
    if (column == "notes_internes" || column == "is_active") set_change(rest, column, value);
  // Skipped when neither field was sent, so an ordinary creation makes a single call to the
  // service.
  if (rest.notes_internes || rest.is_active) service.update(ctx.s, id, rest, ctx.actor.user.cabinet_id, patient_actor(ctx));
  return id;
}

void replay_patient_update(ReplayContext& ctx, std::int64_t record_id, const ordered_json& data) {
  auto row = accessible_record(ctx, record_id);
  // The checks and their order are those of replay_update. No stamp is set here, because the write
  // is left to the patient service.
  if (!row || !may_open(ctx, *row))
    throw SyncError("Enregistrement " + std::to_string(record_id) + " introuvable ou accès refusé");
  refuse_stale(ctx, *row, data);
  schemas::PatientUpdateDTO dto;
  // Columns are still checked against the allow-list and their types first; the service receives
  // only values that passed.
  for (const auto& [column, value] : columns_from(ctx, data, false)) set_change(dto, column, value);
  patient_service(ctx).update(ctx.s, record_id, dto, ctx.actor.user.cabinet_id, patient_actor(ctx));
}

void replay_patient_delete(ReplayContext& ctx, std::int64_t record_id) {
  auto row = accessible_record(ctx, record_id);
  // As in replay_delete, a patient that is not found leaves nothing to do and the action counts as
  // done.
  if (!row) return;
  if (!may_open(ctx, *row))
    throw SyncError("Enregistrement " + std::to_string(record_id) + " introuvable ou accès refusé");
  patient_service(ctx).delete_patient(ctx.s, record_id, ctx.actor.user.cabinet_id, patient_actor(ctx));
}

// Replays one action in the open unit of work; answers the record it made or changed. The patient
// service commits its own writes.
std::optional<std::int64_t> replay(Session& s, const Actor& actor, const models::OfflineAction& action,
                                   const ReplayedRecords& replayed) {
  // The table name comes from a stored row and is checked again here: the list of tables may have
  // changed since the action was stored.
  const SyncedTable& rules = synced_table(action.table_name);
  require_permission(s, actor, rules, action.action_type);
  auto table = declaration(rules);
  // The context refers to `table`, so that pointer has to stay in scope until the replay ends.
  ReplayContext ctx{s, actor, rules, *table, action, replayed};
  ordered_json data;
  if (http::parse_json_text(action.action_data, data) != http::JsonText::ok)
    throw SyncError("Données de l'action illisibles");
  const bool patients = rules.name == "patients";
  // A creation ignores a record id sent with the action and returns the new record's id.
  if (action.action_type == "create") return patients ? replay_patient_create(ctx, data) : replay_create(ctx, data);
  if (!action.record_id) throw SyncError("Identifiant d'enregistrement manquant");
  // What is neither a creation nor an update is carried out as a deletion. Callers must therefore
  // let through known types alone, as is_replayable and the check in apply_kept_version do.
  if (action.action_type == "update") {
    if (patients) replay_patient_update(ctx, *action.record_id, data);
    else replay_update(ctx, *action.record_id, data);
  } else if (patients) {
    replay_patient_delete(ctx, *action.record_id);
  } else {
    replay_delete(ctx, *action.record_id);
  }
  return action.record_id;
}

// Keeps unknown action types away from replay, which would treat them as deletions.
bool is_replayable(const std::string& type) { return type == "create" || type == "update" || type == "delete"; }

// A conflict born of an offline update, settled with the client's version or a merge: that version is
// written to the record (the owner has seen the newer one, so it is no conflict again) and the action is
// done. A conflict of any other origin moves no data.
void apply_kept_version(Session& s, const Actor& actor, const models::SyncConflict& conflict) {
  // Follows the link back from the conflict to its operation, and from the operation's sync_uuid
  // to the offline action whose temporary id it holds. A break in that chain means the conflict
  // did not come from an offline action.
  const auto op = models::SyncOperation::find(s, conflict.sync_operation_id);
  if (!op || !conflict.resolved_data) return;
  auto action = models::OfflineAction::find_by_temp_id(s, actor.user.id, op->sync_uuid);
  // An action no longer in conflict has been dealt with already; replaying it would write the
  // change a second time.
  if (!action || action->sync_status != "conflict" || action->action_type != "update" || !action->record_id) return;
  // A copy takes the resolved data, so the stored action keeps what the client first sent.
  models::OfflineAction kept = *action;
  kept.action_data = *conflict.resolved_data;
  // Listing the record as already replayed makes refuse_stale let this version through although
  // the record is newer.
  const ReplayedRecords settled{{action->table_name, *action->record_id}};
  // Marked before the replay for the same reason as in sync_offline_actions: a patient write
  // commits by itself and must take the marking with it.
  action->mark_as_synced(s);
  replay(s, actor, kept, settled);
  services::audit::log_action(s, actor.user.id, "offline_sync_update",
                    {.resource_type = action->table_name,
                     .resource_id = action->record_id,
                     .details = "Conflit " + std::to_string(conflict.id) + " résolu: action hors ligne " +
                                action->temp_id,
                     .cabinet_id = actor.user.cabinet_id},
                    actor.request);
}

}  // namespace

// The total can exceed successes plus errors, since actions that are skipped are counted in it
// alone.
ordered_json SyncCounts::to_json() const { return {{"synced", synced}, {"errors", errors}, {"total", total}}; }

const std::vector<std::string>& syncable_tables() {
  // Built once from synced_tables, so the list shown to clients cannot differ from the one that is
  // enforced.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& s : synced_tables()) out.push_back(s.name);
    return out;
  }();
  return names;
}

bool is_syncable(std::string_view table_name) {
  const auto& names = syncable_tables();
  return std::find(names.begin(), names.end(), table_name) != names.end();
}

// Used for the exception of synced_table; the rules it returns are not needed here.
void require_syncable(std::string_view table_name) { synced_table(table_name); }

void require_length(std::string_view field, std::string_view value, std::size_t max_characters) {
  // Counts characters, not bytes: "é" takes two bytes in UTF-8 but counts as one against the
  // limit.
  if (text::utf8_length(value) > max_characters)
    throw http::UserError("Champ " + std::string(field) + " trop long (" + std::to_string(max_characters) +
                             " caractères au plus)",
                         400);
}

// Can be called again without harm: an existing configuration is returned as it is.
models::SyncConfig init_user_sync(Session& s, std::int64_t user_id) {
  try {
    auto config = models::SyncConfig::get_or_create(s, user_id);
    QN_LOG_INFO("Synchronisation initialisée pour l'utilisateur {}", user_id);
    return config;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur lors de l'initialisation de sync pour {}: {}", user_id, e.what());
    throw;
  }
}

InitResult init_sync(Session& s, const Actor& actor) {
  InitResult out;
  // The configuration is required, so a failure here ends the call. The snapshots below are
  // optional.
  out.config_id = init_user_sync(s, actor.user.id).id;
  for (const auto& table : syncable_tables()) {
    // One table's failure does not stop the others. A user without the "comptabilite" permission
    // gets four snapshots of the five, with a warning in the log for "seances".
    try {
      create_sync_snapshot(s, actor, table);
      ++out.snapshots_created;
    } catch (const std::exception& e) {
      QN_LOG_WARNING("Impossible de créer snapshot pour {}: {}", table, e.what());
    }
  }
  return out;
}

ordered_json get_config(Session& s, std::int64_t user_id) {
  // Reading creates a default configuration for a user who has none, so this call may write.
  const auto config = models::SyncConfig::get_or_create(s, user_id);
  return {{"auto_sync_enabled", config.auto_sync_enabled},
          {"sync_interval_minutes", config.sync_interval_minutes},
          {"is_online", config.is_online},
          {"pending_changes_count", config.pending_changes_count},
          {"last_sync", config.last_successful_sync ? ordered_json(sql::format_iso(*config.last_successful_sync))
                                                    : ordered_json(nullptr)}};
}

void update_config(Session& s, std::int64_t user_id, const ConfigChange& change) {
  // Written as a negated range so that a value that is not a number is refused as well. It comes
  // before the configuration is loaded, so a refused change creates nothing.
  if (change.sync_interval_minutes && !(*change.sync_interval_minutes >= 1 && *change.sync_interval_minutes <= 60))
    throw http::UserError("Intervalle doit être entre 1 et 60 minutes", 400);
  auto config = models::SyncConfig::get_or_create(s, user_id);
  if (change.auto_sync_enabled) config.auto_sync_enabled = *change.auto_sync_enabled;
  // The fraction is cut after the range check: 1.9 is stored as 1, and the result stays between 1
  // and 60.
  if (change.sync_interval_minutes) config.sync_interval_minutes = static_cast<int>(*change.sync_interval_minutes);
  config.updated_at = sql::utc_now();
  config.save(s);
}

// The online state is secondary to what its callers do, so a failure is rolled back and logged and
// the caller goes on.
void update_online_status(Session& s, std::int64_t user_id, bool is_online) noexcept {
  try {
    models::SyncConfig::get_or_create(s, user_id).update_online_status(s, is_online);
    QN_LOG_INFO("Statut mis à jour pour {}: {}", user_id, is_online ? "en ligne" : "hors ligne");
  } catch (const std::exception& e) {
    // A rollback may throw too, for instance on a lost connection. Leaving a noexcept function by
    // an exception would end the process, hence the inner block.
    try {
      s.rollback();
    } catch (...) {
    }
    QN_LOG_ERROR("Erreur mise à jour statut {}: {}", user_id, e.what());
  }
}

models::SyncSnapshot create_sync_snapshot(Session& s, const Actor& actor, const std::string& table_name) {
  try {
    const SyncedTable& rules = synced_table(table_name);
    // Permission on the resource comes first; read_rows then narrows the rows to those shared with
    // the user.
    require_permission(s, actor, rules, "read");
    const auto rows = read_rows(s, actor, rules);
    // The snapshot is kept by user as well as by table, because two users of one practice may see
    // different rows.
    auto snap = models::SyncSnapshot::create_or_update(s, actor.user.id, actor.user.cabinet_id, table_name, rows);
    QN_LOG_INFO("Snapshot créé pour {}: {} enregistrements", table_name, rows.size());
    return snap;
  } catch (const std::exception& e) {
    // Undoes the caller's uncommitted work too, so anything that must survive has to be committed
    // before this call.
    s.rollback();
    QN_LOG_ERROR("Erreur création snapshot {}: {}", table_name, e.what());
    throw;
  }
}

ordered_json get_offline_data(Session& s, const Actor& actor, const std::string& table_name) {
  try {
    const SyncedTable& rules = synced_table(table_name);
    // A stored snapshot is answered as it is, but only to a user who still holds the right to read it.
    require_permission(s, actor, rules, "read");
    auto snap = models::SyncSnapshot::find(s, actor.user.id, table_name);
    // Tests only for rows that became hidden. Rows added, changed or newly shared since then do
    // not renew the snapshot; its timestamp tells the client how old the data is.
    if (snap && !still_visible(s, actor, rules, *snap)) {
      QN_LOG_INFO("Snapshot {} de {} refait: des enregistrements ne lui sont plus partagés", table_name,
                  actor.user.id);
      // Emptied so that the next step builds a new one, just as for a first request.
      snap.reset();
    }
    if (!snap) snap = create_sync_snapshot(s, actor, table_name);
    return {{"data", snap->data()},
            {"timestamp", snap->created_at ? ordered_json(sql::format_iso(*snap->created_at)) : ordered_json(nullptr)},
            {"checksum", snap->checksum}};
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur récupération données offline {}: {}", table_name, e.what());
    throw;
  }
}

models::OfflineAction store_offline_action(Session& s, const Actor& actor, const std::string& action_type,
                                           const std::string& table_name, const ordered_json& data,
                                           std::optional<std::int64_t> record_id) {
  try {
    // The limit is in characters and is checked before the insert, so an overlong type gives a
    // readable refusal.
    require_length("action_type", action_type, 20);
    // Repeated here because callers other than the route may come without having checked the name.
    // The data itself is judged only at replay.
    synced_table(table_name);
    auto action = models::OfflineAction::create_action(s, actor.user.id, actor.user.cabinet_id, action_type,
                                                       table_name, data, record_id);
    QN_LOG_INFO("Action offline stockée: {} {}", action_type, table_name);
    return action;
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur stockage action offline: {}", e.what());
    throw;
  }
}

SyncCounts sync_offline_actions(Session& s, const Actor& actor) {
  SyncCounts counts;
  try {
    const auto actions = models::OfflineAction::get_pending_actions(s, actor.user.id);
    counts.total = static_cast<int>(actions.size());
    // Filled as the run goes on, so two offline edits of one record do not make the second
    // conflict with the first.
    ReplayedRecords replayed;
    // A copy: it keeps the state read at the start, which the error paths below still need after
    // `current` has been rolled back.
    for (auto action : actions) {
      // An action of another type stays pending; it counts in the total but neither as a success
      // nor as an error.
      if (!is_replayable(action.action_type)) continue;
      try {
        // Two runs of one user never replay the same action: the row is locked and read again.
        s.lock_row("offline_actions", action.id);
        // Read again under the lock, since another run may have finished this action after the
        // list was loaded.
        auto current = models::OfflineAction::find(s, action.id);
        if (!current || current->is_synced || current->sync_status != "pending") {
          // Ends the transaction and so frees the row lock before the next action.
          s.rollback();
          continue;
        }
        // Marked first: a writer that commits on its own (the patient service) commits the marking with
        // its change, so a failure after it can never replay the change a second time.
        current->mark_as_synced(s);
        const auto record = replay(s, actor, *current, replayed);
        // Marked a second time, now with the new record's id, which did not exist at the first
        // marking. Updates and deletions already name their record.
        if (action.action_type == "create") current->mark_as_synced(s, record);
        // The audit row commits the change, the action's marking and itself together.
        services::audit::log_action(s, actor.user.id, "offline_sync_" + action.action_type,
                          {.resource_type = action.table_name,
                           .resource_id = record,
                           .details = "Action hors ligne " + action.temp_id,
                           .cabinet_id = actor.user.cabinet_id},
                          actor.request);
        ++counts.synced;
        // After the commit, so that a cache refilled at once is filled from the new data.
        if (action.table_name == "seances") services::drop_billing_caches(actor.cache, actor.user.cabinet_id);
        // Added only after success. A record whose change was rolled back must still be checked
        // for staleness by the next action.
        if (record) replayed.emplace(action.table_name, *record);
      } catch (const StaleChange& conflict) {
        // Takes back the early marking along with the rest, so the action is pending again before
        // the conflict is recorded.
        s.rollback();
        ++counts.errors;
        QN_LOG_WARNING("Conflit sync action {}: {}", action.id, conflict.what());
        try {
          // The conflict is given the action's temporary id, by which apply_kept_version later
          // finds the action again.
          models::SyncConflict::open(s, actor.user.id, action.cabinet_id, action.action_type, action.table_name,
                                     action.record_id.value_or(0), conflict.local, conflict.server, conflict.what(),
                                     action.temp_id);
          action.mark_as_conflict(s, conflict.what());
        } catch (const std::exception& inner) {
          // If the conflict cannot be recorded, the action stays as it was and a later run meets
          // the same conflict again.
          s.rollback();
          QN_LOG_ERROR("Erreur sync action {}: {}", action.id, inner.what());
        }
      } catch (const std::exception& e) {
        // The failed action's writes and marking are undone before the error is noted, and the
        // loop goes on with the next action.
        s.rollback();
        ++counts.errors;
        QN_LOG_ERROR("Erreur sync action {}: {}", action.id, e.what());
        try {
          // Stores the text meant for the user, while the log above has the full error. The call
          // may also set the status to "failed", and get_sync_status counts such actions.
          action.mark_sync_error(s, failure_text(e));
          if (action.sync_status == "failed")
            QN_LOG_WARNING("Action offline {} abandonnée après {} échecs", action.id, action.attempts);
        } catch (const std::exception& inner) {
          s.rollback();
          QN_LOG_ERROR("Erreur sync action {}: {}", action.id, inner.what());
        }
      }
    }
    QN_LOG_INFO("Actions offline synchronisées: {} réussies, {} erreurs", counts.synced, counts.errors);
    return counts;
  } catch (const std::exception& e) {
    // Reached when the run itself breaks, for example when the list cannot be read. Actions
    // already committed stay done.
    s.rollback();
    QN_LOG_ERROR("Erreur sync actions offline pour {}: {}", actor.user.id, e.what());
    throw;
  }
}

models::SyncOperation log_operation(Session& s, std::int64_t user_id, std::int64_t cabinet_id,
                                    const std::string& operation_type, const std::string& table_name,
                                    std::int64_t record_id, const ordered_json& data_before,
                                    const ordered_json& data_after) {
  try {
    // Called for its effect: the user's configuration exists before the operation is recorded. It
    // is read again afterwards for the current flags.
    models::SyncConfig::get_or_create(s, user_id);
    auto op = models::SyncOperation::create_operation(s, user_id, cabinet_id, operation_type, table_name, record_id,
                                                      data_before, data_after);
    QN_LOG_INFO("Opération loggée: {} {}:{}", operation_type, table_name, record_id);
    const auto config = models::SyncConfig::get_or_create(s, user_id);
    // An online user with automatic sync has the operation settled at once. Its result is not
    // looked at: a failure is recorded on the operation itself, and recording it does not fail the
    // caller.
    if (config.is_online && config.auto_sync_enabled) sync_single_operation(s, op);
    return op;
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur log opération: {}", e.what());
    throw;
  }
}

bool sync_single_operation(Session& s, models::SyncOperation& operation) {
  try {
    operation.mark_as_synced(s);
    // The database does the subtraction, so two requests at once do not overwrite each other's
    // count. The condition stops it at zero: from 1 it goes to 0, and a further call leaves 0.
    s.execute(
        "UPDATE sync_config SET pending_changes_count = pending_changes_count - 1 WHERE user_id = :u AND "
        "pending_changes_count > 0",
        {{"u", operation.user_id}});
    s.commit();
    QN_LOG_INFO("Opération synchronisée: {}", operation.id);
    return true;
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur sync opération {}: {}", operation.id, e.what());
    try {
      // Written after the rollback, in a unit of its own. If even that fails, it is logged and the
      // answer is still false, so a caller's loop can go on.
      operation.mark_as_error(s, failure_text(e));
    } catch (const std::exception& inner) {
      s.rollback();
      QN_LOG_ERROR("Erreur sync opération {}: {}", operation.id, inner.what());
    }
    return false;
  }
}

SyncCounts sync_all_pending(Session& s, std::int64_t user_id) {
  try {
    SyncCounts counts;
    // At most 100 operations in one call, which bounds its length; the client calls again for the
    // rest.
    auto operations = models::SyncOperation::get_pending_operations(s, user_id, 100);
    counts.total = static_cast<int>(operations.size());
    // By reference, since marking an operation changes it.
    for (auto& op : operations) {
      if (sync_single_operation(s, op)) ++counts.synced;
      else ++counts.errors;
    }
    // Loaded after the loop, because each success has lowered the counter directly in the
    // database; a copy from before would be out of date when saved.
    auto config = models::SyncConfig::get_or_create(s, user_id);
    const auto now = sql::utc_now();
    config.last_sync_attempt = now;
    // The attempt is noted in each case, the success only when nothing failed. A run with nothing
    // to do counts as a success.
    if (counts.errors == 0) config.last_successful_sync = now;
    // What is still pending (beyond the 100 taken, or left by a failure), never a blind zero.
    config.pending_changes_count =
        static_cast<int>(models::SyncOperation::count_with_status(s, user_id, "pending"));
    // One time serves the attempt, the success and the row's own stamp. With 130 pending and 100
    // settled, the row saved here shows 30.
    config.updated_at = now;
    config.save(s);
    QN_LOG_INFO("Sync terminée: {} réussies, {} erreurs", counts.synced, counts.errors);
    return counts;
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur sync globale pour {}: {}", user_id, e.what());
    throw;
  }
}

ordered_json get_sync_status(Session& s, std::int64_t user_id) {
  try {
    // The number of pending changes is the stored counter, not a fresh count. Conflicts are
    // counted from the operations and failures from the offline actions, so the figures describe
    // two separate queues.
    const auto config = models::SyncConfig::get_or_create(s, user_id);
    const auto iso = [](const std::optional<Timestamp>& t) {
      return t ? ordered_json(sql::format_iso(*t)) : ordered_json(nullptr);
    };
    return {{"is_online", config.is_online},
            {"auto_sync_enabled", config.auto_sync_enabled},
            {"pending_changes", config.pending_changes_count},
            {"last_sync", iso(config.last_successful_sync)},
            {"last_attempt", iso(config.last_sync_attempt)},
            {"conflicts_count", models::SyncOperation::count_with_status(s, user_id, "conflict")},
            {"sync_interval", config.sync_interval_minutes},
            {"failed_actions", models::OfflineAction::count_with_status(s, user_id, "failed")}};
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur récupération statut sync {}: {}", user_id, e.what());
    throw;
  }
}

ordered_json list_conflicts(Session& s, std::int64_t user_id) {
  const auto iso = [](const std::optional<Timestamp>& t) {
    return t ? ordered_json(sql::format_iso(*t)) : ordered_json(nullptr);
  };
  const auto parsed = [](const std::optional<std::string>& text) {
    // Absent data is sent as null; stored text is sent as parsed JSON, so the client need not
    // decode it a second time.
    if (!text) return ordered_json(nullptr);
    ordered_json v;
    http::parse_json_text(*text, v);
    return v;
  };
  // The conflict record to resolve for each entry, when it has one.
  std::map<std::int64_t, std::int64_t> conflict_of;
  // Rows come in ascending id order and later ones overwrite earlier ones, so an operation with
  // several open conflicts shows the newest.
  for (const auto& r : s.query("SELECT id, sync_operation_id FROM sync_conflicts WHERE user_id = :u AND "
                               "is_resolved = :f ORDER BY id",
                               {{"u", user_id}, {"f", false}}))
    conflict_of[r.get<std::int64_t>("sync_operation_id")] = r.get<std::int64_t>("id");
  ordered_json list = ordered_json::array();
  // The entry's `id` is the operation's. The one to send to resolve-conflict is `conflict_id`,
  // null when the operation has no open conflict record.
  for (const auto& op : models::SyncOperation::get_conflicts(s, user_id))
    list.push_back({{"id", op.id},
                    {"conflict_id", conflict_of.contains(op.id) ? ordered_json(conflict_of.at(op.id))
                                                                : ordered_json(nullptr)},
                    {"table_name", op.table_name},
                    {"record_id", op.record_id},
                    {"operation_type", op.operation_type},
                    {"created_at", iso(op.created_at)},
                    {"error", op.sync_error ? ordered_json(*op.sync_error) : ordered_json(nullptr)},
                    {"data_before", parsed(op.data_before)},
                    {"data_after", parsed(op.data_after)}});
  return list;
}

void resolve_conflict(Session& s, std::int64_t conflict_id, const std::string& strategy,
                      const ordered_json& custom_data, std::optional<std::int64_t> cabinet_id,
                      std::optional<std::int64_t> resolver, const Actor* actor) {
  try {
    // Conflicts are their owner's: another user's is not found, even in the same practice.
    auto conflict = models::SyncConflict::find(s, conflict_id, cabinet_id, resolver);
    if (!conflict) throw SyncError("Conflit " + std::to_string(conflict_id) + " introuvable ou accès refusé");
    // Null, {}, [] and "" count as no merge data, whereas 0 and false are values. A merge without
    // data matches no branch below and ends in the invalid-strategy error.
    const bool has_data = !custom_data.is_null() && !(custom_data.is_structured() && custom_data.empty()) &&
                          !(custom_data.is_string() && custom_data.get_ref<const std::string&>().empty());
    if (strategy == "local_wins") conflict->resolve_with_local();
    else if (strategy == "server_wins") conflict->resolve_with_server();
    else if (strategy == "merge" && has_data) conflict->resolve_with_merge(custom_data);
    else throw SyncError("Stratégie de résolution invalide: " + strategy);
    if (resolver) conflict->resolved_by = resolver;
    // The decision and the closed operation are written before the record is touched: a patient
    // write commits by itself, and the decision is then committed with it.
    conflict->save(s);
    // The operation leaves the conflict list under each of the three strategies, also when the
    // server's version is kept and no record changes.
    s.execute("UPDATE sync_operations SET sync_status = :st, synced_at = :at WHERE id = :id",
              {{"st", "synced"}, {"at", sql::utc_now()}, {"id", conflict->sync_operation_id}});
    // Keeping the server's version needs no write, because the record already holds it. Without an
    // actor the decision is recorded but no data moves.
    const bool applied = actor && strategy != "server_wins";
    // An error here, such as a permission since withdrawn, goes to the handler below, which undoes
    // what is not yet committed.
    if (applied) apply_kept_version(s, *actor, *conflict);
    s.commit();
    // The kept version may be a billing session's.
    if (applied) services::drop_billing_caches(actor->cache, actor->user.cabinet_id);
    QN_LOG_INFO("Conflit {} résolu avec stratégie: {}", conflict_id, strategy);
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur résolution conflit {}: {}", conflict_id, e.what());
    throw;
  }
}

ordered_json check_data_integrity(Session& s, const Actor& actor, const std::string& table_name) {
  try {
    const SyncedTable& rules = synced_table(table_name);
    require_permission(s, actor, rules, "read");
    auto stored = models::SyncSnapshot::find(s, actor.user.id, table_name);
    // With nothing to compare, no snapshot is made either, so the call cannot stand in for
    // creating the first one.
    if (!stored) return {{"status", "no_snapshot"}, {"message", "Aucun snapshot trouvé"}};
    // Kept aside because the next step replaces the stored snapshot. The comparison thus also
    // renews it: after one change in the data the first call answers "mismatch", and a second call
    // with no further change answers "ok".
    const std::string old_checksum = stored->checksum;
    const auto fresh = create_sync_snapshot(s, actor, table_name);
    if (fresh.checksum != old_checksum)
      return {{"status", "mismatch"},
              {"message", "Les données ont été modifiées depuis le dernier snapshot"},
              {"old_checksum", old_checksum},
              {"new_checksum", fresh.checksum}};
    return {{"status", "ok"}, {"message", "Données intègres"}, {"checksum", old_checksum}};
  } catch (const std::exception& e) {
    // This check answers a failure as a status of its own and does not throw, so a rollback that
    // fails must not escape either.
    try {
      s.rollback();
    } catch (...) {
    }
    QN_LOG_ERROR("Erreur vérification intégrité {}: {}", table_name, e.what());
    return {{"status", "error"}, {"message", failure_text(e)}};
  }
}

CleanupCounts cleanup_old_sync_data(Session& s, int days_to_keep, std::optional<Timestamp> now) {
  try {
    // The time can be passed in, which fixes the cut-off: with 30 days and 31 March given, rows
    // settled before 1 March go.
    const Timestamp limit = now.value_or(sql::utc_now()) - std::chrono::days(days_to_keep);
    CleanupCounts counts;
    // Only settled rows are old enough to go; pending operations, errors and conflicts stay
    // whatever their age. A row without a settling time does not match the comparison and stays
    // too.
    counts.operations = s.execute("DELETE FROM sync_operations WHERE sync_status = :st AND synced_at < :limit",
                                  {{"st", "synced"}, {"limit", limit}});
    // The same rule for offline actions: one that was not replayed is kept, so no unsynced work is
    // lost to the cleaning.
    counts.actions = s.execute("DELETE FROM offline_actions WHERE is_synced = :y AND synced_at < :limit",
                               {{"y", true}, {"limit", limit}});
    // Age plays no part here: the newest snapshot of each user and table is kept and older ones
    // go. Equal times are decided by the id, so of 3 and 5 made in the same second, 3 is deleted
    // and exactly one remains.
    counts.snapshots = s.execute(
        "DELETE FROM sync_snapshots WHERE EXISTS (SELECT 1 FROM sync_snapshots n WHERE n.user_id = "
        "sync_snapshots.user_id AND n.table_name = sync_snapshots.table_name AND (n.created_at > "
        "sync_snapshots.created_at OR (n.created_at = sync_snapshots.created_at AND n.id > sync_snapshots.id)))");
    // The three deletions are committed together, so a failure in the last one also brings back
    // the rows removed by the first two.
    s.commit();
    QN_LOG_INFO("Nettoyage sync: {} opérations, {} actions supprimées", counts.operations, counts.actions);
    return counts;
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur nettoyage sync: {}", e.what());
    throw;
  }
}

}  // namespace qn::sync_api::sync
