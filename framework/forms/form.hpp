// Form parsing and validation: fields declared once with their rules, filled from the posted
// values (kept for re-display) and checked with French messages per field.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qn::sql {
struct Table;
}

namespace qn::forms {

// `multiselect` takes every posted value of its name (each must be one of its choices); `file` takes the
// name of the uploaded file, given to Form::process separately from the text fields. `datetime_local` is a
// wall-clock reading without zone ("YYYY-MM-DDTHH:MM", seconds optional), `time` a time of day ("HH:MM",
// seconds optional), as the browser's inputs of those types post them.
enum class FieldKind { text, password, email, textarea, hidden, checkbox, select, integer, decimal, date, submit,
                       multiselect, file, datetime_local, time };

class Form;
struct Field;

// A rule answers the French error, or nothing when the field passes. `stop` ends the field's
// checks (a missing optional value, a missing required one).
struct RuleResult {
  std::optional<std::string> error;
  bool stop = false;
};
using Rule = std::function<RuleResult(const Field& field, const Form& form)>;

struct Field {
  std::string name;
  std::string label;
  FieldKind kind = FieldKind::text;
  std::vector<Rule> rules;
  std::vector<std::pair<std::string, std::string>> choices;  // select: value, label
  std::string value;    // as posted (trimmed of surrounding blanks except for passwords) or as filled
  std::vector<std::string> values;  // multiselect: the chosen values in posted order; `value` joins them by ","
  bool present = false; // the field was in the submitted data
  // The posted bytes were no clean text (ill-formed UTF-8 or a NUL): the field is refused whatever its rules,
  // and `value` holds what a browser would show of them.
  bool unreadable = false;
  // The characters the column the field is bound to holds (Form::bind); 0: no bound.
  std::size_t max_length = 0;
  std::vector<std::string> errors;
};

// Where the posted values come from: every value of one name, in order.
using FormInput = std::function<std::vector<std::string>(std::string_view name)>;

class Form {
 public:
  Form& add(std::string name, std::string label, FieldKind kind = FieldKind::text, std::vector<Rule> rules = {});
  Form& choices(const std::string& name, std::vector<std::pair<std::string, std::string>> choices);
  // Two forms of one page post apart: with a prefix "cat", the field "nom" is read from and written to the
  // page as "cat-nom". Fields are still named without it in code.
  Form& prefix(std::string p);
  // The name a field has in the page and the posted data.
  std::string input_name(const std::string& name) const;
  // Binds the fields to the table's columns of the same names: a field whose column is a bounded text
  // takes its size as `max_length`, shown as the input's maxlength and checked on validation, so that a
  // longer value comes back as the field's error instead of a refusal of the database.
  Form& bind(const sql::Table& table);

  // Takes the submitted values of every declared field. A value that is not UTF-8 or holds a NUL gets
  // the field error kUnreadableText, never reaches the rules, and is kept only as cleaned text.
  void process(const FormInput& input);
  // The same, with the names of the uploaded files by field name for the `file` fields (an empty name is
  // no file).
  void process(const FormInput& input, const FormInput& file_names);
  // Initial value shown on a GET.
  void fill(const std::string& name, std::string value);
  void fill_values(const std::string& name, std::vector<std::string> values);  // a multiselect

  // Runs every rule; true when no field has an error. `extra` errors (set with add_error) count.
  bool validate();
  void add_error(const std::string& name, std::string message);

  bool has(const std::string& name) const;
  const Field& field(const std::string& name) const;  // std::out_of_range for an undeclared name
  Field& field(const std::string& name);
  const std::string& value(const std::string& name) const { return field(name).value; }
  bool checked(const std::string& name) const;
  std::optional<std::int64_t> integer(const std::string& name) const;
  std::optional<double> decimal(const std::string& name) const;
  // A `datetime_local` field's reading (a naive local time), or a `date` field's day at 00:00.
  std::optional<std::chrono::sys_seconds> datetime(const std::string& name) const;
  // A `time` field's time since midnight.
  std::optional<std::chrono::seconds> time_of_day(const std::string& name) const;
  std::map<std::string, std::vector<std::string>> errors() const;
  const std::vector<Field>& fields() const { return fields_; }

  // {name: {label, value, errors, checked?, values?, choices?, maxlength?}} for the page templates.
  nlohmann::ordered_json to_json() const;

 private:
  std::vector<Field> fields_;
  std::string prefix_;
};

// A multiselect value outside the field's choices.
std::string invalid_choice_message(std::string_view value);

// A value longer than the field's bound column.
std::string too_long_message(std::size_t max_length);

inline constexpr const char* kUnreadableText =
    "Ce champ contient des caractères invalides (texte UTF-8 attendu, sans caractère nul).";

// "YYYY-MM-DDTHH:MM[:SS]" (the day must exist) and "YYYY-MM-DD" read as naive local times; "HH:MM[:SS]" as
// a time of day. Nothing for any other text.
std::optional<std::chrono::sys_seconds> read_local_datetime(std::string_view text);
std::optional<std::chrono::sys_seconds> read_local_date(std::string_view text);
std::optional<std::chrono::seconds> read_time(std::string_view text);

// Rules. Messages are the defaults below unless one is given.
Rule required(std::string message = "Ce champ est obligatoire.");
// Stops the checks when the field is empty (the remaining rules apply only to a given value).
Rule optional();
Rule length(std::optional<std::size_t> min, std::optional<std::size_t> max, std::string message = {});
Rule email(std::string message = "Adresse e-mail invalide.");
Rule equal_to(std::string other, std::string message = {});
Rule number_range(std::optional<double> min, std::optional<double> max, std::string message = {});
Rule any_of(std::vector<std::string> values, std::string message = "Choix invalide.");

}  // namespace qn::forms
