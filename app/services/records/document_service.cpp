/*
 * Stores, finds and changes a practice's documents and their templates, and fills placeholders in
 * template text. JSON input is first turned into change sets, in which an unset member leaves the
 * column alone; the service then reads the row within its practice, applies the changes, commits
 * and writes an audit entry. A document made from a template takes the same path as one made
 * directly, after its text has been filled from the patient and the practice's settings. The SQL
 * texts are built once and shared, and the practice id is bound in each of them.
 */
#include "app/utils/truthy.hpp"
#include "app/services/records/document_service.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/patient.hpp"
#include "app/services/audit_service.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/latin_case.hpp"

namespace qn::services {

namespace {

using utils::filled;

using models::Document;
using models::DocumentTemplate;
using models::ParametresOrthoptiste;
using models::Patient;
using nlohmann::ordered_json;

// The members are initialised in the order they are declared, so each base select must stand
// before the statements built from it. The column lists come from the models' field tables, which
// from_row also uses to read the rows back.
struct DocumentSql {
  const std::string select = "SELECT " + Document::fields().select_list() + " FROM documents";
  const std::string by_id = select + " WHERE id = :id AND cabinet_id = :cabinet_id";
  // The id settles the order of documents that bear the same date, so the list does not shuffle
  // between calls.
  const std::string by_patient = select + " WHERE patient_id = :patient_id AND cabinet_id = :cabinet_id"
                                          " ORDER BY date_document DESC, id DESC";
  const std::string by_patient_and_type = select + " WHERE patient_id = :patient_id AND cabinet_id = :cabinet_id"
                                                   " AND type_document = :type_document ORDER BY date_document DESC, id DESC";
  // The optional filters are switched by bound flags, so one statement serves every call.
  const std::string search = "SELECT " + Document::fields().select_list("d") +
                             " FROM documents d JOIN patients p ON p.id = d.patient_id"
                             " WHERE d.cabinet_id = :cabinet_id"
                             " AND (:any_type = 1 OR d.type_document = :type_document)"
                             // SQLite's lower() and LIKE fold ASCII letters only: the capitals' form finds
                             // an accented capital as the patient service stores surnames.
                             " AND (:any_text = 1 OR lower(p.nom) LIKE :text ESCAPE '\\' OR p.nom LIKE :upper ESCAPE '\\'"
                             " OR lower(p.prenom) LIKE :text ESCAPE '\\' OR p.prenom LIKE :upper ESCAPE '\\')"
                             " ORDER BY d.created_at DESC, d.id DESC LIMIT :limit";
  // The practice is part of the condition, so the id of another practice's document deletes no row
  // and looks the same as an unknown id.
  const std::string delete_one = "DELETE FROM documents WHERE id = :id AND cabinet_id = :cabinet_id";

  const std::string template_select = "SELECT " + DocumentTemplate::fields().select_list() + " FROM document_templates";
  const std::string template_by_id = template_select + " WHERE id = :id AND cabinet_id = :cabinet_id";
  const std::string templates_active = template_select + " WHERE cabinet_id = :cabinet_id AND is_active = :active"
                                                         " ORDER BY titre, id";
  const std::string delete_template = "DELETE FROM document_templates WHERE id = :id AND cabinet_id = :cabinet_id";
};
// Built on the first call and constant afterwards. A local static is initialised once even when
// several threads arrive together, and it does not depend on the models' field tables being ready
// during static initialisation.
const DocumentSql& statements() {
  static const DocumentSql q;
  return q;
}

// The placeholders' values for one call. Settings texts that are unset read as empty.
struct Values {
  // Both pointers are borrowed for the length of the call and may be null; each method then gives
  // an empty text.
  const Patient* patient;
  const ParametresOrthoptiste* params;
  // Kept apart from the document's date: the age is counted to today even when the document is
  // dated otherwise.
  sql::Timestamp today;
  sql::Timestamp date;
  std::string place;

