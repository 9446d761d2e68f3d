// The assessment entry form: one field per entered column of models::Bilan (plus the entry fields that
// have no column, the status and the three buttons), declared once as a table in bilan_form.cpp with
// their kinds, labels, display hints, ranges and choice lists. The assessment pages build it for a
// practice, fill it from the post or from a record, validate it and copy the valid values into the record.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/forms/form.hpp"

namespace qn::http {
class Request;
}
namespace qn::sql {
class Session;
}
namespace qn::models {
struct Bilan;
}

namespace qn::bilans {

using Choices = std::vector<std::pair<std::string, std::string>>;  // code, label

// One of the practice's active assessment types, as `type_bilan` offers it.
struct TypeChoice {
  std::int64_t id = 0;
  std::string name;
};

// The multiple choice shown as a list of check boxes, each box before its label; its value is the list
// of ticked codes in the order posted, each of which must be a code of the field's list.
struct MultiCheckboxField {
  static void add(forms::Form& form, std::string name, std::string label, Choices choices,
                  std::vector<forms::Rule> rules = {});
  // The check boxes (name, value, id "<name>-<i>", ticked when their code is among the field's values),
  // escaped.
  static std::string render(const forms::Field& field);
};

// The stored form of a multiple-choice value: the codes joined by "," with no blanks, in list order; an
// empty list gives "". Readers split it back with models::split_codes.
std::string handle_multi_checkbox_field(const std::vector<std::string>& codes);
// The same on a JSON value: a list is joined as above, anything else (text, null) comes back unchanged.
nlohmann::ordered_json handle_multi_checkbox_field(const nlohmann::ordered_json& value);

class BilanForm {
 public:
  // Without types, `type_bilan` offers nothing, so a submission never passes: such a form only serves to
  // read the choice lists.
  explicit BilanForm(std::vector<TypeChoice> types = {});
  // The practice's active assessment types, by their order then id.
  static BilanForm for_cabinet(sql::Session& s, std::int64_t cabinet_id);

  // Takes the posted values: form fields (several values for a multiple choice) and, for the file
  // fields, the name of the uploaded file (an empty file input counts as no file).
  void process(const http::Request& req);
  void process(const forms::FormInput& input, const forms::FormInput& file_names);
  // Pre-fills from a stored record for the edit page: every field of the same name, `type_bilan` from
  // `assessment_type_id`, multiple choices split on ",", dates as "YYYY-MM-DD", yes/no as ticked.
  void fill(const models::Bilan& bilan);

  // Runs every field's rules; false when any field has an error.
  bool validate();
  // On a POST (or PUT, PATCH, DELETE) request: process(req) then validate(); false on a GET, which keeps
  // the filled values. The CSRF token is checked by the request pipeline before the handler runs.
  bool validate_on_submit(const http::Request& req);
  // Errors per field name, each a list of French messages; only fields with errors appear.
  std::map<std::string, std::vector<std::string>> errors() const;
  // Adds an error to a field (a failed file store, say) before the page is shown again.
  void add_error(const std::string& field, std::string message);

  // Writes the valid values into the record: each field with a column into the column of the same name
  // (empty text and numbers as null, unticked boxes as false, multiple choices through
  // handle_multi_checkbox_field), `type_bilan` into `assessment_type_id`. File fields, the fields without a
  // column and the buttons are not written (the page stores files itself). Fields for which `write`
  // answers false keep their stored values (a field the page did not show).
  void populate(models::Bilan& bilan, const std::function<bool(std::string_view field)>& write = {}) const;

  // Values after processing.
  bool has(std::string_view field) const;
  const std::string& value(std::string_view field) const;            // as posted or filled
  std::vector<std::string> codes(std::string_view field) const;      // a multiple choice's ticked codes
  bool checked(std::string_view field) const;                        // a yes/no field
  bool pressed(std::string_view button) const;                       // "submit", "valider", "generer_rapport_ia"
  std::optional<std::int64_t> type_id() const;                       // the chosen assessment type
  // Every field's value in its kind: text; a whole or decimal number, or null when empty; true/false for a
  // yes/no field and for a button (only the pressed one is true); "YYYY-MM-DD" or null for a date; the list
  // of codes for a multiple choice; the file name or null for a file field; `type_bilan` as its integer.
  nlohmann::ordered_json data() const;
  // The field's (code, label) list: empty for a field without one; `type_bilan`'s is the practice's types.
  const Choices& choices(std::string_view field) const;

  // The five fields that receive result documents, in form order.
  static const std::vector<std::string>& file_fields();
  // The ten multiple-choice fields, in form order.
  static const std::vector<std::string>& multi_choice_fields();
  // Every field name, in declared order.
  std::vector<std::string> field_names() const;

  // For the page template, per field name: {name, label, hint: {placeholder?, rows?, step?, hidden?},
  // kind ("hidden", "text", "textarea", "integer", "decimal", "checkbox", "date", "select",
  // "multi_checkbox", "file", "submit"), value (text; a list of codes for a multiple choice; true/false for
  // a yes/no), choices [[code, label], ...], errors [...], input_html (the complete input, select, textarea
  // or check box list, escaped), label_html (the label element, escaped)}, in declared order.
  nlohmann::ordered_json context() const;

  const forms::Form& form() const { return form_; }

 private:
  forms::Form form_;
};

}  // namespace qn::bilans
