// The task board's forms: the task form with its subtask editor, the quick form of the board, the
// board's filter and search forms, and the rule form. Choices are read from the practice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/forms/binding.hpp"
#include "framework/forms/form.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct TacheColonne;
struct TacheEtiquette;
struct Tache;
struct RegleAutomatique;
}  // namespace qn::models

namespace qn::taches {

struct SubtaskItem;
struct TaskInput;
struct RuleInput;
struct ColumnInput;
struct LabelInput;
struct TaskLinks;

using Choices = std::vector<std::pair<std::string, std::string>>;

// The practice's choices the forms offer.
struct BoardChoices {
  Choices colonnes;    // active columns in board order
  Choices users;       // active users but super-administrators, by first then last name
  Choices etiquettes;  // active labels by name
};
BoardChoices board_choices(sql::Session& s, std::int64_t cabinet_id);
// The same with the practice's active columns already read (the board's own).
BoardChoices board_choices(sql::Session& s, std::int64_t cabinet_id, const std::vector<models::TacheColonne>& colonnes);

forms::Form tache_form(const BoardChoices& choices);
forms::Form tache_rapide_form(const Choices& colonnes);
forms::Form tache_filtre_form(const BoardChoices& choices, const Choices& patients);
forms::Form tache_recherche_form();
forms::Form regle_form(const Choices& colonnes);
forms::Form colonne_form();
forms::Form etiquette_form();
forms::Form sous_tache_form();
forms::Form export_form();

// The export's columns in the file's order: name and header.
struct ExportColumn {
  const char* name;
  const char* label;
};
inline constexpr ExportColumn kExportColumns[] = {
    {"titre", "Titre"},           {"description", "Description"},
    {"colonne", "Colonne"},       {"priorite", "Priorité"},
    {"date_echeance", "Date d'échéance"}, {"patient", "Patient"},
    {"assignes", "Assignés"},     {"etiquettes", "Étiquettes"},
    {"created_at", "Date de création"},   {"updated_at", "Dernière modification"},
    {"completed_at", "Date de completion"}};

// The subtask editor's list (`subtasks_data`): items with a title, numbered by their place (+ 1). A value
// that is not a JSON list of objects gives nothing; too many items or a too long title give the form's
// error text instead.
struct SubtaskList {
  std::vector<SubtaskItem> items;
  std::optional<std::string> error;
};
inline constexpr std::size_t kMaxSubtasks = 100;
SubtaskList read_subtasks(std::string_view text);

// The forms bound to what the service takes: each field names its member once; `attach` gives the
// fields their columns' lengths, `fill` shows a stored record (through the `*_shown` values below) and
// `read` gives the checked values. The task's patient (checked against what the user may see) and its
// subtask list are the page's, not the binding's.
const forms::Binding<TaskInput>& task_binding();
const forms::Binding<RuleInput>& rule_binding();
const forms::Binding<ColumnInput>& column_binding();
const forms::Binding<LabelInput>& label_binding();
// A stored record as its form shows it.
TaskInput task_shown(const models::Tache& tache, const TaskLinks& links);
RuleInput rule_shown(const models::RegleAutomatique& regle);
ColumnInput column_shown(const models::TacheColonne& colonne);
LabelInput label_shown(const models::TacheEtiquette& etiquette);
// The posted patient: nothing for an empty value or one that is not a whole number.
std::optional<std::int64_t> posted_patient(std::string_view value);

}  // namespace qn::taches
