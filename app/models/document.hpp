// Document: a prescription or certificate issued for a patient (table documents). It points to its
// patient without removal rule: a patient who still has documents cannot be removed.
// DocumentTemplate: a practice's reusable model of one (table document_templates); a certificate
// template keeps its placeholders, which the document service replaces when a document is made from it.
//
// A prescription's content is the JSON text of its lines (objects with `acte` or `designation` or
// `treatment`, `posologie` or `dosage`, and whatever else the page scripts keep); a certificate's is
// its text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Row;
class Session;
struct Table;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::models {

inline constexpr const char* kOrdonnance = "ordonnance";
inline constexpr const char* kAttestation = "attestation";

// A prescription with content: its decoded lines (an empty list when the text is not JSON). Any other
// case: the content itself, the empty text when there is none.
nlohmann::ordered_json parse_document_contenu(const std::string& type_document, const std::optional<std::string>& contenu);
// The JSON text of prescription lines, non-ASCII characters written as they are.
std::string contenu_of_lines(const nlohmann::ordered_json& lines);

struct Document {
  static constexpr const char* kModelName = "Document";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::int64_t patient_id = 0;
  std::int64_t created_by_id = 0;
  std::string type_document;  // kOrdonnance or kAttestation
  std::optional<std::string> contenu;
  sql::Timestamp date_document{};  // a date
  std::optional<std::string> lieu_signature;
  std::optional<std::string> notes;
  std::optional<std::string> docx_path;
  std::optional<sql::Timestamp> date_modification, created_at, updated_at;
  // When the office editor last saved the DOCX; cleared when the DOCX is rendered from the form again.
  // While set, an edit through the form keeps the saved file rather than losing what was edited in it.
  std::optional<sql::Timestamp> docx_edite_le;

  static const sql::Model<Document>& fields();
  // Whatever its practice: the page guards compare the practice themselves.
  static std::optional<Document> find(sql::Session& s, std::int64_t id);
  // Inserts the document (today's date and time stamps when empty) and answers it with its id; does
  // not commit.
  static Document create(sql::Session& s, Document d);

  nlohmann::ordered_json get_contenu_parsed() const;
  void set_contenu_ordonnance(const nlohmann::ordered_json& lines) { contenu = contenu_of_lines(lines); }
  // id, type_document, patient_id, contenu (parsed), date_document (ISO date), lieu_signature, notes,
  // created_at (ISO date-time or null).
  nlohmann::ordered_json to_dict() const;
  std::string format_date() const;         // "05/01/2026"
  std::string format_date_longue() const;  // "05 janvier 2026"
};

struct DocumentTemplate {
  static constexpr const char* kModelName = "DocumentTemplate";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::string type_document;
  std::string titre;
  std::optional<std::string> contenu;
  bool is_active = true;
  std::optional<sql::Timestamp> created_at, updated_at;

  static const sql::Model<DocumentTemplate>& fields();
  // Inserts the template (time stamps now when empty) and answers it with its id; does not commit.
  static DocumentTemplate create(sql::Session& s, DocumentTemplate t);
  // The practice's active templates of that type, by title.
  static std::vector<DocumentTemplate> get_templates_by_type(sql::Session& s, std::int64_t cabinet_id,
                                                             const std::string& type_document);

  nlohmann::ordered_json get_contenu_parsed() const;
  void set_contenu_ordonnance(const nlohmann::ordered_json& lines) { contenu = contenu_of_lines(lines); }
  // id, type_document, titre, contenu (parsed), is_active.
  nlohmann::ordered_json to_dict() const;
};

}  // namespace qn::models