  static std::string text(const std::optional<std::string>& v) { return v.value_or(""); }
  // The member pointer lets one function serve every optional text of the settings; missing
  // settings and an unset member both give an empty text.
  std::string setting(std::optional<std::string> ParametresOrthoptiste::*member) const {
    return params ? text(params->*member) : "";
  }

  std::string patient_full_name() const { return patient ? patient->get_full_name() : ""; }
  std::string patient_birth() const { return patient ? utils::french_date(patient->date_naissance) : ""; }
  std::string patient_age() const { return patient ? std::to_string(patient->get_age(today)) : ""; }
  std::string practitioner() const { return params ? params->get_full_name() : ""; }
  // Without settings the title is empty, but settings whose title is unset or empty give
  // "Orthoptiste".
  std::string title() const {
    if (!params) return "";
    const auto& t = params->titre_professionnel;
    return t && !t->empty() ? *t : "Orthoptiste";
  }
};

using Compute = std::string (*)(const Values&);
// One row of a replacement table. The lambdas in the tables capture nothing, so they convert to
// plain function pointers and take all they need from Values.
struct Placeholder {
  // The literal text searched for, delimiters included. The closing delimiter keeps "{{PATIENT}}"
  // from matching inside "{{PATIENT_NOM}}", so a short name may stand before a longer one in a
  // table.
  std::string_view name;
  std::string_view label;  // what it stands for, as the certificate page lists it
  Compute value;
};

// The brace forms: their values are all computed, then each is replaced in this order.
const std::array<Placeholder, 19> kBraces{{
    {"{{PATIENT}}", "Prénom et nom du patient", [](const Values& v) { return v.patient_full_name(); }},
    {"{{PATIENT_NOM}}", "Nom du patient, en majuscules",
     [](const Values& v) { return v.patient ? text::latin_upper(v.patient->nom) : std::string(); }},
    {"{{PATIENT_PRENOM}}", "Prénom du patient",
     [](const Values& v) { return v.patient ? text::latin_capitalize(v.patient->prenom) : std::string(); }},
    {"{{PATIENT_DATE_NAISSANCE}}", "Date de naissance du patient", [](const Values& v) { return v.patient_birth(); }},
    {"{{PATIENT_AGE}}", "Âge du patient", [](const Values& v) { return v.patient_age(); }},
    {"{{PRATICIEN}}", "Prénom et nom du praticien", [](const Values& v) { return v.practitioner(); }},
    {"{{PRATICIEN_NOM}}", "Nom du praticien, en majuscules",
     [](const Values& v) { return text::latin_upper(v.setting(&ParametresOrthoptiste::nom)); }},
    {"{{PRATICIEN_PRENOM}}", "Prénom du praticien",
     [](const Values& v) { return text::latin_capitalize(v.setting(&ParametresOrthoptiste::prenom)); }},
    {"{{TITRE}}", "Titre professionnel du praticien", [](const Values& v) { return v.title(); }},
    {"{{RPPS}}", "Numéro RPPS du praticien",
     [](const Values& v) { return v.setting(&ParametresOrthoptiste::numero_rpps); }},
    {"{{ADELI}}", "Numéro ADELI du praticien",
     [](const Values& v) { return v.setting(&ParametresOrthoptiste::numero_adeli); }},
    {"{{ADRESSE}}", "Adresse du praticien", [](const Values& v) { return v.setting(&ParametresOrthoptiste::adresse); }},
    {"{{TELEPHONE}}", "Téléphone du praticien",
     [](const Values& v) { return v.setting(&ParametresOrthoptiste::telephone); }},
    {"{{EMAIL}}", "E-mail du praticien", [](const Values& v) { return v.setting(&ParametresOrthoptiste::email); }},
    {"{{MAIL}}", "E-mail du praticien", [](const Values& v) { return v.setting(&ParametresOrthoptiste::email); }},
    {"{{VILLE}}", "Lieu de signature", [](const Values& v) { return v.place; }},
    {"{{AUJOURDHUI}}", "Date du document", [](const Values& v) { return utils::french_date(v.date); }},
    {"{{DATE}}", "Date du document", [](const Values& v) { return utils::french_date(v.date); }},
    {"{{DATE_LONGUE}}", "Date du document en toutes lettres",
     [](const Values& v) { return utils::french_date_in_words(v.date); }},
}};

// The bracket forms of the practitioner and the patient: each value computed only when its
// placeholder occurs. "[PATIENT_NOM]" and "[PRATICIEN_NOM]" are the names as stored, unlike the brace forms.
const std::array<Placeholder, 13> kBrackets{{
    {"[PRATICIEN_NOM_COMPLET]", "Prénom et nom du praticien", [](const Values& v) { return v.practitioner(); }},
    {"[PRATICIEN_NOM]", "Nom du praticien", [](const Values& v) { return v.setting(&ParametresOrthoptiste::nom); }},
    {"[PRATICIEN_PRENOM]", "Prénom du praticien",
     [](const Values& v) { return v.setting(&ParametresOrthoptiste::prenom); }},
    {"[PRATICIEN_RPPS]", "Numéro RPPS du praticien",
     [](const Values& v) { return v.setting(&ParametresOrthoptiste::numero_rpps); }},
    {"[PRATICIEN_ADRESSE]", "Adresse du praticien",
     [](const Values& v) { return v.setting(&ParametresOrthoptiste::adresse); }},
    {"[PRATICIEN_TELEPHONE]", "Téléphone du praticien",
     [](const Values& v) { return v.setting(&ParametresOrthoptiste::telephone); }},
    {"[PRATICIEN_EMAIL]", "E-mail du praticien",
     [](const Values& v) { return v.setting(&ParametresOrthoptiste::email); }},
    {"[PATIENT_NOM_COMPLET]", "Prénom et nom du patient", [](const Values& v) { return v.patient_full_name(); }},
    {"[PATIENT_NOM]", "Nom du patient", [](const Values& v) { return v.patient ? v.patient->nom : std::string(); }},
    {"[PATIENT_PRENOM]", "Prénom du patient",
     [](const Values& v) { return v.patient ? v.patient->prenom : std::string(); }},
    {"[PATIENT_DATE_NAISSANCE]", "Date de naissance du patient", [](const Values& v) { return v.patient_birth(); }},
    {"[PATIENT_AGE]", "Âge du patient", [](const Values& v) { return v.patient_age(); }},
    {"[PATIENT_SEXE]", "Sexe du patient (Masculin ou Féminin)",
     [](const Values& v) {
       // Both returns build a std::string because a lambda without a declared return type needs
       // the same type from each.
       if (!v.patient) return std::string();
       return std::string(v.patient->sexe == "M" ? "Masculin" : "Féminin");
     }},
}};

// Replaced after the two tables above, and likewise computed only when present.
const std::array<Placeholder, 3> kDateAndPlace{{
    {"[DATE]", "Date du document", [](const Values& v) { return utils::french_date(v.date); }},
    {"[DATE_LONGUE]", "Date du document en toutes lettres",
     [](const Values& v) { return utils::french_date_in_words(v.date); }},
    {"[LIEU]", "Lieu de signature", [](const Values& v) { return v.place; }},
}};

// Every occurrence, left to right; the inserted value is not searched again in this pass.
std::string replace_placeholder_text(const std::string& text, std::string_view from, const std::string& to) {
  // With "Le [DATE], [DATE]", the name "[DATE]" and the value "X", the first match is at 3 and
  // start becomes 9; the second is at 11 and start becomes 17, the end of the text. The result is
  // "Le X, X". The name must not be empty, or start would stop advancing and the loop would not
  // end.
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start).append(to);
    start = at + from.size();
  }
  // A match moves start past at least one character, so 0 means there was none and the text goes
  // back unchanged.
  if (start == 0) return text;
  return out.append(text, start, std::string::npos);
}

