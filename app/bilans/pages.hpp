// What the assessment pages hand to their templates. The form page (bilans/creer_modifier_bilan.html)
// serves both the new-assessment and the edit route; its context is built here so the page template can
// be written and tested apart from the routes.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qn::sql {
class Session;
}
namespace qn::models {
struct Bilan;
struct Patient;
struct User;
}  // namespace qn::models
namespace qn::ai {
class AIService;
}

namespace qn::bilans {

class TemplateLayout;

struct FormPageInput {
  // The form's context(): per field name {name, label, hint, kind, value, choices, errors, input_html,
  // label_html}.
  const nlohmann::ordered_json* form = nullptr;
  const models::Patient* patient = nullptr;
  const models::Bilan* bilan = nullptr;  // null on the new-assessment page
  // The author's template of the assessment's type (the user's own on the new-assessment page).
  const TemplateLayout* layout = nullptr;
  std::int64_t cabinet_id = 0;
  const ai::AIService* ai = nullptr;
  // The values the page shows in the template's own fields, by technical name: the stored values on an
  // edit, what was posted when a submission is shown again.
  const nlohmann::ordered_json* custom_data = nullptr;
};

// The context of bilans/creer_modifier_bilan.html:
//   form            the form's context (above)
//   patient         {id, nom, prenom, full_name, date_naissance, age}
//   action          "Créer" or "Modifier"
//   bilan           null, or every column of the assessment (to_dict) with type_label
//   template        the template as the editor reads it (every tab and field, enabled or not)
//   tabs            the enabled tabs in order, each {id, name, technical_name, fields}; fields are the
//                   enabled fields as a tree, each {id, technical_name, kind, label, width, properties,
//                   is_system, form_field, name, value, input_html, label_html, preview_url, children}.
//                   `form_field` is true for a built-in field that names a form field: its input and label
//                   are the form's own (posted under the form field's name); every other field posts under
//                   `name`, "custom_" followed by its technical name. `input_html` is complete, escaped
//                   markup (empty for sections: `label_html` is then the heading); image fields carry their
//                   stored path as `value` and `preview_url` (serve-file) when there is one.
//   custom_data     technical name to value of the template's own fields
//   ai_providers    provider key to {name, model} (no secrets)
//   onlyoffice_enabled, onlyoffice_url, assessment_types [{id, name, technical_name, color}],
//   is_orthoptie, form_action (where the form posts), cancel_url
nlohmann::ordered_json form_page_context(sql::Session& s, const FormPageInput& in);

// The technical names of the template's fields that the form page carries (enabled fields of enabled
// tabs that the page renders, sections and images aside): an edit changes or deletes the values of these
// only, so a field the user has disabled keeps what it holds.
std::set<std::string> carried_fields(sql::Session& s, const TemplateLayout& layout);

struct ViewPageInput {
  const models::Bilan* bilan = nullptr;
  const models::Patient* patient = nullptr;
  const models::User* author = nullptr;           // null when the author is gone
  const TemplateLayout* layout = nullptr;       // the author's template of the assessment's type
  const std::string* type_label = nullptr;      // the record's type_label when the caller has it
  bool can_edit = false;
  bool can_delete = false;
};

// The context of bilans/voir_bilan.html: bilan (every column, type_label, date_bilan_fr, patient,
// orthophoniste, rapport_ia_html), template {id, name, tabs: [{name, technical_name, has_values, fields:
// [{technical_name, kind, label, label_html, width, value, display, has_value, multiline, file_url,
// file_is_image, children}]}]} (enabled tabs and fields only), result_files [{field, label, path, url,
// is_image}], age_patient, davis_norme, davis_conclusion, onlyoffice_enabled, onlyoffice_url, can_edit,
// can_delete.
nlohmann::ordered_json view_page_context(sql::Session& s, const ViewPageInput& in);

}  // namespace qn::bilans
