/*
 * Answers the assistant's read requests: a request names a resource, query_for turns it into SQL
 * limited to what the user may see, and the rows found come back as JSON snapshots. A fixed table
 * of resources supplies the permission, the sharing kind, the editable fields and the model's
 * columns that the other functions work from. Filters are appended to the scoped query and can
 * only narrow it, so query_for must run first. Snapshots leave out hidden columns and decrypt
 * protected ones, and fingerprint hashes a snapshot so that a later change can be detected.
 * Context keeps the user's rights and the visible owners once loaded, so the calls that share a
 * Context work from the same answers.
 */
#include "app/ai/registry.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "app/models/assessment_type.hpp"
#include "app/models/bilan.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/contact.hpp"
#include "app/models/depense.hpp"
#include "app/models/document.hpp"
#include "app/models/email.hpp"
#include "app/models/form_template.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/patient.hpp"
#include "app/models/patient_file.hpp"
#include "app/models/planning.hpp"
#include "app/models/reeducation.hpp"
#include "app/models/secure_field_cipher.hpp"
#include "app/models/session_type.hpp"
#include "app/models/tache.hpp"
#include "app/models/user.hpp"
#include "app/services/data_sharing_service.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/http/json_body.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/search_fold.hpp"

namespace qn::ai {

namespace {

// The columns of a model and those its dictionary shows (secrets and derived search columns are not).
template <class T>
const ResourceColumns& columns_of() {
  // Built on the first call for a model and kept until the program ends, so callers may hold the
  // reference.
  static const ResourceColumns c = [] {
    // Static because out.table keeps its address after the lambda has returned.
    static const sql::Table table = T::fields().table();
    ResourceColumns out;
    out.table = &table;
    // A default-constructed record is enough: its keys matter here, not its values. A column
    // missing from this dictionary still belongs to the table and is still selected, but it is not
    // in `shown`.
    const auto dict = T::fields().to_dict(T{});
    for (const auto& col : table.columns)
      if (dict.contains(col.name)) out.shown.push_back(col.name);
    return out;
  }();
  return c;
}

// One line of the resource table. Its fields are filled by position in rows(), so changing their
// order means changing every entry there.
struct Row_ {
  std::string_view name, model, permission;
  // Empty when the resource has no sharing kind; query_for then falls back on its own list of
  // resources limited to the user's own records.
  std::optional<std::string_view> kind;
  std::vector<std::string_view> editable;
  bool creatable;
  // A function rather than the columns themselves: filling the table does not build the model
  // descriptions, which are made when a resource is first used.
  const ResourceColumns& (*columns)();
};

// Adding a resource takes more than a line here: query_for, date_field, setting_fields and
// snapshot_with also choose by resource name, and a name they do not know gets their default
// treatment. An empty editable list makes the resource read-only in the catalog.
const std::vector<Row_>& rows() {
  using namespace models;
  static const std::vector<Row_> r{
      {"absences", "Absence", "planning", {}, {"motif", "notes"}, false, &columns_of<Absence>},
      {"jours_feries", "JourFerie", "planning", {}, {}, false, &columns_of<JourFerie>},
      {"types_seance", "SessionType", "parametres", {}, {"description"}, false, &columns_of<SessionType>},
      {"modeles_document", "DocumentTemplate", "documents", {}, {}, false, &columns_of<DocumentTemplate>},
      {"contacts", "ContactProfessionnel", "parametres", {},
       {"nom", "prenom", "telephone", "email", "adresse", "notes"}, false, &columns_of<ContactProfessionnel>},
      {"parametres_email", "ParametresEmail", "parametres", {}, {}, false, &columns_of<ParametresEmail>},
      {"fichiers_patient", "PatientFile", "documents", {}, {"description"}, false, &columns_of<PatientFile>},
      {"dossiers_orthoptie", "DossierOrthoptie", "reeducation", {}, {}, false, &columns_of<DossierOrthoptie>},
      {"patients", "Patient", "patients", "patients",
       {"nom", "prenom", "date_naissance", "sexe", "adresse", "code_postal", "ville", "telephone", "email", "mutuelle",
        "medecin_traitant", "antecedents_medicaux", "antecedents_familiaux", "traitements_en_cours", "allergies",
        "motif_consultation", "notes_internes"},
       true, &columns_of<Patient>},
      {"bilans", "Bilan", "bilans", "bilans",
       {"prescripteur", "conclusion_generale", "conclusion_plan_visuel", "conclusion_plan_neurovisuel",
        "prise_en_charge", "prise_en_charge_reeducation"},
       true, &columns_of<Bilan>},
      {"seances", "SeanceReeducation", "reeducation", "seances",
       {"observations", "adaptations", "prochain_objectif", "evaluation"}, false, &columns_of<SeanceReeducation>},
      {"recettes", "Seance", "comptabilite", "comptabilite",
       {"commentaire_seance", "statut", "date_envoi_fse", "date_paiement", "type_reglement"}, false,
       &columns_of<Seance>},
      {"depenses", "Depense", "comptabilite", "comptabilite", {"description", "reference_facture"}, false,
       &columns_of<Depense>},
      {"rendezvous", "RendezVous", "planning", "planning", {"motif", "notes"}, false, &columns_of<RendezVous>},
      {"taches", "Tache", "taches", {}, {"titre", "description", "date_echeance"}, true, &columns_of<Tache>},
      {"documents", "Document", "documents", {}, {"notes"}, false, &columns_of<Document>},
      {"parametres", "ParametresOrthoptiste", "parametres", {},
       {"nom", "prenom", "titre_professionnel", "ville_signature_defaut", "telephone", "email", "adresse"}, false,
       &columns_of<ParametresOrthoptiste>},
      {"parametres_comptabilite", "ParametresComptabilite", "parametres", {},
       {"ameli_actif", "mutuelle_actif", "pourcentage_ameli", "pourcentage_mutuelle", "delai_alerte_orange",
        "delai_alerte_rouge"},
       false, &columns_of<ParametresComptabilite>},
      {"types_bilan", "AssessmentType", "parametres", "bilans_types", {"description", "ai_prompt"}, false,
       &columns_of<AssessmentType>},
      {"actes", "ActeType", "comptabilite", "actes", {}, false, &columns_of<ActeType>},
      {"prestations", "Prestation", "planning", "actes", {}, false, &columns_of<Prestation>},
      {"horaires", "HoraireTravail", "planning", {}, {}, false, &columns_of<HoraireTravail>},
      {"colonnes_taches", "TacheColonne", "taches", {}, {}, false, &columns_of<TacheColonne>},
  };
  return r;
}

// Two parallel vectors: specs[i] and columns[i] describe the same resource, and index_of relies on
// that.
struct Built {
  std::vector<ResourceSpec> specs;
  std::vector<const ResourceColumns& (*)()> columns;
};

// Filled once and never changed afterwards. The addresses of the specs therefore stay put, which
// index_of needs and which lets spec() hand out references.
const Built& built() {
  static const Built b = [] {
    Built out;
    for (const auto& r : rows()) {
      out.specs.push_back({r.name, r.model, r.permission, r.kind, r.editable, r.creatable});
      out.columns.push_back(r.columns);
    }
    return out;
  }();
  return b;
}

// The position comes from the address, so the argument must be an element of registry() itself. A
// copied ResourceSpec would give a meaningless index.
std::size_t index_of(const ResourceSpec& spec) { return static_cast<std::size_t>(&spec - built().specs.data()); }

// Compared with the whole column name, whereas the parts below match anywhere inside it.
const std::vector<std::string_view> kExcluded{"cabinet_id", "numero_ss_hash", "numero_securite_sociale"};
// Parts of a column name that mark a stored path, file name, attachment or secret.
const std::vector<std::string_view> kHiddenParts{"path", "filename", "piece_jointe", "password", "token", "secret",
                                                 "encrypted", "api_key"};
constexpr const char* kLockedPatient = "Dossier verrouillé : reconnectez-vous pour déverrouiller les données.";
constexpr const char* kLockedDossier = "Dossier verrouillé : reconnectez-vous.";

// Decides by name alone, before any value is read. A column called file_path would be hidden
// because it contains "path", so a new column with one of these parts in its name disappears from
// the snapshots without further notice.
bool hidden_field(std::string_view name) {
  if (name.empty() || name.front() == '_') return true;
  if (std::find(kExcluded.begin(), kExcluded.end(), name) != kExcluded.end()) return true;
  return std::any_of(kHiddenParts.begin(), kHiddenParts.end(),
                     [&](std::string_view part) { return name.find(part) != std::string_view::npos; });
}

// Relies on the alias r that ScopedQuery::select gives to the main table.
std::string col_ref(std::string_view column) { return "r." + sql::quote_identifier(column); }

std::string day_text(sql::Timestamp t) {
  // Rounds down, not towards zero, so a time before 1970 still falls on its own day.
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// Formats with integers alone, so no cent is lost: -5 gives v = 5, then 0 and 05, hence "-0.05".
// The sign is written apart because -5 / 100 is 0 and would lose it. With bare_zero, zero is "0"
// instead of "0.00".
std::string cents_text(std::int64_t cents, bool bare_zero = false) {
  if (bare_zero && cents == 0) return "0";
  const bool neg = cents < 0;
  // Adding 1 before negating keeps the smallest 64-bit value in range, since its direct negation
  // would overflow.
  const std::uint64_t v = neg ? static_cast<std::uint64_t>(-(cents + 1)) + 1 : static_cast<std::uint64_t>(cents);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%llu.%02llu", neg ? "-" : "", static_cast<unsigned long long>(v / 100),
                static_cast<unsigned long long>(v % 100));
  return buf;
}

// A stored value as the snapshot shows it.
Json shown_value(const sql::Value& v, const sql::Column& c) {
  if (v.is_null()) return nullptr;
  switch (c.type) {
    case sql::ColumnType::integer:
    case sql::ColumnType::big_integer: return v.as_int();
    case sql::ColumnType::boolean: return v.as_bool();
    case sql::ColumnType::date: return day_text(v.as_timestamp());
    case sql::ColumnType::date_time: return sql::format_iso(v.as_timestamp());
    // Amounts go out as decimal text, not as JSON numbers, so the reader cannot round them.
    case sql::ColumnType::numeric: return cents_text(v.as_cents());
    case sql::ColumnType::real: return v.as_double();
    // Text that does not parse is shown as it is stored, so one malformed value does not make the
    // whole record unreadable.
    case sql::ColumnType::json: {
      const auto text = v.as_string();
      Json parsed;
      if (http::parse_json_text(text, parsed) == http::JsonText::ok) return parsed;
      return text;
    }
    case sql::ColumnType::binary: return nullptr;
    default: return v.as_string();
  }
}

// The text of a JSON scalar as its canonical form for the fingerprint: keys sorted at every level.
void canonical(const Json& j, std::string& out) {
  if (j.is_object()) {
    // Sorts pointers to the values, which avoids copying nested objects at each level.
    std::vector<std::pair<std::string, const Json*>> items;
    for (auto it = j.begin(); it != j.end(); ++it) items.emplace_back(it.key(), &it.value());
    // Sorting here makes the text independent of the order in which the object keeps its keys.
    // Arrays are left in their order, which therefore counts in the fingerprint.
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    bool first = true;
    for (const auto& [k, v] : items) {
      if (!first) out += ',';
      first = false;
      out += Json(k).dump();
      out += ':';
      canonical(*v, out);
    }
    out += '}';
  } else if (j.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& v : j) {
      if (!first) out += ',';
      first = false;
      canonical(v, out);
    }
    out += ']';
  } else {
    // Invalid UTF-8 in a stored string is replaced instead of making dump throw, so such a record
    // can still be fingerprinted.
    out += j.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// Counts UTF-8 characters (continuation bytes left out).
std::size_t char_count(std::string_view s) {
  // "é" is the bytes C3 A9: C3 is counted, A9 has the top bits 10 and is not, so the result is 1.
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Checks the 8-4-4-4-12 layout with hexadecimal digits in either case. The version and variant
// digits are not examined.
bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::string select_columns(const ResourceColumns& cols) {
  std::string out;
  for (const auto& c : cols.table->columns) {
    // Binary columns are not fetched at all. snapshot_with then finds them missing from the row
    // and leaves their keys out.
    if (c.type == sql::ColumnType::binary) continue;
    if (!out.empty()) out += ", ";
    out += col_ref(c.name);
  }
  return out;
}

// "(col IS NULL OR col IN (:p0, ...))" over the owners visible for the kind; without the first branch
// for a column that cannot be null (the planners use the index or a join only then).
std::string owner_condition(const Context& ctx, ScopedQuery& q, const std::string& column, std::string_view kind,
                            bool nullable) {
  // With no visible owner, an empty IN list would not be valid SQL on every database. What remains
  // is the records without an owner, which means none at all when the column cannot be null.
  const auto& owners = ctx.visible_owners(kind);
  if (owners.empty()) return column + " IS NULL";
  std::string cond = nullable ? "(" + column + " IS NULL OR " + column + " IN (" : "(" + column + " IN (";
  for (std::size_t i = 0; i < owners.size(); ++i) {
    // The number of parameters grows with each one added, so names stay distinct even when the
    // function runs twice on one query. With only cabinet_id present, two owners become own_1_0
    // and own_2_1.
    std::string name = "own_" + std::to_string(q.params.size()) + "_" + std::to_string(i);
    if (i) cond += ", ";
    cond += ":" + name;
    q.params.emplace_back(std::move(name), owners[i]);
  }
  return cond + "))";
}

Json snapshot_with(const Context& ctx, const ResourceSpec& spec, const sql::Row& row,
                   const std::map<std::int64_t, std::string>* labels);

const ResourceColumns& registry_patient_columns() { return columns_of<models::Patient>(); }

}  // namespace

// Null for an unknown name. Callers use this to skip a field, or go through has() to refuse a
// filter.
const sql::Column* ResourceColumns::column(std::string_view name) const {
  for (const auto& c : table->columns)
    if (c.name == name) return &c;
  return nullptr;
}

const ResourceColumns& ResourceSpec::columns() const { return built().columns[index_of(*this)](); }
const std::string& ResourceSpec::table() const { return columns().table->name; }

const std::vector<ResourceSpec>& registry() { return built().specs; }

// Returns the registry's own element, as index_of requires. An unknown name is a ValidationError,
// so callers never have to test for a missing resource.
const ResourceSpec& spec(std::string_view name) {
  for (const auto& s : registry())
    if (s.name == name) return s;
  throw ValidationError(kUnknownResource);
}

const ResourceSpec& spec_of(const Json& name) {
  if (!name.is_string()) throw ValidationError(kUnknownResource);
  return spec(name.get_ref<const std::string&>());
}

// Settings have a fixed list of visible fields, used by snapshot_with in place of the model's
// dictionary. A new settings column stays out of the snapshot until it is added here. Null means
// that the resource is not one of the three settings.
const std::vector<std::string_view>* setting_fields(std::string_view resource) {
  static const std::vector<std::string_view> email{
      "id", "rappel_rdv_actif", "rappel_rdv_heures_avant", "rappel_paiement_actif", "rappel_paiement_jours_retard",
      "confirmation_rdv_actif", "modification_rdv_actif", "annulation_rdv_actif", "ics_rappel_minutes"};
  static const std::vector<std::string_view> parametres{
      "id", "nom", "prenom", "numero_rpps", "numero_adeli", "titre_professionnel", "ville_signature_defaut",
      "telephone", "email", "site_internet", "adresse", "ui_theme"};
  static const std::vector<std::string_view> comptabilite{
      "id", "ameli_actif", "mutuelle_actif", "pourcentage_ameli", "pourcentage_mutuelle", "delai_alerte_orange",
      "delai_alerte_rouge"};
  if (resource == "parametres_email") return &email;
  if (resource == "parametres") return &parametres;
  if (resource == "parametres_comptabilite") return &comptabilite;
  return nullptr;
}

// On patients, these fields may have an encrypted companion column named _<field>_encrypted, which
// snapshot_with reads first. On other resources the same names are ordinary columns.
const std::vector<std::string_view>& sensitive_fields() {
  static const std::vector<std::string_view> f{"email", "adresse", "allergies", "telephone", "notes_internes",
                                               "antecedents_medicaux", "traitements_en_cours",
                                               "antecedents_familiaux"};
  return f;
}

bool is_sensitive(std::string_view field) {
  const auto& f = sensitive_fields();
  return std::find(f.begin(), f.end(), field) != f.end();
}

// The column that a period applies to. A resource without an entry refuses period filters.
std::optional<std::string_view> date_field(std::string_view resource) {
  static const std::vector<std::pair<std::string_view, std::string_view>> fields{
      {"bilans", "date_bilan"},       {"seances", "date_seance"},     {"recettes", "date_seance"},
      {"depenses", "date_depense"},   {"rendezvous", "date_debut"},   {"taches", "date_echeance"},
      {"documents", "date_document"}, {"absences", "date_debut"},     {"jours_feries", "date"}};
  for (const auto& [r, f] : fields)
    if (r == resource) return f;
  return std::nullopt;
}

// Accepts YYYY-MM-DD and nothing around it. The shape is checked first because num() turns
// characters into digits without looking at them. "2023-02-29" passes that check but is not a real
// day, so ok() rejects it; year 0000 is refused as well.
std::optional<sql::Timestamp> parse_day(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  const auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  const std::chrono::year_month_day ymd{std::chrono::year{num(0, 4)},
                                        std::chrono::month{static_cast<unsigned>(num(5, 2))},
                                        std::chrono::day{static_cast<unsigned>(num(8, 2))}};
  if (!ymd.ok() || num(0, 4) < 1) return std::nullopt;
  return std::chrono::sys_days{ymd};
}

std::optional<std::int64_t> positive_id(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  // Unsigned numbers are compared before the conversion, because one above INT64_MAX would wrap to
  // a negative value. Decimals such as 3.0 and strings such as "3" have already been refused.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u == 0 || u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  const auto v = value.get<std::int64_t>();
  if (v <= 0) return std::nullopt;
  return v;
}

Context::Context(sql::Session& session, const models::User& u, services::RedisService* c,
                 const models::SecureFieldCipher* ci)
    : s(session), user(u), cache(c), cipher(ci) {}

bool Context::can(std::string_view resource, std::string_view action) const {
  // Loaded at the first question and kept for the life of this Context, so a right granted or
  // withdrawn later is not noticed by it.
  if (!permissions_) {
    permissions_.emplace();
    for (auto& p : user.permission_names(s)) permissions_->insert(std::move(p));
  }
  return permissions_->count(std::string(resource) + "." + std::string(action)) > 0;
}

const std::vector<std::int64_t>& Context::visible_owners(std::string_view kind) const {
  auto it = owners_.find(kind);
  // The sharing service is asked once for each kind; later calls with the same kind reuse the
  // answer, even if sharing has changed in between.
  if (it == owners_.end())
    it = owners_
             .emplace(std::string(kind), services::data_sharing::get_accessible_user_ids(
                                             s, cache, services::data_sharing::Viewer::of(user), kind))
             .first;
  return it->second;
}

// Joins with AND to a where clause that must already have a first condition. A condition
// containing OR must bring its own parentheses, otherwise its second half would escape the
// conditions before it. Parameter names must not clash with those already present.
void ScopedQuery::add(std::string condition, sql::Params more) {
  where += " AND " + condition;
  for (auto& p : more) params.push_back(std::move(p));
}

// WHERE comes last, so callers can append a further AND, GROUP BY, ORDER BY or LIMIT to the
// returned text.
std::string ScopedQuery::select(std::string_view columns) const {
  return "SELECT " + std::string(columns) + " FROM " + sql::quote_identifier(spec->table()) + " r WHERE " + where;
}

// Throws PermissionError when the right is missing, so nothing is queried in that case. The action
// also counts after this check: recettes are narrowed further for anything but reading.
ScopedQuery query_for(const Context& ctx, std::string_view resource, std::string_view action) {
  const ResourceSpec& sp = spec(resource);
  if (!ctx.can(sp.permission, action)) throw PermissionError(kForbidden);
  ScopedQuery q;
  q.spec = &sp;
  // First condition of the clause, to which add() appends the others. The patients subquery below
  // uses the same :cabinet_id parameter.
  q.where = "r.cabinet_id = :cabinet_id";
  q.params.emplace_back("cabinet_id", ctx.user.cabinet_id);
  const auto& cols = sp.columns();
  if (sp.sharing_kind) {
    const auto owner = services::data_sharing::owner_column(sp.model);
    // Records without an owner stay visible across the cabinet when the column can be null. An
    // owner column that the table description does not know is treated as nullable, which keeps
    // the IS NULL branch.
    if (owner) q.add(owner_condition(ctx, q, col_ref(*owner), *sp.sharing_kind, !cols.column(*owner) || cols.column(*owner)->nullable));
  } else {
    // Without a sharing kind, the resources named here are limited to the user's own records. The
    // others, such as contacts or types_seance, are open to the whole cabinet once the permission
    // is held.
    std::optional<std::string_view> own;
    if (sp.name == "taches" || sp.name == "dossiers_orthoptie") own = "created_by";
    else if (sp.name == "documents") own = "created_by_id";
    else if (sp.name == "absences" || sp.name == "horaires") own = "orthoptiste_id";
    if (own) q.add(col_ref(*own) + " = :me", {{"me", ctx.user.id}});
  }
  // Sharing lets a user read a colleague's recettes but not act on them: for other actions this is
  // added to the owner condition, and both must hold.
  if (sp.name == "recettes" && action != "read") q.add("r.orthoptiste_id = :owner_me", {{"owner_me", ctx.user.id}});
  // A record tied to a patient must not reveal one the user cannot see. It therefore needs the
  // right to read patients and a patient who passes the same cabinet and owner rules, whatever the
  // record's own rules allow.
  if (sp.name != "patients" && cols.has("patient_id")) {
    if (!ctx.can("patients", "read")) throw PermissionError(kForbidden);
    const auto& patient_owner = *registry_patient_columns().column("created_by");
    const auto cond = owner_condition(ctx, q, "p.created_by", "patients", patient_owner.nullable);
    const std::string patients = "r.patient_id IN (SELECT p.id FROM patients p WHERE p.cabinet_id = :cabinet_id AND " +
                                 cond + ")";
    // Where the link is optional, records without a patient are kept; the plain condition would
    // drop them, since NULL IN (...) is not true.
    q.add(cols.column("patient_id")->nullable ? "(r.patient_id IS NULL OR " + patients + ")" : patients);
  }
  return q;
}

// A malformed id, a missing record and one outside the scope all give nullopt, so a caller cannot
// tell them apart. The dossiers use UUID text as their key, the other resources a positive
// integer.
std::optional<sql::Row> find_in(const Context& ctx, const ScopedQuery& q, const Json& id) {
  sql::Value key;
  if (q.spec->name == "dossiers_orthoptie") {
    if (!id.is_string() || !is_uuid(id.get_ref<const std::string&>())) return std::nullopt;
    key = id.get<std::string>();
  } else {
    const auto v = positive_id(id);
    if (!v) return std::nullopt;
    key = *v;
  }
  // Works on a copy, so the same scoped query can serve for several lookups.
  auto params = q.params;
  params.emplace_back("record_id", key);
  return ctx.s.query_one(q.select(select_columns(q.spec->columns())) + " AND r.id = :record_id", params);
}

// Reads the labels of the whole cabinet in one query, so a list of records can share them. The map
// is empty for resources other than bilans and seances, and a null label becomes an empty string.
std::map<std::int64_t, std::string> field_labels(const Context& ctx, std::string_view resource) {
  const models::TemplateKind* kind = resource == "bilans"    ? &models::kAssessmentTemplates
                                     : resource == "seances" ? &models::kSessionTemplates
                                                             : nullptr;
  std::map<std::int64_t, std::string> out;
  if (!kind) return out;
  const std::string sql = std::string("SELECT f.id, f.label FROM ") + kind->fields_table + " f JOIN " +
                          kind->tabs_table + " t ON t.id = f.tab_id JOIN " + kind->templates_table +
                          " tp ON tp.id = t.template_id WHERE tp.cabinet_id = :c";
  for (const auto& r : ctx.s.query(sql, {{"c", ctx.user.cabinet_id}}))
    out[r.get<std::int64_t>("id")] = r.opt<std::string>("label").value_or("");
  return out;
}

namespace {

Json custom_fields(const Context& ctx, const ResourceSpec& spec, std::int64_t record_id,
                   const std::map<std::int64_t, std::string>& labels) {
  const std::map<std::int64_t, Json> values =
      spec.name == "bilans" ? models::FieldValue<models::kAssessmentTemplates>::values_of(ctx.s, record_id)
                            : models::FieldValue<models::kSessionTemplates>::values_of(ctx.s, record_id);
  Json out = Json::array();
  // The map runs in order of field id, which gives the array a stable order; the fingerprint
  // depends on it, as arrays are not sorted there. A value whose label is not found shows its id
  // instead, so field 12 is labelled "12".
  for (const auto& [field_id, value] : values) {
    const auto label = labels.find(field_id);
    out.push_back({{"field_id", field_id},
                   {"label", label != labels.end() ? label->second : std::to_string(field_id)},
                   {"value", value}});
  }
  return out;
}

// With null labels, the function loads them itself, and only for the two resources that have
// custom fields. A value that cannot be decrypted stops the whole snapshot with an error rather
// than leaving a gap that would look like an empty field.
Json snapshot_with(const Context& ctx, const ResourceSpec& spec, const sql::Row& row,
                   const std::map<std::int64_t, std::string>* labels) {
  const auto& cols = spec.columns();
  Json out = Json::object();
  const auto add = [&](std::string_view name) {
    // Applied to the settings lists too, so listing a field there is not enough to show a hidden
    // column.
    if (hidden_field(name)) return;
    const sql::Column* c = cols.column(name);
    if (!c || !row.has(name)) return;
    if (spec.name == "patients" && is_sensitive(name)) {
      const std::string companion = "_" + std::string(name) + "_encrypted";
      // The encrypted companion takes precedence over the plain column. If it is null or empty,
      // the plain value is shown.
      if (row.has(companion) && !row.is_null(companion)) {
        const auto enc = row[companion].as_string();
        if (!enc.empty()) {
          // Having no cipher and failing to decrypt lead to the same message, which asks the user
          // to log in again.
          auto plain = ctx.cipher ? ctx.cipher->decrypt_field(enc, ctx.user.cabinet_id) : std::nullopt;
          if (!plain) throw ValidationError(kLockedPatient);
          out[std::string(name)] = *plain;
          return;
        }
      }
    }
    out[std::string(name)] = shown_value(row[name], *c);
  };
  if (const auto* fields = setting_fields(spec.name)) {
    for (auto f : *fields) add(f);
  } else {
    for (const auto& f : cols.shown) add(f);
  }
  if (spec.name == "bilans" || spec.name == "seances") {
    const auto id = row["id"].as_int();
    if (labels) {
      out["champs_personnalises"] = custom_fields(ctx, spec, id, *labels);
    } else {
      const auto loaded = field_labels(ctx, spec.name);
      out["champs_personnalises"] = custom_fields(ctx, spec, id, loaded);
    }
  }
  if (spec.name == "dossiers_orthoptie" && row.has("_data_encrypted") && !row.is_null("_data_encrypted")) {
    const auto enc = row["_data_encrypted"].as_string();
    if (!enc.empty()) {
      auto plain = ctx.cipher ? ctx.cipher->decrypt_field(enc, ctx.user.cabinet_id) : std::nullopt;
      Json data;
      // The decrypted text must also be valid JSON. Text that is not is reported as a locked
      // record, not shown raw as shown_value would do.
      if (!plain || http::parse_json_text(*plain, data) != http::JsonText::ok) throw ValidationError(kLockedDossier);
      out["donnees_cliniques"] = std::move(data);
    }
  }
  return out;
}

}  // namespace

Json snapshot(const Context& ctx, const ResourceSpec& spec, const sql::Row& row) {
  return snapshot_with(ctx, spec, row, nullptr);
}

// Gives 64 lowercase hexadecimal characters. {"b":1,"a":2} is hashed as {"a":2,"b":1}, so key
// order makes no difference. What the snapshot leaves out has no influence: a change to a hidden
// column goes unnoticed, while a renamed custom field label changes the result.
std::string fingerprint(const Json& snap) {
  std::string text;
  canonical(snap, text);
  return crypto::hex_lower(crypto::sha256(crypto::Bytes(text.begin(), text.end())));
}

Json catalog(const Context& ctx) {
  Json out = Json::object();
  for (const auto& sp : registry()) {
    // Resources the user cannot read are left out entirely, which is why "lecture" is a constant
    // true below.
    if (!ctx.can(sp.permission, "read")) continue;
    Json fields = Json::array();
    // An editable name with no matching column in the table is dropped here, so the assistant is
    // not offered a field that does not exist.
    for (auto f : sp.editable)
      if (sp.columns().has(f)) fields.push_back(std::string(f));
    out[std::string(sp.name)] = {{"champs_modifiables", std::move(fields)}, {"creation", sp.creatable}, {"lecture", true}};
  }
  return out;
}

// Both bounds are whole days and both are included. A missing or null bound leaves that side open.
void period_filter(ScopedQuery& q, const Json& args) {
  std::optional<sql::Timestamp> from, to;
  const auto bound = [&](const char* key) -> std::optional<sql::Timestamp> {
    if (!args.is_object() || !args.contains(key) || args[key].is_null()) return std::nullopt;
    const auto& v = args[key];
    std::optional<sql::Timestamp> day;
    if (v.is_string()) day = parse_day(v.get_ref<const std::string&>());
    if (!day) throw ValidationError("Période invalide (AAAA-MM-JJ).");
    return day;
  };
  from = bound("date_from");
  to = bound("date_to");
  // Comes before the column is looked up, so a resource without a date is refused only when a
  // period is really asked for.
  if (!from && !to) return;
  const auto column = date_field(q.spec->name);
  if (!column) throw ValidationError("Filtre de période indisponible pour cette ressource.");
  if (from && to && *from > *to) throw ValidationError("La fin de période précède le début.");
  const sql::Column* c = q.spec->columns().column(*column);
  const bool date_time = c && c->type == sql::ColumnType::date_time;
  // Writes the bound in the form of the column's type, date and time or day alone, so that like is
  // compared with like.
  const auto text = [&](sql::Timestamp t) { return date_time ? sql::format_timestamp(t) : day_text(t); };
  if (from) q.add(col_ref(*column) + " >= :period_from", {{"period_from", text(*from)}});
  if (to) {
    // The end becomes "before the next day". For date_to 2024-03-31 the condition is < 2024-04-01,
    // which keeps an appointment on the 31st at 23:30; <= 2024-03-31 at midnight would lose it.
    const auto next = *to + std::chrono::days{1};
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(next)};
    // 9999-12-31 is a valid day, but the day after has a five-digit year, which no longer fits the
    // four-digit date format.
    if (static_cast<int>(ymd.year()) > 9999) throw ValidationError("Date de fin hors limites.");
    q.add(col_ref(*column) + " < :period_to", {{"period_to", text(next)}});
  }
}

// Filters are checked and added before either query runs, so a bad argument raises ValidationError
// without reading any records. Both the count and the page use the same conditions.
Json read_records(const Context& ctx, const Json& args) {
  static const Json kEmpty = Json::object();
  const Json& a = args.is_object() ? args : kEmpty;
  const auto arg = [&](const char* key) -> const Json* {
    // A null argument counts as absent, so a caller may send all the keys and leave the unused
    // ones null.
    return a.contains(key) && !a[key].is_null() ? &a[key] : nullptr;
  };
  const ResourceSpec& sp = spec_of(a.contains("resource") ? a["resource"] : Json());
  ScopedQuery q = query_for(ctx, sp.name, "read");
  period_filter(q, a);
  const auto& cols = sp.columns();
  // Unlike find_in, a malformed id is an error here, while a well-formed id outside the scope
  // simply gives no rows.
  if (const Json* id = arg("id")) {
    if (sp.name == "dossiers_orthoptie") {
      if (!id->is_string() || !is_uuid(id->get_ref<const std::string&>()))
        throw ValidationError("Identifiant invalide.");
      q.add("r.id = :filter_id", {{"filter_id", id->get<std::string>()}});
    } else {
      const auto v = positive_id(*id);
      if (!v || !cols.has("id")) throw ValidationError("Identifiant invalide.");
      q.add("r.id = :filter_id", {{"filter_id", *v}});
    }
  }
  if (const Json* pid = arg("patient_id")) {
    const auto v = positive_id(*pid);
    // A resource without patient_id is refused; ignoring the filter would return records that have
    // nothing to do with the patient asked for.
    if (!v || !cols.has("patient_id")) throw ValidationError("Identifiant invalide.");
    q.add("r.patient_id = :filter_patient", {{"filter_patient", *v}});
  }
  std::string search;
  if (const Json* t = arg("search")) {
    // The limit is 100 characters, not bytes, so accented letters do not shorten what may be
    // searched.
    if (!t->is_string() || char_count(t->get_ref<const std::string&>()) > 100)
      throw ValidationError("Recherche invalide.");
    search = t->get<std::string>();
  }
  if (!search.empty()) {
    std::string cond;
    // Searches whichever of these columns the resource has, joined by OR. For patients that is nom
    // or prenom, and they share the one :search parameter.
    for (std::string_view f : {"nom", "prenom", "titre", "name", "fournisseur"}) {
      if (!cols.has(f)) continue;
      if (!cond.empty()) cond += " OR ";
      cond += col_ref(f) + " LIKE :search ESCAPE '\\'";
    }
    if (cond.empty()) throw ValidationError("Recherche textuelle indisponible pour cette ressource.");
    // The parentheses keep the OR inside the scope: without them, a match on the second column
    // would bypass the cabinet and owner conditions.
    q.add("(" + cond + ")", {{"search", text::like_contains(search)}});
  }
  std::int64_t offset = 0;
  if (const Json* o = arg("offset")) {
    if (!o->is_number_integer()) throw ValidationError("Page invalide.");
    // Tested in its own type, since a huge unsigned number read as signed could turn negative and
    // pass the upper limit.
    if (o->is_number_unsigned() ? o->get<std::uint64_t>() > 100000
                                : (o->get<std::int64_t>() < 0 || o->get<std::int64_t>() > 100000))
      throw ValidationError("Page invalide.");
    offset = o->get<std::int64_t>();
  }
  // Counted before the page limits are added, so it covers all the matching records and not just
  // this page.
  const std::int64_t total = ctx.s.scalar(q.select("COUNT(*)"), q.params).value_or(sql::Value(0)).as_int();
  auto params = q.params;
  // One row more than the 20 shown tells whether another page exists. With 45 records, offset 20
  // fetches 21 rows, shows 20 and gives next_offset 40; offset 40 fetches 5 and gives null.
  params.emplace_back("page_limit", 21);
  params.emplace_back("page_offset", offset);
  const auto found =
      ctx.s.query(q.select(select_columns(cols)) + " ORDER BY r.id LIMIT :page_limit OFFSET :page_offset", params);
  std::optional<std::map<std::int64_t, std::string>> labels;
  // Loaded once for the page, otherwise each of up to 20 snapshots would run the label query
  // again.
  if (sp.name == "bilans" || sp.name == "seances") labels = field_labels(ctx, sp.name);
  Json rows = Json::array();
  for (std::size_t i = 0; i < found.size() && i < 20; ++i)
    rows.push_back(snapshot_with(ctx, sp, found[i], labels ? &*labels : nullptr));
  return {{"resource", std::string(sp.name)},
          {"rows", std::move(rows)},
          {"next_offset", found.size() > 20 ? Json(offset + 20) : Json(nullptr)},
          {"total", total}};
}

// Needs the right to read both recettes and depenses: a refusal on either one stops the summary,
// so partial totals are not returned.
Json accounting_summary(const Context& ctx, const Json& args) {
  static const Json kEmpty = Json::object();
  const Json& a = args.is_object() ? args : kEmpty;
  ScopedQuery recettes = query_for(ctx, "recettes", "read");
  period_filter(recettes, a);
  ScopedQuery depenses = query_for(ctx, "depenses", "read");
  period_filter(depenses, a);
  // Sums come back as exact decimals (PostgreSQL) or as the floating sum of SQLite's stored amounts, which
  // rounds to the exact cents far below 10^13 (Value::as_cents); the mismatch test rounds to the cent
  // once per session, as the accounting pages do.
  const std::string gap = "ROUND(r.part_ameli + r.part_mutuelle - r.montant_total, 2) <> 0";
  Json by_status = Json::array();
  std::int64_t nombre = 0;
  for (const auto& row : ctx.s.query(
           recettes.select("r.statut AS statut, COUNT(*) AS nombre, SUM(r.montant_total) AS montant, SUM(CASE WHEN " +
                           gap + " THEN 1 ELSE 0 END) AS ecarts") +
               " GROUP BY r.statut",
           recettes.params)) {
    // Sessions without a status form a group of their own, shown with a null statut. A null sum is
    // shown as zero.
    by_status.push_back({{"statut", row.opt<std::string>("statut") ? Json(row.get<std::string>("statut")) : Json(nullptr)},
                         {"nombre", row.get<std::int64_t>("nombre")},
                         {"montant", cents_text(row.is_null("montant") ? 0 : row["montant"].as_cents(), true)}});
    // Adds up the mismatches of all the groups, so nombre_ecarts can exceed the number of ids
    // listed, which stops at 100.
    nombre += row.opt<std::int64_t>("ecarts").value_or(0);
  }
  const auto ttc = ctx.s.scalar(depenses.select("SUM(r.montant_ttc)"), depenses.params);
  Json ids = Json::array();
  // Skips the second query when the grouped one found no mismatch.
  if (nombre > 0) {
    // A copy with the mismatch condition added, so the ids come from the same scope and period as
    // the totals.
    ScopedQuery gaps = recettes;
    gaps.add(gap);
    auto params = gaps.params;
    params.emplace_back("gap_limit", 100);
    // In the database's order: the scan stops at the hundredth mismatch instead of sorting them all.
    for (const auto& row : ctx.s.query(gaps.select("r.id AS id") + " LIMIT :gap_limit", params))
      ids.push_back(row.get<std::int64_t>("id"));
  }
  // The period is repeated as it was asked, null meaning open on that side, so the figures can be
  // read with their limits.
  return {{"perimetre", "Toutes les écritures accessibles dans la période demandée (date de séance/dépense)"},
          {"date_from", a.contains("date_from") ? a["date_from"] : Json(nullptr)},
          {"date_to", a.contains("date_to") ? a["date_to"] : Json(nullptr)},
          {"recettes_par_statut", std::move(by_status)},
          {"depenses_ttc", cents_text(ttc ? ttc->as_cents() : 0, true)},
          {"ecarts_parts_a_verifier", std::move(ids)},
          {"nombre_ecarts", nombre},
          {"note", "Un écart peut correspondre à un reste à charge. Ce contrôle ne certifie pas la comptabilité."}};
}

}  // namespace qn::ai