// The value is computed once, however many times the placeholder occurs, and not at all when it is
// absent.
void replace_when_present(std::string& text, const Placeholder& p, const Values& v) {
  if (text.find(p.name) != std::string::npos) text = replace_placeholder_text(text, p.name, p.value(v));
}


// A contains pattern of the text as given (the caller picks its letter case).
std::string like_pattern(std::string_view needle) {
  // The wildcards and the backslash itself get a backslash, which the search statement declares as
  // its ESCAPE character, so they match literally: 50%_a becomes %50\%\_a%. Only the outer two
  // percent signs still act as wildcards.
  std::string out = "%";
  for (char c : needle) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

// An absent field and a null both give nothing, so a change set built from this cannot tell them
// apart and leaves the column alone. An empty string is a value and does overwrite. A number or
// other non-string is kept as its JSON text, so 12 becomes "12".
std::optional<std::string> json_text(const ordered_json& fields, const char* name) {
  const auto it = fields.find(name);
  if (it == fields.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// A default prescription template's one line.
ordered_json default_lines(const char* acte, const char* posologie) {
  // Gives a list holding one object with the keys acte and posologie. The library reads the inner
  // braces as an object because they are pairs starting with a string, and the explicit array()
  // keeps the outer level a list.
  return ordered_json::array({ordered_json{{"acte", acte}, {"posologie", posologie}}});
}

}  // namespace

// Chooses the stored form by JSON type: a list is taken as prescription lines, a string as plain
// text, null as an empty content, and an object, number or boolean as its JSON text.
Contenu Contenu::of_json(const ordered_json& v) {
  if (v.is_null()) return {};
  if (v.is_array()) return lines(v);
  if (v.is_string()) return text(v.get<std::string>());
  return {v.dump()};
}

// Anything but a JSON object gives an empty change set. The content differs from the other fields:
// its mere presence counts as a change, so a null contenu replaces the stored one, while a null
// date, place or note changes nothing.
DocumentChanges DocumentChanges::from_json(const ordered_json& fields) {
  DocumentChanges out;
  if (!fields.is_object()) return out;
  if (const auto it = fields.find("contenu"); it != fields.end()) out.contenu = Contenu::of_json(*it);
  if (const auto date = json_text(fields, "date_document")) {
    // Only a text of ten characters, the length of "2024-01-31", is parsed. An empty text, or a
    // date followed by a time, therefore ends in the 400 error instead of being dropped silently.
    const auto day = date->size() == 10 ? sql::parse_timestamp(*date) : std::nullopt;
    if (!day) throw http::UserError("Date invalide.", 400, "date de document illisible");
    out.date_document = *day;
  }
  out.lieu_signature = json_text(fields, "lieu_signature");
  out.notes = json_text(fields, "notes");
  return out;
}

// Follows the same rules as the document's change set: a null title changes nothing, a null
// content does.
TemplateChanges TemplateChanges::from_json(const ordered_json& fields) {
  TemplateChanges out;
  if (!fields.is_object()) return out;
  out.titre = json_text(fields, "titre");
  if (const auto it = fields.find("contenu"); it != fields.end()) out.contenu = Contenu::of_json(*it);
  // Only a real JSON boolean switches the template; 1 or "true" is ignored, and no error is
  // raised.
  if (const auto it = fields.find("is_active"); it != fields.end() && it->is_boolean()) out.is_active = it->get<bool>();
  return out;
}

// The function may be empty; today() then falls back to the local date.
DocumentService::DocumentService(std::function<sql::Timestamp()> today) : today_(std::move(today)) {}

// A supplied clock may carry a time of day, so its value goes through day_of before it is compared
// or stored.
sql::Timestamp DocumentService::today() const { return today_ ? utils::day_of(today_()) : utils::local_today(); }

// Reads the same tables as replace_placeholders and in the same order, so a placeholder added to
// one of them is listed here with no further change.
std::vector<PlaceholderHelp> DocumentService::placeholder_help() {
  std::vector<PlaceholderHelp> out;
  out.reserve(kBraces.size() + kBrackets.size() + kDateAndPlace.size());
  const auto add = [&out](const auto& list) {
    for (const auto& p : list) out.push_back({p.name, p.label});
  };
  add(kBraces);
  add(kBrackets);
  add(kDateAndPlace);
  return out;
}

// Fills a copy of the text; placeholders with no patient or settings behind them become empty and
// do not stay visible. The tables run one after the other over the whole text, so a value inserted
// by an earlier entry is still searched for the later names. Reordering the entries can therefore
// change the result.
std::string DocumentService::replace_placeholders(std::string_view text, const Patient* patient,
                                                  const ParametresOrthoptiste* params,
                                                  std::optional<sql::Timestamp> date_document,
                                                  const std::optional<std::string>& lieu) const {
  std::string out(text);
  if (out.empty()) return out;
  // A missing document date means today.
  Values v{patient, params, today(), date_document ? utils::day_of(*date_document) : today(), ""};
  // The place given by the caller wins over the settings' default town; with neither, the place
  // stays empty.
  if (filled(lieu)) v.place = *lieu;
  else if (params && filled(params->ville_signature_defaut)) v.place = *params->ville_signature_defaut;

  std::array<std::string, kBraces.size()> braces;
  for (std::size_t i = 0; i < kBraces.size(); ++i) braces[i] = kBraces[i].value(v);
  for (std::size_t i = 0; i < kBraces.size(); ++i) out = replace_placeholder_text(out, kBraces[i].name, braces[i]);
  for (const auto& p : kBrackets) replace_when_present(out, p, v);
  for (const auto& p : kDateAndPlace) replace_when_present(out, p, v);
  return out;
}

// Checks the patient against the practice before anything is written, so a document cannot be
// attached to another practice's patient; that case throws NotFound. The returned document is the
// one the insert gave back, with its id.
Document DocumentService::create(sql::Session& s, const DocumentCreate& data, std::int64_t cabinet_id,
                                 const Actor& actor) const {
  if (!Patient::find_in_cabinet(s, data.patient_id, cabinet_id))
    throw http::NotFound("Patient introuvable.", "document pour un patient hors du cabinet");
  Document d;
  d.cabinet_id = cabinet_id;
  d.patient_id = data.patient_id;
  d.created_by_id = actor.user_id;
  d.type_document = data.type_document;
  d.contenu = data.contenu.stored;
  // Reduced to the day, as update does, so that documents of one date sort together and fall back
  // on their ids.
  d.date_document = data.date_document ? utils::day_of(*data.date_document) : today();
  d.lieu_signature = data.lieu_signature;
  d.notes = data.notes;
  d = Document::create(s, std::move(d));
  // The log line and the audit entry come after the commit, so they speak of a document that is
  // already stored.
  s.commit();
  QN_LOG_INFO("Document {} créé ({}) pour le patient {}", d.id, d.type_document, d.patient_id);
  audit::log_action(s, actor.user_id, "document_create",
                    {.resource_type = "document", .resource_id = d.id, .details = d.type_document, .cabinet_id = cabinet_id},
                    actor.ctx);
  return d;
}

// An id belonging to another practice gives nothing, just as an unknown one does. The update
// relies on this as its ownership check.
std::optional<Document> DocumentService::get_by_id(sql::Session& s, std::int64_t id, std::int64_t cabinet_id) const {
  auto r = s.query_one(statements().by_id, {{"id", id}, {"cabinet_id", cabinet_id}});
  if (!r) return std::nullopt;
  return Document::fields().from_row(*r);
}

// Reads the row, lays the set members over it and writes every editable column back, so members
// left unset rewrite the values just read. The patient, the type and the author are not editable
// here. Nothing is returned, written or audited when the practice has no such document.
std::optional<Document> DocumentService::update(sql::Session& s, std::int64_t id, std::int64_t cabinet_id,
                                                const DocumentChanges& changes, const Actor& actor) const {
  auto d = get_by_id(s, id, cabinet_id);
  if (!d) return std::nullopt;
  // A change whose stored content is unset clears the column, unlike an absent change.
  if (changes.contenu) d->contenu = changes.contenu->stored;
  if (changes.date_document) d->date_document = utils::day_of(*changes.date_document);
  if (changes.lieu_signature) d->lieu_signature = changes.lieu_signature;
  if (changes.notes) d->notes = changes.notes;
  d->updated_at = sql::utc_now();
  // This write goes by id alone; the practice was settled by the read above, which must stay
  // before it. An empty sql::Value writes NULL.
  s.update("documents", d->id,
           {{"contenu", d->contenu ? sql::Value(*d->contenu) : sql::Value()},
            {"date_document", utils::iso_date(d->date_document)},
            {"lieu_signature", d->lieu_signature ? sql::Value(*d->lieu_signature) : sql::Value()},
            {"notes", d->notes ? sql::Value(*d->notes) : sql::Value()},
            {"updated_at", *d->updated_at}});
  s.commit();
  audit::log_action(s, actor.user_id, "document_update",
                    {.resource_type = "document", .resource_id = d->id, .cabinet_id = cabinet_id}, actor.ctx);
  return d;
}

// Returns false, with no commit and no audit entry, when no row matched both the id and the
// practice.
bool DocumentService::delete_document(sql::Session& s, std::int64_t id, std::int64_t cabinet_id,
                                      const Actor& actor) const {
  if (s.execute(statements().delete_one, {{"id", id}, {"cabinet_id", cabinet_id}}) == 0) return false;
  s.commit();
  QN_LOG_INFO("Document {} supprimé", id);
  audit::log_action(s, actor.user_id, "document_delete",
                    {.resource_type = "document", .resource_id = id, .cabinet_id = cabinet_id}, actor.ctx);
  return true;
}

// Forwards to the free function, which callers can use without a service object.
std::vector<Document> DocumentService::list_by_patient(sql::Session& s, std::int64_t patient_id,
                                                       std::int64_t cabinet_id,
                                                       const std::optional<std::string>& type_document) const {
  return documents::list_by_patient(s, patient_id, cabinet_id, type_document);
}

// Finds a practice's documents by patient name and type, newest record first. The text is tried in
// lower and upper case against both names: "dupont" is bound as "%dupont%" and "%DUPONT%". The
// limit reaches SQLite as given, where a negative number means no bound.
std::vector<Document> DocumentService::search(sql::Session& s, std::int64_t cabinet_id,
                                              const std::optional<std::string>& text,
                                              const std::optional<std::string>& type_document, int limit) const {
  // A filter that is off sets its flag to 1, which makes its condition true whatever the other
  // values are. Its text is still bound, to "%" or an empty string, because the statement names
  // the parameter in every call.
  const bool any_text = !filled(text);
  std::vector<Document> out;
  for (const auto& r : s.query(statements().search, {{"cabinet_id", cabinet_id},
                                                     {"any_type", type_document ? 0 : 1},
                                                     {"type_document", type_document.value_or("")},
                                                     {"any_text", any_text ? 1 : 0},
                                                     {"text", any_text ? "%" : like_pattern(text::latin_lower(*text))},
                                                     {"upper", any_text ? "%" : like_pattern(text::latin_upper(*text))},
                                                     {"limit", limit}}))
    out.push_back(Document::fields().from_row(r));
  return out;
}

// Gives nothing when the template or the patient is not in the practice. The patient is checked
// here so that this case returns quietly instead of throwing NotFound from create, and because the
// placeholders need the record.
std::optional<Document> DocumentService::create_from_template(sql::Session& s, std::int64_t template_id,
                                                              std::int64_t patient_id, std::int64_t cabinet_id,
                                                              const Actor& actor,
                                                              std::optional<sql::Timestamp> date_document) const {
  const auto tpl = get_template_by_id(s, template_id, cabinet_id);
  if (!tpl) return std::nullopt;
  const auto patient = Patient::find_in_cabinet(s, patient_id, cabinet_id);
  if (!patient) return std::nullopt;
  auto params = ParametresOrthoptiste::find(s, cabinet_id);
  // The practice's settings pass through printed_for with the acting user, so the practitioner's
  // details and the town below come from that result and not straight from the practice's row.
  if (params) params = params->printed_for(s, actor.user_id);
  // The date and the town are settled once, then used both in the filled text and in the
  // document's own columns, so the two agree.
  const sql::Timestamp date = date_document ? utils::day_of(*date_document) : today();
  const std::optional<std::string> town = params ? params->ville_signature_defaut : std::nullopt;

  DocumentCreate data{.patient_id = patient_id, .type_document = tpl->type_document, .contenu = {},
                      .date_document = date, .lieu_signature = town, .notes = std::nullopt};
  // A prescription keeps its lines as structured data and gets no placeholder replacement; other
  // types are filled as text. An unset template content is treated as an empty text.
  if (tpl->type_document == models::kOrdonnance)
    data.contenu = Contenu::lines(tpl->get_contenu_parsed());
  else
    data.contenu = Contenu::text(replace_placeholders(tpl->contenu.value_or(""), &*patient,
                                                      params ? &*params : nullptr, date, town));
  // The commit and the audit entry happen in create, which records this as an ordinary document
  // creation.
  return create(s, data, cabinet_id, actor);
}

// The id set by the insert goes into the audit entry together with the title; the entries for
// later changes and for deletion carry the id alone.
DocumentTemplate DocumentService::create_template(sql::Session& s, const TemplateCreate& data, std::int64_t cabinet_id,
                                                  const Actor& actor) const {
  DocumentTemplate t;
  t.cabinet_id = cabinet_id;
  t.type_document = data.type_document;
  t.titre = data.titre;
  t.contenu = data.contenu.stored;
  t = DocumentTemplate::create(s, std::move(t));
  s.commit();
  audit::log_action(s, actor.user_id, "document_template_create",
                    {.resource_type = "document_template", .resource_id = t.id, .details = t.titre,
                     .cabinet_id = cabinet_id},
                    actor.ctx);
  return t;
}

// Does not look at is_active, so a template that was switched off can still be opened, edited,
// reactivated or used for a new document.
std::optional<DocumentTemplate> DocumentService::get_template_by_id(sql::Session& s, std::int64_t id,
                                                                    std::int64_t cabinet_id) const {
  auto r = s.query_one(statements().template_by_id, {{"id", id}, {"cabinet_id", cabinet_id}});
  if (!r) return std::nullopt;
  return DocumentTemplate::fields().from_row(*r);
}

// Works like the document update: read within the practice, lay the changes over, write back. The
// type is not editable.
std::optional<DocumentTemplate> DocumentService::update_template(sql::Session& s, std::int64_t id,
                                                                 std::int64_t cabinet_id,
                                                                 const TemplateChanges& changes,
                                                                 const Actor& actor) const {
  auto t = get_template_by_id(s, id, cabinet_id);
  if (!t) return std::nullopt;
  if (changes.titre) t->titre = *changes.titre;
  if (changes.contenu) t->contenu = changes.contenu->stored;
  if (changes.is_active) t->is_active = *changes.is_active;
  t->updated_at = sql::utc_now();
  // By id alone, after the read above has tied the template to the practice.
  s.update("document_templates", t->id,
           {{"titre", t->titre},
            {"contenu", t->contenu ? sql::Value(*t->contenu) : sql::Value()},
            {"is_active", t->is_active},
            {"updated_at", *t->updated_at}});
  s.commit();
  audit::log_action(s, actor.user_id, "document_template_update",
                    {.resource_type = "document_template", .resource_id = t->id, .cabinet_id = cabinet_id},
                    actor.ctx);
  return t;
}

// Removes the row for good, whereas setting is_active to false only hides it from the list.
// Documents already made from it keep their own copy of the content.
bool DocumentService::delete_template(sql::Session& s, std::int64_t id, std::int64_t cabinet_id,
                                      const Actor& actor) const {
  if (s.execute(statements().delete_template, {{"id", id}, {"cabinet_id", cabinet_id}}) == 0) return false;
  s.commit();
  audit::log_action(s, actor.user_id, "document_template_delete",
                    {.resource_type = "document_template", .resource_id = id, .cabinet_id = cabinet_id}, actor.ctx);
  return true;
}

// With a type, the template model's own query answers. Without one, only active templates are
// listed, by title and then by id.
std::vector<DocumentTemplate> DocumentService::list_templates(sql::Session& s, std::int64_t cabinet_id,
                                                              const std::optional<std::string>& type_document) const {
  if (type_document) return DocumentTemplate::get_templates_by_type(s, cabinet_id, *type_document);
  std::vector<DocumentTemplate> out;
  for (const auto& r : s.query(statements().templates_active, {{"cabinet_id", cabinet_id}, {"active", true}}))
    out.push_back(DocumentTemplate::fields().from_row(r));
  return out;
}

// Adds the four starter templates to a practice and returns them as inserted. It neither commits
// nor writes an audit entry, so the caller must commit for them to last. Existing templates are
// not looked at: a second call inserts all four again.
std::vector<DocumentTemplate> DocumentService::create_default_templates(sql::Session& s, std::int64_t cabinet_id) const {
  // The placeholders in these texts are stored as written and filled only when a document is
  // created from the template.
  struct Default {
    const char* type;
    const char* titre;
    Contenu contenu;
  };
  const Default defaults[] = {
      {models::kOrdonnance, "Bilan Initial",
       Contenu::lines(default_lines("Bilan initial selon prescription médicale", ""))},
      {models::kOrdonnance, "Séances de Rééducation",
       Contenu::lines(default_lines("Séances de rééducation", "À renouveler si nécessaire"))},
      {models::kAttestation, "Attestation de Présence",
       Contenu::text("Je soussigné(e) {{PRATICIEN}}, certifie que {{PATIENT}} s'est présenté(e) à mon cabinet le "
                     "{{AUJOURDHUI}} pour une consultation.")},
      {models::kAttestation, "Attestation de Suivi",
       Contenu::text("Je soussigné(e) {{PRATICIEN}}, certifie que {{PATIENT}} est actuellement suivi(e) dans mon "
                     "cabinet pour des soins de rééducation.")},
  };
  std::vector<DocumentTemplate> out;
  for (const auto& d : defaults) {
    DocumentTemplate t;
    t.cabinet_id = cabinet_id;
    t.type_document = d.type;
    t.titre = d.titre;
    t.contenu = d.contenu.stored;
    // Collects what the insert returns, not the local object, which has been moved from.
    out.push_back(DocumentTemplate::create(s, std::move(t)));
  }
  return out;
}

namespace documents {

// Lists one patient's documents within the practice, latest document date first, optionally of a
// single type.
std::vector<Document> list_by_patient(sql::Session& s, std::int64_t patient_id, std::int64_t cabinet_id,
                                      const std::optional<std::string>& type_document) {
  sql::Params params{{"patient_id", patient_id}, {"cabinet_id", cabinet_id}};
  // Bound only when the statement chosen below names it; the two tests on type_document must stay
  // in step so that parameters and SQL match.
  if (type_document) params.emplace_back("type_document", *type_document);
  std::vector<Document> out;
  for (const auto& r : s.query(type_document ? statements().by_patient_and_type : statements().by_patient, params))
    out.push_back(Document::fields().from_row(r));
  return out;
}

}  // namespace documents

}  // namespace qn::services
