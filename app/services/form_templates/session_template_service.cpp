/*
 * Builds, stores and renders the form templates of sessions. Built-in fields and submitted
 * structures take the same path: both are JSON lists that plan_tabs turns into rows, which
 * write_tabs then stores under a template that already has its id. Creating a template and
 * replacing its structure each end in one commit, or in a rollback followed by the original
 * exception. The fallback that reads a default template again depends on that rollback having been
 * done first. Rendering works apart from the database: it turns one field and its JSON value into
 * markup, with a branch for each field type.
 */
#include "app/services/form_templates/session_template_service.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/session_template.hpp"
#include "app/models/session_type.hpp"
#include "app/services/form_templates/template_service.hpp"
#include "app/utils/display_filters.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/errors.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"
#include "framework/template/value.hpp"

namespace qn::services {

using models::SessionTemplate;
using models::SessionTemplateField;
using models::SessionTemplateTab;
using Json = nlohmann::ordered_json;

namespace {

// Gives a built-in field the member names plan_tabs reads from a submitted one, so both kinds
// share one reader. No "enabled" member is set, and plan_tabs then takes true.
Json system_field(int order, const char* technical_name, const char* field_type, const char* label, const char* width,
                  Json properties) {
  // A braced list made wholly of pairs that begin with a text becomes a JSON object, not an array.
  // An element of another shape here would turn the whole entry into an array, which plan_tabs
  // refuses as "champ non objet".
  return {{"order", order},         {"technical_name", technical_name}, {"field_type", field_type},
          {"label", label},         {"width", width},                   {"properties", std::move(properties)},
          {"is_system", true}};
}

// The "order" numbers written here are informative for readers of the mapping: plan_tabs numbers
// fields by their place in the list. To move a built-in field, move its entry and renumber it, so
// that the two agree.
Json build_system_fields() {
  // Shared by both score sliders; each entry receives its own copy.
  const Json performance = {{"min", 0}, {"max", 10}, {"step", 1}};
  const Json exercise = {{"placeholder", "Nom de l'exercice..."}};
  Json principal = Json::array({
      system_field(0, "section_seance", "section", "Informations de la séance", "full",
                   {{"icon", "fa-solid fa-clipboard"}, {"style", "h2"}}),
      system_field(1, "type_activite", "select", "Type d'activité", "left",
                   {{"placeholder", "Sélectionner..."},
                    {"options", {"Exercices visuels", "Coordination oeil-main", "Lecture ciblée", "Jeux spécialisés",
                                 "Relaxation visuelle", "Autre"}}}),
      system_field(2, "duree_seance", "select", "Durée de la séance", "right",
                   {{"options", {"15 min", "20 min", "30 min", "45 min", "60 min"}}}),
      system_field(3, "section_exercices", "section", "Exercices réalisés", "full",
                   {{"icon", "fa-solid fa-bullseye"}, {"style", "h2"}}),
      system_field(4, "exercice_1", "text", "Exercice 1", "full", exercise),
      system_field(5, "score_1", "slider", "Performance", "full", performance),
      system_field(6, "exercice_2", "text", "Exercice 2", "full", exercise),
      system_field(7, "score_2", "slider", "Performance", "full", performance),
      system_field(8, "section_observations", "section", "Observations", "full",
                   {{"icon", "fa-solid fa-file-pen"}, {"style", "h2"}}),
      system_field(9, "observations", "textarea", "Observations de la séance", "full",
                   {{"placeholder", "Comportement, difficultés observées, progrès..."}, {"rows", 4}}),
      system_field(10, "adaptations", "textarea", "Adaptations réalisées", "full",
                   {{"placeholder", "Modifications des exercices, aides apportées..."}, {"rows", 3}}),
  });
  Json suivi = Json::array({
      system_field(0, "section_suivi", "section", "Suivi et Objectifs", "full",
                   {{"icon", "fa-solid fa-chart-line"}, {"style", "h2"}}),
      system_field(1, "fatigue_patient", "radio", "Niveau de fatigue du patient", "full",
                   {{"options", {"Aucune", "Légère", "Modérée", "Importante"}}, {"inline", true}}),
      system_field(2, "motivation", "radio", "Motivation du patient", "full",
                   {{"options", {"Faible", "Moyenne", "Bonne", "Excellente"}}, {"inline", true}}),
      system_field(3, "prochain_objectif", "textarea", "Objectif pour la prochaine séance", "full",
                   {{"placeholder", "Axes de travail à poursuivre..."}, {"rows", 3}}),
      system_field(4, "exercices_maison", "textarea", "Exercices à faire à la maison", "full",
                   {{"placeholder", "Instructions pour le patient..."}, {"rows", 3}}),
  });
  // The ordered JSON type keeps keys in insertion order, and plan_tabs numbers tabs by position,
  // so "principal" gets order 0 and "suivi" order 1. Swapping these insertions would swap the tabs
  // of newly created templates.
  Json tabs = Json::object();
  tabs["principal"] = std::move(principal);
  tabs["suivi"] = std::move(suivi);
  Json mapping = Json::object();
  mapping["reeducation"] = std::move(tabs);
  return mapping;
}

// The fallback stands in for null only: an empty text is kept as submitted, and a number is
// refused rather than converted.
std::string entry_text(const Json& entry, const char* name, const std::string& fallback) {
  const Json& v = form_templates::entry_member(entry, name);
  if (v.is_null()) return fallback;
  if (!v.is_string()) form_templates::refuse_structure(std::string("membre ") + name + " non textuel");
  return v.get<std::string>();
}

// A flag: a boolean as given, a number or text by its truth, the fallback when absent.
bool entry_flag(const Json& entry, const char* name, bool fallback) {
  const Json& v = form_templates::entry_member(entry, name);
  if (v.is_null()) return fallback;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  // Any text with a character in it counts as true, "0" and "false" included; ticked, further
  // down, reads texts by another rule.
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  // What remains is a list or an object, true when it has at least one element.
  return !v.empty();
}

using PlannedTab = form_templates::PlannedTab<models::kSessionTemplates>;

// The submitted list as rows to write, every member checked before anything is written.
std::vector<PlannedTab> plan_tabs(const Json& tabs_data, std::int64_t template_id, sql::Timestamp now) {
  // The code below relies on refuse_structure not returning. An empty list passes and gives an
  // empty plan, which in update_template_structure means a template left without tabs.
  if (!tabs_data.is_array()) form_templates::refuse_structure("liste d'onglets attendue");
  std::vector<PlannedTab> out;
  out.reserve(tabs_data.size());
  for (std::size_t i = 0; i < tabs_data.size(); ++i) {
    const Json& entry = tabs_data[i];
    if (!entry.is_object()) form_templates::refuse_structure("onglet non objet");
    PlannedTab planned;
    SessionTemplateTab& tab = planned.tab;
    tab.template_id = template_id;
    // The default name counts from 1 and the default technical name from 0: a third tab giving
    // neither becomes "Onglet 3" with "tab_2".
    tab.name = entry_text(entry, "name", "Onglet " + std::to_string(i + 1));
    tab.technical_name = entry_text(entry, "technical_name", "tab_" + std::to_string(i));
    // Position in the list decides the order, so orders run from 0 without gaps or duplicates
    // whatever the entry says.
    tab.order = static_cast<int>(i);
    tab.is_system = entry_flag(entry, "is_system", false);
    tab.enabled = entry_flag(entry, "enabled", true);
    tab.created_at = now;
    // An absent or null member means a tab without fields; anything else that is not a list is
    // refused.
    const Json& fields = form_templates::entry_member(entry, "fields");
    if (!fields.is_null() && !fields.is_array()) form_templates::refuse_structure("membre fields non liste");
    if (fields.is_array()) {
      for (std::size_t j = 0; j < fields.size(); ++j) {
        const Json& f = fields[j];
        if (!f.is_object()) form_templates::refuse_structure("champ non objet");
        // The field is not tied to a tab here, since the tab has no row yet. It travels beside its
        // tab in the plan, and write_tabs receives both together.
        SessionTemplateField field;
        field.field_type = entry_text(f, "field_type", "text");
        field.label = entry_text(f, "label", "Champ");
        // The count restarts in each tab, so the first unnamed field of two different tabs is
        // "field_0" in both.
        field.technical_name = entry_text(f, "technical_name", "field_" + std::to_string(j));
        field.properties = form_templates::entry_properties(f);
        field.order = static_cast<int>(j);
        field.width = entry_text(f, "width", "full");
        field.enabled = entry_flag(f, "enabled", true);
        field.is_system = entry_flag(f, "is_system", false);
        field.created_at = field.updated_at = now;
        planned.fields.push_back(std::move(field));
      }
    }
    out.push_back(std::move(planned));
  }
  return out;
}

// Called while another exception is being handled. Letting a failed rollback escape would replace
// that exception, and the caller would lose the real cause; it is logged instead, and the caller's
// bare throw then passes on the first one.
void rollback_quietly(sql::Session& s) {
  try {
    s.rollback();
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Annulation impossible après un échec de template de séance: {}", e.what());
  }
}

// The text a value shows: empty for none, texts as they are, other scalars in their stored text form.
std::string value_shown(const Json& value) { return value.is_null() ? std::string() : models::value_text_form(value); }

// An absent or null property gives the fallback, while an empty text is kept. The result is raw
// text, so it needs html_escape before it goes into markup.
std::string property_shown(const SessionTemplateField& f, const char* name, const std::string& fallback) {
  const Json v = f.get_property(name);
  return v.is_null() ? fallback : models::value_text_form(v);
}

// Matches exact forms only, among them the "1" that the rendered checkboxes submit. Integer 2, the
// text "TRUE" and null all count as unticked.
bool ticked(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() == 1;
  if (value.is_string()) {
    const auto& t = value.get_ref<const std::string&>();
    return t == "True" || t == "true" || t == "1" || t == "on";
  }
  return false;
}

// An icon that is not a text is treated as no icon. render_field_html inserts the result as it
// stands, so ui_label has to return finished HTML.
std::string field_label(const SessionTemplateField& f) {
  const Json icon = f.get_property("icon");
  return utils::ui_label(f.label, icon.is_string() ? icon.get<std::string>() : std::string());
}

// The result becomes a tag name, where escaping would not help, so only "h1" to "h6" get through:
// "h3" is kept, while "h7", "H2" and "h10" give "h2". The size test comes first so that both
// characters exist when they are read.
std::string heading_level(const SessionTemplateField& f) {
  const Json style = f.get_property("style");
  if (style.is_string()) {
    const auto& v = style.get_ref<const std::string&>();
    if (v.size() == 2 && v[0] == 'h' && v[1] >= '1' && v[1] <= '6') return v;
  }
  return "h2";
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference stays valid; the
// language makes that first initialisation happen once even with concurrent callers.
const Json& SessionTemplateService::SYSTEM_FIELDS_MAPPING() {
  static const Json mapping = build_system_fields();
  return mapping;
}

// An unknown technical name comes back unchanged, so a tab added to the mapping without a case
// here shows its technical name.
std::string SessionTemplateService::system_tab_name(std::string_view technical_name) {
  if (technical_name == "principal") return "Séance";
  if (technical_name == "suivi") return "Suivi & Objectifs";
  return std::string(technical_name);
}

// When a default exists this only reads and commits nothing. Otherwise it goes through the
// creation path, which ends the caller's unit of work by commit or rollback.
SessionTemplate SessionTemplateService::get_or_create_default_template(sql::Session& s, std::int64_t user_id,
                                                                       std::int64_t cabinet_id,
                                                                       const std::string& type_seance) {
  const auto type = models::SessionType::get_by_technical_name(s, cabinet_id, type_seance);
  if (!type) throw SessionTemplateMissing("Type de séance '" + type_seance + "' non trouvé pour ce cabinet");
  if (auto t = SessionTemplate::get_default_for_type(s, cabinet_id, type->id)) return *t;
  return create_default_or_read_again(s, user_id, cabinet_id, type_seance);
}

SessionTemplate SessionTemplateService::create_default_or_read_again(sql::Session& s, std::int64_t user_id,
                                                                     std::int64_t cabinet_id,
                                                                     const std::string& type_seance) {
  try {
    return create_template_from_system_fields(s, user_id, cabinet_id, type_seance);
  } catch (const sql::DatabaseError& e) {
    // Only a uniqueness conflict can mean that another request created the template first; other
    // database errors go straight to the caller.
    if (e.kind != sql::ErrorKind::unique_violation) throw;
    // Rolled back already: what the other request committed is visible now.
    if (const auto type = models::SessionType::get_by_technical_name(s, cabinet_id, type_seance))
      if (auto t = SessionTemplate::get_default_for_type(s, cabinet_id, type->id)) return *t;
    // Reached when the second read finds no type or no default template, so the conflict had
    // another cause: the original database error is passed on.
    throw;
  }
}

SessionTemplate SessionTemplateService::create_template_from_system_fields(sql::Session& s, std::int64_t user_id,
                                                                           std::int64_t cabinet_id,
                                                                           const std::string& type_seance) {
  // Looked up before the try block, so an unknown type is reported without rolling back the
  // caller's unit of work.
  const auto type = models::SessionType::get_by_technical_name(s, cabinet_id, type_seance);
  if (!type) throw SessionTemplateMissing("Type de séance '" + type_seance + "' non trouvé");
  const auto now = sql::utc_now();
  try {
    SessionTemplate t;
    t.cabinet_id = cabinet_id;
    t.user_id = user_id;
    t.session_type_id = type->id;
    t.name = "Template " + type->name;
    t.is_default = true;
    t.created_at = t.updated_at = now;
    // The template row must exist before its tabs are planned, because plan_tabs copies t.id into
    // each of them.
    t = SessionTemplate::create(s, std::move(t));
    Json tabs = Json::array();
    // Rebuilds the mapping as the list a client would submit, so built-in tabs pass through the
    // same checks and defaults. With at(), a missing key throws; operator[] on a constant JSON
    // object would be undefined behaviour.
    for (const auto& [technical_name, fields] : SYSTEM_FIELDS_MAPPING().at("reeducation").items())
      tabs.push_back({{"name", system_tab_name(technical_name)},
                      {"technical_name", technical_name},
                      {"is_system", true},
                      {"enabled", true},
                      {"fields", fields}});
    auto plan = plan_tabs(tabs, t.id, now);
    form_templates::write_tabs(s, t.id, plan);
    // Template, tabs and fields become visible together, so no other request sees a default
    // template still lacking its tabs.
    s.commit();
    return t;
  } catch (...) {
    // Must come before the rethrow: create_default_or_read_again queries the same session right
    // after catching the error.
    rollback_quietly(s);
    throw;
  }
}

SessionTemplate SessionTemplateService::update_template_structure(sql::Session& s, std::int64_t template_id,
                                                                  const Json& tabs_data, std::int64_t /*user_id*/,
                                                                  std::optional<std::int64_t> cabinet_id) {
  auto t = SessionTemplate::find(s, template_id);
  if (!t) throw SessionTemplateMissing("Template " + std::to_string(template_id) + " non trouvé");
  if (cabinet_id && t->cabinet_id != *cabinet_id) throw SessionTemplateRefused();
  const auto now = sql::utc_now();
  // Planned before the DELETE and outside the try block, so a refused list has changed nothing in
  // the database.
  auto plan = plan_tabs(tabs_data, t->id, now);
  try {
    // The database's rules take the fields and their values with the tabs.
    s.execute("DELETE FROM session_template_tabs WHERE template_id = :id", {{"id", t->id}});
    // Has to follow the DELETE, which selects by template id alone and would remove the new tabs
    // as well.
    form_templates::write_tabs(s, t->id, plan);
    t->updated_at = now;
    t->save(s);
    s.commit();
  } catch (...) {
    rollback_quietly(s);
    throw;
  }
  return *t;
}

// Tries the field types one after another, each branch returning its own markup. The pieces
// prepared first are already fit for insertion: name and shown are escaped, and label is complete
// HTML tied to the input by its id.
std::string SessionTemplateService::render_field_html(const SessionTemplateField& field, const Json& value,
                                                      std::string_view name_prefix) {
  // Prefix and technical name are escaped as one text, used for the id, the name and the label's
  // target: "field" and "score_1" give "field_score_1".
  const std::string name = tmpl::html_escape(std::string(name_prefix) + "_" + field.technical_name);
  const std::string& kind = field.field_type;
  const std::string label = "<label for=\"" + name + "\" class=\"ds-text-primary\">" + field_label(field) + "</label>";
  const std::string shown = tmpl::html_escape(value_shown(value));

  // A section is a heading without an input, so the value is ignored.
  if (kind == "section") {
    const std::string level = heading_level(field);
    return "<" + level + " class=\"ds-text-primary\">" + field_label(field) + "</" + level + ">";
  }
  if (kind == "text") {
    return "<div class=\"ds-field\">" + label + "<input type=\"text\" id=\"" + name + "\" name=\"" + name +
           "\" value=\"" + shown + "\" placeholder=\"" + tmpl::html_escape(property_shown(field, "placeholder", "")) +
           "\" class=\"ds-input\"></div>";
  }
  if (kind == "textarea") {
    return "<div class=\"ds-field\">" + label + "<textarea id=\"" + name + "\" name=\"" + name + "\" rows=\"" +
           tmpl::html_escape(property_shown(field, "rows", "3")) + "\" placeholder=\"" +
           tmpl::html_escape(property_shown(field, "placeholder", "")) + "\" class=\"ds-input\">" + shown + "</textarea></div>";
  }
  // Absent bounds give empty min and max attributes, which browsers treat as no limit.
  if (kind == "number") {
    return "<div class=\"ds-field\">" + label + "<input type=\"number\" id=\"" + name + "\" name=\"" + name +
           "\" value=\"" + shown + "\" min=\"" + tmpl::html_escape(property_shown(field, "min", "")) + "\" max=\"" +
           tmpl::html_escape(property_shown(field, "max", "")) + "\" class=\"ds-input\"></div>";
  }
  // Used by the select and radio branches. Anything but a list leaves them without choices instead
  // of failing.
  const Json options = field.get_property("options");
  if (kind == "select") {
    std::string html = "<div class=\"ds-field\">" + label + "<select id=\"" + name + "\" name=\"" + name +
                       "\" class=\"ds-input\"><option value=\"\">Sélectionner...</option>";
    if (options.is_array())
      for (const auto& option : options) {
        const std::string text = models::value_text_form(option);
        // Both sides are compared as unescaped text. The null test matters because a null value is
        // shown as an empty text, which would otherwise select an option whose text is empty.
        const bool selected = !value.is_null() && text == value_shown(value);
        html += "<option value=\"" + tmpl::html_escape(text) + "\"" + (selected ? " selected" : "") + ">" + tmpl::html_escape(text) + "</option>";
      }
    // A stored value that is no longer among the options selects nothing, so the browser shows the
    // first, empty choice.
    return html + "</select></div>";
  }
  if (kind == "radio") {
    // Only the boolean true gives the row layout; the number 1 or the text "true" leaves the
    // choices in a column.
    const bool inline_layout = field.get_property("inline") == Json(true);
    // The caption is a span because the group has several inputs and no single id that a label
    // could point to.
    std::string html = "<div class=\"ds-field\"><span class=\"ds-text-primary\">" + field_label(field) +
                       "</span><div class=\"" + (inline_layout ? "flex flex-row flex-wrap gap-4" : "flex flex-col gap-2") +
                       "\">";
    if (options.is_array())
      for (const auto& option : options) {
        const std::string text = models::value_text_form(option);
        const bool checked = !value.is_null() && text == value_shown(value);
        html += "<label class=\"ds-text-primary\"><input type=\"radio\" name=\"" + name + "\" value=\"" + tmpl::html_escape(text) +
                "\"" + (checked ? " checked" : "") + "> " + tmpl::html_escape(text) + "</label>";
      }
    return html + "</div></div>";
  }
  // The span must stay the element directly after the input, because the handler writes to
  // nextElementSibling.
  if (kind == "slider") {
    const std::string min = property_shown(field, "min", "0");
    // Without a value the slider and the number beside it both start at the minimum: 0 for the
    // built-in scores, which run from 0 to 10.
    const std::string current = value.is_null() ? min : value_shown(value);
    // The number beside the slider follows it; no text of the field goes into the script.
    return "<div class=\"ds-field\">" + label + "<input type=\"range\" id=\"" + name + "\" name=\"" + name +
           "\" min=\"" + tmpl::html_escape(min) + "\" max=\"" + tmpl::html_escape(property_shown(field, "max", "10")) + "\" step=\"" +
           tmpl::html_escape(property_shown(field, "step", "1")) + "\" value=\"" + tmpl::html_escape(current) +
           "\" class=\"ds-input\" oninput=\"this.nextElementSibling.textContent = this.value\"><span "
           "class=\"ds-text-primary\">" +
           tmpl::html_escape(current) + "</span></div>";
  }
  // Browsers send nothing for an unticked box and "1" for a ticked one, a form that ticked
  // recognises when the value is rendered again.
  if (kind == "checkbox") {
    return "<div class=\"ds-field\"><label class=\"ds-text-primary\"><input type=\"checkbox\" id=\"" + name +
           "\" name=\"" + name + "\" value=\"1\"" + (ticked(value) ? " checked" : "") + "> " + field_label(field) +
           "</label></div>";
  }
  // Submits exactly like the checkbox; only the role and the styling differ.
  if (kind == "toggle") {
    return "<div class=\"ds-field\"><label class=\"ds-toggle ds-text-primary\"><input type=\"checkbox\" role=\"switch\" "
           "id=\"" + name + "\" name=\"" + name + "\" value=\"1\"" + (ticked(value) ? " checked" : "") +
           "><span class=\"ds-toggle-slider\"></span> " + field_label(field) + "</label></div>";
  }
  // Reachable because plan_tabs accepts any text as a field type. A visible message lets the rest
  // of the form still be rendered.
  return "<p class=\"ds-text-secondary\">Type de champ non supporté: " + tmpl::html_escape(kind) + "</p>";
}

// Has no rollback of its own: an exception from the write or the commit goes to the caller with
// the unit of work left to it.
void SessionTemplateService::save_field_values(sql::Session& s, std::int64_t seance_id,
                                               const std::map<std::int64_t, Json>& values) {
  form_templates::upsert_values<models::kSessionTemplates>(s, seance_id, {values.begin(), values.end()}, false);
  s.commit();
}

std::map<std::int64_t, Json> SessionTemplateService::get_field_values(sql::Session& s, std::int64_t seance_id) {
  return form_templates::field_values<models::kSessionTemplates>(s, seance_id);
}

}  // namespace qn::services
