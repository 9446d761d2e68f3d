/*
 * Builds the task board's forms and carries values between them, the typed inputs and the stored
 * records. Choices are read from the database first and handed to a form builder, which adds
 * fields, rules and starting values. A binding then fills the form from a `*_shown` input, or
 * reads the posted form into the input the services take. Field names tie builder and binding
 * together, so a rename must be made in both. Subtasks take their own path: a hidden field carries
 * JSON text that read_subtasks turns into items.
 */
#include "app/taches/forms.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "app/models/tache.hpp"
#include "app/models/user.hpp"
#include "app/taches/board_queries.hpp"
#include "app/taches/board_service.hpp"
#include "app/taches/rules_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/http/json_body.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/utf8.hpp"

namespace qn::taches {

namespace {

using forms::FieldKind;

// The stored value doubles as the label, so the selects follow the model's list without a second
// table of texts.
Choices priorites() {
  Choices out;
  for (const char* p : models::taches::kPriorites) out.emplace_back(p, p);
  return out;
}

// The entry with the empty value goes first and stands for "no filter"; `rest` is copied, so the
// caller's list stays usable for other forms.
Choices with_empty(const char* label, const Choices& rest) {
  Choices out{{"", label}};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Decides by type whether a loosely typed value counts as true: 0, "", [] and {} are false, while
// any non-empty text is true, so the strings "false" and "0" both give true.
bool json_truthy(const nlohmann::json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.empty();
}

// Accepts a text only when all of it is one decimal number in the 64-bit range: "12" gives 12 and
// "-5" gives -5, while "", " 12", "+12" and a number too large give nothing.
std::optional<std::int64_t> whole_number(std::string_view text) {
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first foreign character without an error, so "12a" would pass as 12
  // without the comparison of `end`.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Texts that are not whole numbers are dropped silently; order and duplicates are kept.
std::vector<std::int64_t> ids_of(const std::vector<std::string>& values) {
  std::vector<std::int64_t> out;
  for (const auto& v : values)
    if (auto id = whole_number(v)) out.push_back(*id);
  return out;
}

}  // namespace

// For callers that have not read the columns yet; the other overload spares a second read when
// they are already at hand.
BoardChoices board_choices(sql::Session& s, std::int64_t cabinet_id) {
  return board_choices(s, cabinet_id, models::TacheColonne::of_cabinet(s, cabinet_id));
}

BoardChoices board_choices(sql::Session& s, std::int64_t cabinet_id, const std::vector<models::TacheColonne>& colonnes) {
  BoardChoices out;
  for (const auto& c : colonnes) out.colonnes.emplace_back(std::to_string(c.id), c.nom);
  // The condition comes ready-made with its parameters, so the query below must keep the alias
  // `u`, and the added name "yes" must not clash with a parameter already in the list.
  auto [where, params] = models::User::get_non_superadmin_users_query(s, cabinet_id);
  params.emplace_back("yes", true);
  // The id closes the sort so that people with the same name keep a stable order. A NULL first or
  // last name counts as empty text, so the user still gets a choice.
  for (const auto& r : s.query("SELECT u.id, u.first_name, u.last_name FROM users u WHERE " + where +
                                   " AND u.is_active = :yes ORDER BY u.first_name, u.last_name, u.id",
                               params))
    out.users.emplace_back(std::to_string(r.get<std::int64_t>("id")),
                           r.opt<std::string>("first_name").value_or("") + " " + r.opt<std::string>("last_name").value_or(""));
  for (const auto& e : models::TacheEtiquette::of_cabinet(s, cabinet_id)) out.etiquettes.emplace_back(std::to_string(e.id), e.nom);
  return out;
}

// `patient_id` and `subtasks_data` carry no rule here: their contents are judged when read, by
// posted_patient and read_subtasks.
forms::Form tache_form(const BoardChoices& choices) {
  forms::Form f;
  f.add("titre", "Titre", FieldKind::text, {forms::required(), forms::length(std::nullopt, 200)});
  f.add("description", "Description", FieldKind::textarea, {forms::optional(), forms::length(std::nullopt, 1000)});
  f.add("colonne_id", "Colonne", FieldKind::select, {forms::required()}).choices("colonne_id", choices.colonnes);
  f.add("patient_id", "Patient (optionnel)", FieldKind::hidden);
  f.add("priorite", "Priorité", FieldKind::select, {forms::required()}).choices("priorite", priorites());
  f.add("date_echeance", "Date d'échéance", FieldKind::date, {forms::optional()});
  f.add("assignes", "Assigné à", FieldKind::multiselect).choices("assignes", choices.users);
  f.add("etiquettes", "Étiquettes", FieldKind::multiselect).choices("etiquettes", choices.etiquettes);
  // The subtask editor's list, as JSON text; kept as posted when the page shows again.
  f.add("subtasks_data", "Sous-tâches", FieldKind::hidden);
  // Starting value for a new task; for an existing one, task_shown supplies the task's own
  // priority.
  f.fill("priorite", "Normal");
  return f;
}

// Needs the columns alone, so a page with only this form can do without the users and labels that
// board_choices reads.
forms::Form tache_rapide_form(const Choices& colonnes) {
  forms::Form f;
  f.add("titre", "Titre", FieldKind::text, {forms::required(), forms::length(std::nullopt, 200)});
  f.add("colonne_id", "Colonne", FieldKind::select, {forms::required()}).choices("colonne_id", colonnes);
  // The accepted values are written out here while the choices come from the model's list: a
  // priority added there would be offered but refused until it is added here too.
  f.add("priorite", "Priorité", FieldKind::select, {forms::optional(), forms::any_of({"Urgent", "Normal", "Faible"})})
      .choices("priorite", priorites());
  f.fill("priorite", "Normal");
  return f;
}

// No field has a rule, and each select opens with an empty value, so a form left untouched filters
// nothing. The patients come as a separate argument, unlike the other lists.
forms::Form tache_filtre_form(const BoardChoices& choices, const Choices& patients) {
  forms::Form f;
  f.add("colonne", "Colonne", FieldKind::select).choices("colonne", with_empty("Toutes les colonnes", choices.colonnes));
  f.add("priorite", "Priorité", FieldKind::select).choices("priorite", with_empty("Toutes", priorites()));
  f.add("assigne", "Assigné à", FieldKind::select).choices("assigne", with_empty("Tous les utilisateurs", choices.users));
  f.add("etiquette", "Étiquette", FieldKind::select)
      .choices("etiquette", with_empty("Toutes les étiquettes", choices.etiquettes));
  f.add("patient", "Patient", FieldKind::select).choices("patient", with_empty("Tous les patients", patients));
  f.add("statut", "Statut", FieldKind::select)
      .choices("statut", {{"", "Tous"}, {"active", "Actives"}, {"completed", "Terminées"}, {"overdue", "En retard"},
                          {"urgent", "Urgentes"}});
  return f;
}

forms::Form tache_recherche_form() {
  forms::Form f;
  f.add("q", "Rechercher...", FieldKind::text, {forms::optional(), forms::length(std::nullopt, 200)});
  return f;
}

forms::Form regle_form(const Choices& colonnes) {
  forms::Form f;
  f.add("nom", "Nom de la règle", FieldKind::text, {forms::required(), forms::length(std::nullopt, 100)});
  f.add("description", "Description", FieldKind::textarea, {forms::optional(), forms::length(std::nullopt, 500)});
  // The values are the model's constants, so what is posted and stored is the same text the rest
  // of the code knows a trigger by.
  f.add("type_declencheur", "Type de déclencheur", FieldKind::select, {forms::required()})
      .choices("type_declencheur", {{models::taches::kTriggerPayment, "Paiement non effectué"},
                                    {models::taches::kTriggerBilan, "Bilan non validé"}});
  f.add("delai_jours", "Délai en jours", FieldKind::integer, {forms::required(), forms::number_range(0, 365)});
  f.add("titre_tache", "Titre de la tâche", FieldKind::text, {forms::required(), forms::length(std::nullopt, 200)});
  f.add("description_tache", "Description de la tâche", FieldKind::textarea,
        {forms::optional(), forms::length(std::nullopt, 1000)});
  f.add("priorite_tache", "Priorité des tâches créées", FieldKind::select, {forms::required()})
      .choices("priorite_tache", priorites());
  f.add("colonne_id", "Colonne de destination", FieldKind::select, {forms::required()}).choices("colonne_id", colonnes);
  f.add("is_active", "Règle active", FieldKind::checkbox);
  f.fill("delai_jours", "30");
  f.fill("priorite_tache", "Normal");
  // "y" ticks the box, so a new rule starts active unless the user clears it.
  f.fill("is_active", "y");
  return f;
}

// Has two kinds of failure. Text that is empty, not JSON, not an array or holds a non-object gives
// an empty list without an error; too many entries or a title too long set `error` and leave no
// items. A caller must therefore look at `error` before taking an empty list as "no subtasks".
SubtaskList read_subtasks(std::string_view posted) {
  SubtaskList out;
  if (posted.empty()) return out;
  nlohmann::json list;
  if (http::parse_json_text(posted, list) != http::JsonText::ok || !list.is_array()) return out;
  // Checked over the whole list before anything is built, so one bad entry discards everything:
  // [{"titre": "A"}, 3] gives no items rather than "A" alone.
  for (const auto& item : list)
    if (!item.is_object()) return out;
  // Counts the posted entries, including those without a title that the loop would skip.
  if (list.size() > kMaxSubtasks) {
    out.error = "Trop de sous-tâches (" + std::to_string(kMaxSubtasks) + " au plus).";
    return out;
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& item = list[i];
    // Uses find because operator[] on a const JSON object requires the key to exist. A missing
    // member, a null or a number all read as empty text, so an entry whose title is 5 is skipped
    // like an untitled one.
    const auto member_text = [&](const char* name) {
      const auto it = item.find(name);
      return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    SubtaskItem st;
    st.titre = member_text("titre");
    if (st.titre.empty()) continue;
    // The limit is in characters, not bytes: 200 times "é" takes 400 bytes and still passes.
    if (text::utf8_length(st.titre) > 200) {
      out.error = "Le titre d'une sous-tâche ne peut pas dépasser 200 caractères.";
      // Drops the entries already read, so an error never comes with part of the list.
      out.items.clear();
      return out;
    }
    st.description = member_text("description");
    if (const auto it = item.find("is_completed"); it != item.end()) st.is_completed = json_truthy(*it);
    // The id may arrive as a number or as text: 12 and "12" both give 12. Anything else, such as
    // "12a" or 3.5, leaves it empty, and the entry then names no existing subtask. Whether the
    // subtask belongs to the task is not checked here.
    if (const auto it = item.find("id"); it != item.end()) {
      if (it->is_number_integer()) st.id = it->get<std::int64_t>();
      else if (it->is_string()) st.id = whole_number(it->get<std::string>());
    }
    // The place comes from the posted list, skipped entries included: titles "A", "" and "C" give
    // places 1 and 3. Order is kept, but the numbers may have gaps. The cast relies on the
    // kMaxSubtasks check above.
    st.ordre = static_cast<int>(i) + 1;
    out.items.push_back(std::move(st));
  }
  return out;
}

// Only a positive id counts: "42" gives 42, while "", "abc", "0" and "-3" all mean no patient.
std::optional<std::int64_t> posted_patient(std::string_view value) {
  auto id = whole_number(value);
  if (id && *id <= 0) return std::nullopt;
  return id;
}

// Built once, on the first call, and shared by later requests; the language makes that first build
// thread-safe. The lambdas capture nothing, so no request's data stays in it. `subtasks` is not
// bound: the caller sets it from read_subtasks.
const forms::Binding<TaskInput>& task_binding() {
  static const auto binding = [] {
    forms::Binding<TaskInput> b(models::Tache::fields().table());
    b.text("titre", &TaskInput::titre)
        .text("description", &TaskInput::description)
        .number("colonne_id", &TaskInput::colonne_id)
        .text("priorite", &TaskInput::priorite)
        .field("date_echeance", [](const TaskInput& in) { return utils::iso_day(in.date_echeance); },
               [](TaskInput& in, const forms::Form& f) {
                 // Cleared first, so an emptied field removes a date that the input already held.
                 in.date_echeance.reset();
                 if (const auto& day = f.value("date_echeance"); !day.empty()) in.date_echeance = utils::parse_day(day);
               })
        // The posted patient; the page keeps it only once checked against the patients the user may see.
        .field("patient_id", [](const TaskInput& in) { return in.patient_id ? std::to_string(*in.patient_id) : ""; },
               [](TaskInput& in, const forms::Form& f) { in.patient_id = posted_patient(f.value("patient_id")); })
        .numbers("assignes", &TaskInput::assignes)
        .numbers("etiquettes", &TaskInput::etiquettes);
    return b;
  }();
  return binding;
}

// Same shared, built-once object as task_binding, for the fields of regle_form. The checkbox goes
// through `flag`, since the input holds a bool and not a text.
const forms::Binding<RuleInput>& rule_binding() {
  static const auto binding = [] {
    forms::Binding<RuleInput> b(models::RegleAutomatique::fields().table());
    b.text("nom", &RuleInput::nom)
        .text("description", &RuleInput::description)
        .text("type_declencheur", &RuleInput::type_declencheur)
        .number("delai_jours", &RuleInput::delai_jours)
        .text("titre_tache", &RuleInput::titre_tache)
        .text("description_tache", &RuleInput::description_tache)
        .text("priorite_tache", &RuleInput::priorite_tache)
        .number("colonne_id", &RuleInput::colonne_id)
        .flag("is_active", &RuleInput::is_active);
    return b;
  }();
  return binding;
}

// Used in both directions by the column pages: filling the form from column_shown and reading the
// posted values for the service.
const forms::Binding<ColumnInput>& column_binding() {
  static const auto binding = [] {
    forms::Binding<ColumnInput> b(models::TacheColonne::fields().table());
    b.text("nom", &ColumnInput::nom).text("couleur", &ColumnInput::couleur).number("ordre", &ColumnInput::ordre);
    return b;
  }();
  return binding;
}

// `description` is optional in LabelInput, unlike the name and the colour.
const forms::Binding<LabelInput>& label_binding() {
  static const auto binding = [] {
    forms::Binding<LabelInput> b(models::TacheEtiquette::fields().table());
    b.text("nom", &LabelInput::nom).text("couleur", &LabelInput::couleur).text("description", &LabelInput::description);
    return b;
  }();
  return binding;
}

// Gives a stored task the shape the form is filled from. The links hold ids as text, hence ids_of,
// and a task without a priority shows "Normal", as a new one does. `subtasks` stays empty, so this
// result alone does not describe the task's subtasks.
TaskInput task_shown(const models::Tache& tache, const TaskLinks& links) {
  TaskInput in;
  in.titre = tache.titre;
  in.description = tache.description;
  in.colonne_id = tache.colonne_id;
  in.patient_id = tache.patient_id;
  in.priorite = tache.priorite.value_or("Normal");
  in.date_echeance = tache.date_echeance;
  in.assignes = ids_of(links.assignes);
  in.etiquettes = ids_of(links.etiquettes);
  return in;
}

// NULL columns get a value the form can show: delay 0, priority "Normal", active. Saving the form
// unchanged therefore writes these values in place of the NULLs. The designated initializers must
// follow the order in which RuleInput declares its members.
RuleInput rule_shown(const models::RegleAutomatique& regle) {
  return {.nom = regle.nom,
          .description = regle.description,
          .type_declencheur = regle.type_declencheur,
          .delai_jours = regle.delai_jours.value_or(0),
          .titre_tache = regle.titre_tache,
          .description_tache = regle.description_tache,
          .priorite_tache = regle.priorite_tache.value_or("Normal"),
          .colonne_id = regle.colonne_id,
          .is_active = regle.is_active.value_or(true)};
}

// Filled by position, so it depends on the member order of ColumnInput. The fallback colour is the
// one colonne_form starts with; change both together.
ColumnInput column_shown(const models::TacheColonne& colonne) {
  return {colonne.nom, colonne.couleur.value_or("#3B82F6"), colonne.ordre};
}

// Also filled by position, with etiquette_form's starting colour as the fallback.
LabelInput label_shown(const models::TacheEtiquette& etiquette) {
  return {etiquette.nom, etiquette.couleur.value_or("#6B7280"), etiquette.description};
}

namespace {

// "#" and six hexadecimal digits, as the pages put the colour in a style.
forms::Rule colour_rule() {
  return [](const forms::Field& f, const forms::Form&) -> forms::RuleResult {
    // The format is judged by the model's own function, so the column and label forms cannot drift
    // apart on what a colour is.
    if (!models::taches::is_colour(f.value)) return {"Couleur invalide : format #rrggbb attendu.", false};
    return {};
  };
}

}  // namespace

forms::Form colonne_form() {
  forms::Form f;
  f.add("nom", "Nom de la colonne", FieldKind::text, {forms::required(), forms::length(std::nullopt, 100)});
  f.add("couleur", "Couleur", FieldKind::text, {forms::required(), colour_rule()});
  // The upper bound keeps the number well inside the `int` of ColumnInput::ordre.
  f.add("ordre", "Ordre", FieldKind::integer, {forms::required(), forms::number_range(0, 1'000'000)});
  f.fill("couleur", "#3B82F6");
  f.fill("ordre", "0");
  return f;
}

forms::Form etiquette_form() {
  forms::Form f;
  // A label's name is held to 50 characters, half of what a column's name may take.
  f.add("nom", "Nom de l'étiquette", FieldKind::text, {forms::required(), forms::length(std::nullopt, 50)});
  f.add("couleur", "Couleur", FieldKind::text, {forms::required(), colour_rule()});
  f.add("description", "Description", FieldKind::text, {forms::optional(), forms::length(std::nullopt, 255)});
  f.fill("couleur", "#6B7280");
  return f;
}

forms::Form sous_tache_form() {
  forms::Form f;
  f.add("titre", "Titre", FieldKind::text, {forms::required(), forms::length(std::nullopt, 200)});
  f.add("description", "Description", FieldKind::textarea, {forms::optional(), forms::length(std::nullopt, 500)});
  // Has no starting value on purpose of the empty case: add_subtask then places the subtask one
  // above the highest, which a prefilled "0" would prevent.
  f.add("ordre", "Ordre", FieldKind::integer, {forms::optional(), forms::number_range(0, 1'000'000)});
  return f;
}

forms::Form export_form() {
  forms::Form f;
  // The two formats stand in both the rule and the choices; a new one must be added to each.
  f.add("format_export", "Format d'export", FieldKind::select, {forms::required(), forms::any_of({"csv", "excel"})})
      .choices("format_export", {{"csv", "CSV"}, {"excel", "Excel"}});
  f.add("date_debut", "Date de début", FieldKind::date, {forms::optional()});
  f.add("date_fin", "Date de fin", FieldKind::date, {forms::optional()});
  f.add("inclure_terminees", "Inclure les tâches terminées", FieldKind::checkbox);
  f.add("inclure_archivees", "Inclure les tâches archivées", FieldKind::checkbox);
  Choices columns;
  // The choices follow kExportColumns, so a column added there appears in the form by itself.
  for (const auto& c : kExportColumns) columns.emplace_back(c.name, c.label);
  f.add("colonnes_export", "Colonnes à exporter", FieldKind::multiselect).choices("colonnes_export", columns);
  f.fill("format_export", "csv");
  f.fill("inclure_terminees", "y");
  // These names must exist in kExportColumns to match a choice. Archived tasks get no starting
  // value, so they are left out unless the user ticks the box.
  f.fill_values("colonnes_export", {"titre", "colonne", "priorite", "date_echeance", "assignes"});
  return f;
}

}  // namespace qn::taches
