// DocumentService (one shared instance, App::documents): a practice's prescriptions, certificates and
// document templates, and the replacement of the placeholders of certificate texts and of the printed
// footer by the patient's and the practitioner's data (the practice settings row). Every operation is
// limited to one practice: another practice's row is answered as missing. Writes run in the caller's
// session, commit, then write their audit row; a database failure propagates to the page, which logs
// it and shows its own text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/models/document.hpp"
#include "app/base/actor.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct Patient;
struct ParametresOrthoptiste;
}  // namespace qn::models

namespace qn::services {

// A content as given: a prescription's lines (a JSON array, stored as its text) or a text, stored as it is.
struct Contenu {
  std::optional<std::string> stored;

  static Contenu text(std::string t) { return {std::move(t)}; }
  static Contenu lines(const nlohmann::ordered_json& lines) { return {models::contenu_of_lines(lines)}; }
  // A posted value: an array is lines, a text is a text, null is no content, anything else its JSON text.
  static Contenu of_json(const nlohmann::ordered_json& v);
};

struct DocumentCreate {
  std::int64_t patient_id = 0;
  std::string type_document;  // models::kOrdonnance or models::kAttestation
  Contenu contenu;
  std::optional<sql::Timestamp> date_document;  // today when absent
  std::optional<std::string> lieu_signature, notes;
};

// What an update may change on a document, and nothing else: never the practice, the patient, the
// author, the DOCX or the creation time.
struct DocumentChanges {
  std::optional<Contenu> contenu;
  std::optional<sql::Timestamp> date_document;
  std::optional<std::string> lieu_signature, notes;

  // The allowed names of a posted object (contenu, date_document as YYYY-MM-DD, lieu_signature, notes);
  // other names are ignored. A date that is not one is refused (http::UserError 400).
  static DocumentChanges from_json(const nlohmann::ordered_json& fields);
};

struct TemplateCreate {
  std::string type_document;
  std::string titre;
  Contenu contenu;
};

// What an update may change on a template: never its practice or type.
struct TemplateChanges {
  std::optional<std::string> titre;
  std::optional<Contenu> contenu;
  std::optional<bool> is_active;

  // The allowed names of a posted object (titre, contenu, is_active); other names are ignored.
  static TemplateChanges from_json(const nlohmann::ordered_json& fields);
};

// A placeholder a user may type in a certificate, with what it stands for.
struct PlaceholderHelp {
  std::string_view name;
  std::string_view label;
};

class DocumentService {
 public:
  // Every placeholder replace_placeholders knows, in the order it replaces them.
  static std::vector<PlaceholderHelp> placeholder_help();

  // `today` gives the default document date and the reference day of ages (the server's local date by
  // default).
  explicit DocumentService(std::function<sql::Timestamp()> today = {});

  // The text with every placeholder replaced: first the nineteen "{{NAME}}" forms, then the thirteen
  // "[NAME]" forms of the patient and the practitioner, then "[DATE]", "[DATE_LONGUE]" and "[LIEU]",
  // each step on the previous one's output (a value holding a later placeholder is replaced again).
  // The date is `date_document`, else today; the place `lieu`, else the settings row's default
  // signing town. Without a patient every patient value is empty; without a settings row every
  // practitioner value is.
  std::string replace_placeholders(std::string_view text, const models::Patient* patient,
                                   const models::ParametresOrthoptiste* params,
                                   std::optional<sql::Timestamp> date_document = std::nullopt,
                                   const std::optional<std::string>& lieu = std::nullopt) const;

  // Refused (http::NotFound) when the patient is not one of the practice's.
  models::Document create(sql::Session& s, const DocumentCreate& data, std::int64_t cabinet_id,
                          const Actor& actor) const;
  std::optional<models::Document> get_by_id(sql::Session& s, std::int64_t id, std::int64_t cabinet_id) const;
  // Sets what is given and the update time; nothing when the document is missing.
  std::optional<models::Document> update(sql::Session& s, std::int64_t id, std::int64_t cabinet_id,
                                         const DocumentChanges& changes, const Actor& actor) const;
  // Removes the row (the stored DOCX stays); false when missing.
  bool delete_document(sql::Session& s, std::int64_t id, std::int64_t cabinet_id, const Actor& actor) const;
  // Newest document date first.
  std::vector<models::Document> list_by_patient(sql::Session& s, std::int64_t patient_id, std::int64_t cabinet_id,
                                                const std::optional<std::string>& type_document = std::nullopt) const;
  // The practice's documents, of one type when given, with a text those whose patient's surname or
  // first name contains it (letter case ignored); newest first, at most `limit`.
  std::vector<models::Document> search(sql::Session& s, std::int64_t cabinet_id,
                                       const std::optional<std::string>& text = std::nullopt,
                                       const std::optional<std::string>& type_document = std::nullopt,
                                       int limit = 50) const;
  // A document made from a template for a patient, both of the practice (else nothing): a prescription
  // takes the template's lines, a certificate its text with the placeholders replaced for that date
  // (today when absent) and the practice's default signing town, which is also its place.
  std::optional<models::Document> create_from_template(sql::Session& s, std::int64_t template_id,
                                                       std::int64_t patient_id, std::int64_t cabinet_id,
                                                       const Actor& actor,
                                                       std::optional<sql::Timestamp> date_document = std::nullopt) const;

  models::DocumentTemplate create_template(sql::Session& s, const TemplateCreate& data, std::int64_t cabinet_id,
                                           const Actor& actor) const;
  // Active or not.
  std::optional<models::DocumentTemplate> get_template_by_id(sql::Session& s, std::int64_t id,
                                                             std::int64_t cabinet_id) const;
  std::optional<models::DocumentTemplate> update_template(sql::Session& s, std::int64_t id, std::int64_t cabinet_id,
                                                          const TemplateChanges& changes, const Actor& actor) const;
  bool delete_template(sql::Session& s, std::int64_t id, std::int64_t cabinet_id, const Actor& actor) const;
  // The practice's active templates (of that type when given), by title.
  std::vector<models::DocumentTemplate> list_templates(sql::Session& s, std::int64_t cabinet_id,
                                                       const std::optional<std::string>& type_document = std::nullopt) const;
  // Adds the four default templates (two prescriptions, two certificates) in the caller's unit of work
  // without committing, and answers them; nothing prevents a second set.
  std::vector<models::DocumentTemplate> create_default_templates(sql::Session& s, std::int64_t cabinet_id) const;

  sql::Timestamp today() const;

 private:
  std::function<sql::Timestamp()> today_;
};

namespace documents {

// The patient's documents in the practice, newest document date first (then newest first), optionally
// of one type ("ordonnance", "attestation").
std::vector<models::Document> list_by_patient(sql::Session& s, std::int64_t patient_id, std::int64_t cabinet_id,
                                              const std::optional<std::string>& type_document = std::nullopt);

}  // namespace documents

}  // namespace qn::services
