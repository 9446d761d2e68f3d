/*
 * Turns rows of two tables into objects and JSON, and back, for prescriptions, certificates and
 * their templates. Each class describes its columns once in a lazily built model, and the SELECT
 * texts, row decoding and inserts all draw on that description. Content is stored as text whatever
 * its kind; on reading, the type decides whether it is decoded as a list of lines or handed over
 * as a string. Nothing commits here, so the caller ends the transaction after an insert.
 */
#include "app/models/document.hpp"

#include <nlohmann/json.hpp>

#include "app/models/tables.hpp"
#include "app/utils/format.hpp"
#include "framework/http/json_body.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::models {

using namespace qn::sql;
using nlohmann::ordered_json;

// The result is an array for a prescription with text and a JSON string otherwise, so a
// prescription whose content is null or empty yields "" and not []. Callers that go through the
// lines have to allow for both.
nlohmann::ordered_json parse_document_contenu(const std::string& type_document, const std::optional<std::string>& contenu) {
  if (type_document == kOrdonnance && contenu && !contenu->empty()) {
    ordered_json lines;
    // Valid JSON that is not an array is dropped like broken text: {"acte":"x"} gives [], while
    // [{"acte":"x"}] comes back as its one line.
    if (http::parse_json_text(*contenu, lines) != http::JsonText::ok || !lines.is_array()) return ordered_json::array();
    return lines;
  }
  return contenu.value_or("");
}

// dump() without arguments writes compact JSON and throws on a string that is not valid UTF-8, so
// such lines never reach contenu.
std::string contenu_of_lines(const nlohmann::ordered_json& lines) { return lines.dump(); }

const Model<Document>& Document::fields() {
  // Built on the first call and shared afterwards. A new column has to be added here as well as to
  // the struct, or it is neither selected nor inserted.
  static const Model<Document> m{
      "documents",
      {{&Document::id, col::id()},
       {&Document::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&Document::patient_id, col::integer("patient_id").indexed().not_null().refs("patients")},
       {&Document::created_by_id, col::integer("created_by_id").indexed().not_null().refs("users")},
       {&Document::type_document, col::string("type_document", 20).not_null().indexed()},
       {&Document::contenu, col::text("contenu")},
       {&Document::date_document, col::date("date_document").not_null()},
       {&Document::lieu_signature, col::string("lieu_signature", 100)},
       {&Document::notes, col::text("notes")},
       {&Document::docx_path, col::string("docx_path", 500)},
       {&Document::date_modification, col::date_time("date_modification")},
       {&Document::created_at, col::date_time("created_at")},
       {&Document::updated_at, col::date_time("updated_at")},
       {&Document::docx_edite_le, col::date_time("docx_edite_le")}},
      {},
      {{"idx_document_cabinet_patient", {"cabinet_id", "patient_id"}},
       {"idx_document_cabinet_type", {"cabinet_id", "type_document"}},
       {"idx_document_cabinet_date", {"cabinet_id", "date_document"}}}};
  return m;
}

const Model<DocumentTemplate>& DocumentTemplate::fields() {
  static const Model<DocumentTemplate> m{
      "document_templates",
      {{&DocumentTemplate::id, col::id()},
       {&DocumentTemplate::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&DocumentTemplate::type_document, col::string("type_document", 20).not_null().indexed()},
       {&DocumentTemplate::titre, col::string("titre", 255).not_null()},
       {&DocumentTemplate::contenu, col::text("contenu")},
       {&DocumentTemplate::is_active, col::boolean("is_active").default_to(true)},
       {&DocumentTemplate::created_at, col::date_time("created_at")},
       {&DocumentTemplate::updated_at, col::date_time("updated_at")}},
      {},
      {{"idx_template_cabinet_type", {"cabinet_id", "type_document"}}}};
  return m;
}

std::vector<Table> document_tables() { return {Document::fields().table(), DocumentTemplate::fields().table()}; }

namespace {
// Both texts take their columns from select_list(), which keeps them in step with what from_row
// decodes.
struct TemplateSql {
  // Titles may repeat, so id settles the order of equal ones and the list stays the same between
  // calls.
  const std::string by_type = "SELECT " + DocumentTemplate::fields().select_list() +
                              " FROM document_templates WHERE cabinet_id = :cabinet_id AND type_document = :type_document"
                              " AND is_active = :active ORDER BY titre, id";
  const std::string document_by_id = "SELECT " + Document::fields().select_list() + " FROM documents WHERE id = :id";
};
// Building the texts on first use, not at program start, keeps them independent of the order in
// which other statics are initialised.
const TemplateSql& document_model_statements() {
  static const TemplateSql q;
  return q;
}
}  // namespace

std::optional<Document> Document::find(Session& s, std::int64_t id) {
  auto r = s.query_one(document_model_statements().document_by_id, {{"id", id}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

Document Document::create(Session& s, Document d) {
  const auto now = utc_now();
  // A default-constructed Timestamp counts as no date. The time of day is cut off because the
  // column holds a date: 2026-01-05 14:30 UTC becomes 2026-01-05 00:00.
  if (d.date_document == Timestamp{}) d.date_document = std::chrono::floor<std::chrono::days>(now);
  // created_at is settled first because the other two copy it: a caller who supplies only
  // created_at gets that same instant in updated_at and date_modification.
  if (!d.created_at) d.created_at = now;
  if (!d.updated_at) d.updated_at = d.created_at;
  if (!d.date_modification) d.date_modification = d.created_at;
  d.id = s.insert("documents", fields().insert_params(d));
  return d;
}

ordered_json Document::get_contenu_parsed() const { return parse_document_contenu(type_document, contenu); }

ordered_json Document::to_dict() const {
  // Absent optionals keep their key with a JSON null. Both arms of each conditional are wrapped in
  // ordered_json because they need a common type.
  return {{"id", id},
          {"type_document", type_document},
          {"patient_id", patient_id},
          {"contenu", get_contenu_parsed()},
          {"date_document", format_iso(date_document).substr(0, 10)},
          {"lieu_signature", lieu_signature ? ordered_json(*lieu_signature) : ordered_json(nullptr)},
          {"notes", notes ? ordered_json(*notes) : ordered_json(nullptr)},
          {"created_at", created_at ? ordered_json(format_iso(*created_at)) : ordered_json(nullptr)}};
}

std::string Document::format_date() const { return utils::french_date(date_document); }
std::string Document::format_date_longue() const { return utils::french_date_in_words(date_document); }

DocumentTemplate DocumentTemplate::create(Session& s, DocumentTemplate t) {
  if (!t.created_at) t.created_at = utc_now();
  if (!t.updated_at) t.updated_at = t.created_at;
  t.id = s.insert("document_templates", fields().insert_params(t));
  return t;
}

std::vector<DocumentTemplate> DocumentTemplate::get_templates_by_type(Session& s, std::int64_t cabinet_id,
                                                                      const std::string& type_document) {
  std::vector<DocumentTemplate> out;
  // An unknown type or a practice without active templates gives an empty vector, not an error.
  for (const auto& r : s.query(document_model_statements().by_type,
                               {{"cabinet_id", cabinet_id}, {"type_document", type_document}, {"active", true}}))
    out.push_back(fields().from_row(r));
  return out;
}

ordered_json DocumentTemplate::get_contenu_parsed() const { return parse_document_contenu(type_document, contenu); }

ordered_json DocumentTemplate::to_dict() const {
  return {{"id", id},
          {"type_document", type_document},
          {"titre", titre},
          {"contenu", get_contenu_parsed()},
          {"is_active", is_active}};
}

}  // namespace qn::models
