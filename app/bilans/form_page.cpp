// The context of the assessment form page: the form's own inputs for the built-in fields that name a form
// field, the template's order, width and enabled flags, and inputs named "custom_<technical name>" for
// the template's other fields.
#include <nlohmann/json.hpp>

#include "app/services/ai/ai_service.hpp"
#include "app/bilans/pages.hpp"
#include "app/bilans/template_layout.hpp"
#include "app/models/assessment_type.hpp"
#include "app/models/bilan.hpp"
#include "app/models/bilan_template.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/models/patient.hpp"
#include "app/services/office/editor_service.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/display_filters.hpp"
#include "framework/http/headers.hpp"
#include "framework/sql/database.hpp"
#include "framework/template/value.hpp"

namespace qn::bilans {

namespace {

using Json = nlohmann::ordered_json;
using models::BilanTemplateField;

// Template labels, options and stored values are user text; the builders below pass them through
// here before joining them into markup, and a new input kind must do the same.
std::string form_esc(std::string_view s) { return tmpl::html_escape(s); }

// Null, false, zero, the empty string and the empty list or object count as no value. The string
// "0" is not empty and so counts as one, unlike the number 0.
bool form_truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_number()) return v.get<double>() != 0.0;
  return !v.empty();
}

// Text for an input's value: whatever form_truthy rejects gives an empty string, so null never
// shows as a word in the page.
std::string form_text(const Json& v) { return form_truthy(v) ? models::value_text_form(v) : std::string(); }

// The fallback replaces only a null property. One set to an empty string stays empty, and numbers
// are turned into text, so a "rows" of 5 gives "5".
std::string form_property(const BilanTemplateField& f, const char* name, const char* fallback = "") {
  const Json v = f.get_property(name);
  return v.is_null() ? std::string(fallback) : models::value_text_form(v);
}

std::string form_label_markup(const BilanTemplateField& f) {
  const Json icon = f.get_property("icon");
  return utils::ui_label(f.label, icon.is_string() ? icon.get<std::string>() : std::string());
}

// The texts of a field's options ("options" of the template; lists may hold numbers).
std::vector<std::string> option_texts(const BilanTemplateField& f) {
  std::vector<std::string> out;
  // Anything but a list gives no options, and the input is then drawn with no choices from the
  // template.
  const Json options = f.get_property("options");
  if (options.is_array())
    for (const auto& o : options) out.push_back(models::value_text_form(o));
  return out;
}

// Tells whether an option is chosen, for single and multiple inputs alike. Both sides are compared
// as text, so a stored number 3 matches the option 3 whether the template holds it as a number or
// as a string.
bool holds(const Json& value, const std::string& option) {
  if (value.is_array()) {
    for (const auto& v : value)
      if (models::value_text_form(v) == option) return true;
    return false;
  }
  return form_text(value) == option;
}

// The input of a template field that no form field stands for, posted as "custom_<technical name>".
std::string custom_input_html(const BilanTemplateField& f, const Json& value, const std::string& serve_base) {
  // The "custom_" prefix keeps these inputs apart from the form's own names. custom_label_html
  // builds its `for` from the same prefix and technical name, so the two must change together.
  const std::string name = form_esc("custom_" + f.technical_name);
  const std::string id = form_esc("custom_" + f.technical_name);
  // Only the JSON boolean true makes a field required; the string "true" or the number 1 does not.
  // custom_label_html applies the same test for its asterisk.
  const bool required = f.get_property("required") == Json(true);
  const std::string req = required ? " required" : "";
  const std::string& kind = f.field_type;
  if (kind == "text")
    return "<input type=\"text\" id=\"" + id + "\" name=\"" + name + "\" value=\"" + form_esc(form_text(value)) +
           "\" placeholder=\"" + form_esc(form_property(f, "placeholder")) + "\" class=\"form-control\"" + req + ">";
  if (kind == "textarea")
    return "<textarea id=\"" + id + "\" name=\"" + name + "\" rows=\"" + form_esc(form_property(f, "rows", "3")) +
           "\" placeholder=\"" + form_esc(form_property(f, "placeholder")) + "\" class=\"form-control\"" + req + ">" +
           form_esc(form_text(value)) + "</textarea>";
  if (kind == "number")
    return "<input type=\"number\" step=\"any\" id=\"" + id + "\" name=\"" + name + "\" value=\"" +
           form_esc(form_text(value)) + "\" placeholder=\"" + form_esc(form_property(f, "placeholder")) + "\" min=\"" +
           form_esc(form_property(f, "min")) + "\" max=\"" + form_esc(form_property(f, "max")) +
           "\" class=\"form-control\"" + req + ">";
  if (kind == "select") {
    // The empty first option is what shows when the stored value matches no option, and with
    // `required` it makes the browser ask for a choice.
    std::string html = "<select id=\"" + id + "\" name=\"" + name + "\" class=\"form-control\"" + req +
                       "><option value=\"\">Sélectionner...</option>";
    for (const auto& o : option_texts(f))
      html += "<option value=\"" + form_esc(o) + "\"" + (holds(value, o) ? " selected" : "") + ">" + form_esc(o) +
              "</option>";
    return html + "</select>";
  }
  if (kind == "multiselect") {
    std::string html = "<select multiple id=\"" + id + "\" name=\"" + name + "\" class=\"form-control\">";
    for (const auto& o : option_texts(f))
      html += "<option value=\"" + form_esc(o) + "\"" + (holds(value, o) ? " selected" : "") + ">" + form_esc(o) +
              "</option>";
    return html + "</select>";
  }
  // Both kinds share this markup and differ only in the input type. All the boxes carry the same
  // name, so a checkbox group posts one value for each ticked box and a radio group one at most.
  if (kind == "checkboxgroup" || kind == "radio") {
    const std::string type = kind == "radio" ? "radio" : "checkbox";
    std::string html = "<div class=\"checkbox-group\" id=\"" + id + "\">";
    for (const auto& o : option_texts(f))
      html += "<label class=\"checkbox-label\"><input type=\"" + type + "\" name=\"" + name + "\" value=\"" +
              form_esc(o) + "\" class=\"form-checkbox\"" + (holds(value, o) ? " checked" : "") + "> " + form_esc(o) +
              "</label>";
    return html + "</div>";
  }
  if (kind == "checkbox" || kind == "toggle") {
    // A boolean is taken as it is; otherwise the text decides, and just four spellings tick the
    // box. A number 1 becomes "1" and ticks it, while "yes" does not.
    const bool on = value.is_boolean() ? value.get<bool>() : (form_text(value) == "True" || form_text(value) == "1" ||
                                                              form_text(value) == "true" || form_text(value) == "on");
    return "<label class=\"checkbox-label\"><input type=\"checkbox\" id=\"" + id + "\" name=\"" + name +
           "\" value=\"1\" class=\"form-checkbox\"" + (on ? " checked" : "") + "> " + form_label_markup(f) + "</label>";
  }
  // An image has no input element and posts nothing by itself: the div carries the field name and
  // the stored path as data attributes. The path is encoded for the query string first and the
  // whole address then escaped for the attribute.
  if (kind == "image") {
    const std::string path = form_text(value);
    std::string html = "<div class=\"bilan-image-field\" id=\"" + id + "\" data-field-name=\"" + name +
                       "\" data-path=\"" + form_esc(path) + "\">";
    if (!path.empty())
      html += "<img src=\"" + form_esc(serve_base + http::url_encode(path)) + "\" alt=\"" + form_esc(f.label) +
              "\" class=\"bilan-image-preview\">";
    return html + "</div>";
  }
  // Sections and unknown kinds have no input; such a field shows only its label or heading.
  return "";
}

// The label element of a custom field (checkboxes carry theirs beside the box; sections are headings).
std::string custom_label_html(const BilanTemplateField& f) {
  if (f.field_type == "section") {
    // The style is written into the tag name as it stands, so only "h1" to "h6" are let through:
    // "h3" is kept, while "h7", "H3" or "h10" become "h2".
    std::string level = form_property(f, "style", "h2");
    if (level.size() != 2 || level[0] != 'h' || level[1] < '1' || level[1] > '6') level = "h2";
    return "<" + level + " class=\"template-section\">" + form_label_markup(f) + "</" + level + ">";
  }
  // These kinds already print their label beside the box in custom_input_html; a second one here
  // would show it twice.
  if (f.field_type == "checkbox" || f.field_type == "toggle") return "";
  const bool required = f.get_property("required") == Json(true);
  return "<label for=\"" + form_esc("custom_" + f.technical_name) + "\" class=\"form-label\">" + form_label_markup(f) +
         (required ? " <span class=\"text-red-500\">*</span>" : "") + "</label>";
}

// Turns one template node into the JSON the page draws from. `form` and `custom_data` are held by
// reference, so both must outlive the builder; form_page_context keeps them for the whole call.
struct FieldBuilder {
  const Json& form;
  const Json& custom_data;
  std::string serve_base;

  Json entry(const models::NestedField& node) const {
    const BilanTemplateField& f = node.field;
    const bool is_section = f.field_type == "section";
    // A built-in field uses the form's own input only when the form really has one of that name. A
    // built-in field the form does not know is drawn as a custom input and takes its value from
    // `custom_data`. Sections never stand for an input, even when a form field shares their name.
    const bool form_field = !is_section && f.is_system && form.contains(f.technical_name);
    Json out{{"id", f.id},
             {"technical_name", f.technical_name},
             {"kind", f.field_type},
             {"label", f.label},
             {"width", f.width},
             {"properties", f.properties.is_null() ? Json::object() : f.properties},
             {"is_system", f.is_system},
             {"form_field", form_field}};
    if (form_field) {
      const Json& ff = form[f.technical_name];
      out["name"] = f.technical_name;
      // The members are tested with contains before being read, because indexing a const JSON
      // object with a missing key is undefined behaviour. The lookup in `custom_data` below is
      // guarded for the same reason.
      out["value"] = ff.contains("value") ? ff["value"] : Json(nullptr);
      out["input_html"] = ff.value("input_html", std::string());
      out["label_html"] = ff.value("label_html", std::string());
      out["errors"] = ff.contains("errors") ? ff["errors"] : Json::array();
      out["preview_url"] = nullptr;
    } else {
      const Json value = custom_data.contains(f.technical_name) ? custom_data[f.technical_name] : Json(nullptr);
      // A section has no name and no input, so nothing is posted for it; its heading goes into
      // "label_html".
      out["name"] = is_section ? std::string() : "custom_" + f.technical_name;
      out["value"] = value;
      out["input_html"] = is_section ? std::string() : custom_input_html(f, value, serve_base);
      out["label_html"] = custom_label_html(f);
      out["errors"] = Json::array();
      // Only an image with a stored path gets an address. It is not escaped here, unlike the one
      // inside the input's markup, since it travels as a JSON value.
      out["preview_url"] = f.field_type == "image" && form_truthy(value)
                               ? Json(serve_base + http::url_encode(form_text(value)))
                               : Json(nullptr);
    }
    Json children = Json::array();
    // Nested fields are built by the same rules, to whatever depth the template has; a leaf gets
    // an empty list.
    for (const auto& child : node.children) children.push_back(entry(child));
    out["children"] = std::move(children);
    return out;
  }
};

// Gathers the technical names of the fields that post a value. Sections and images are left out,
// but their children are still visited, so a text field inside a section is kept. Built-in and
// custom fields are both included, and a repeated name is held once.
void collect_carried(const std::vector<models::NestedField>& nodes, std::set<std::string>& out) {
  for (const auto& node : nodes) {
    const auto& kind = node.field.field_type;
    if (kind != "section" && kind != "image") out.insert(node.field.technical_name);
    collect_carried(node.children, out);
  }
}

// The enabled providers as a page may show them: their keys and addresses stay on the server.
Json shown_providers(const Json& enabled) {
  // The entries are built anew from two chosen members instead of copied with some removed, so a
  // member added to the provider settings stays hidden until it is named here. A provider without
  // a name is shown under its key, and one without a model gets an empty string.
  Json out = Json::object();
  for (const auto& [key, p] : enabled.items())
    out[key] = Json{{"name", p.value("name", key)}, {"model", p.value("model", std::string())}};
  return out;
}

}  // namespace

// Walks the same enabled tabs and nested fields as form_page_context, so the names answered are
// those of fields the page shows. The two must keep the same rule: a field on a disabled tab is
// not on the page and must not count as carried by it.
std::set<std::string> carried_fields(sql::Session& s, const TemplateLayout& layout) {
  std::set<std::string> out;
  for (const auto& tab : layout.tabs(s))
    if (tab.enabled) collect_carried(layout.nested_fields(s, tab), out);
  return out;
}

// `patient` and `layout` must be set, as they are read without a test. `form`, `custom_data`,
// `bilan` and `ai` may be null: the first two then count as empty objects, a null `bilan` means a
// creation and a null `ai` gives no providers.
Json form_page_context(sql::Session& s, const FormPageInput& in) {
  // Static, so that the references below can be bound to it and stay valid for the builder.
  static const Json kEmpty = Json::object();
  const Json& form = in.form ? *in.form : kEmpty;
  const Json& custom_data = in.custom_data ? *in.custom_data : kEmpty;
  const auto& patient = *in.patient;
  const auto& t = *in.layout;

  // The age is counted at the local date of the day the page is built, so it is not a stored
  // value.
  Json patient_json{{"id", patient.id},
                    {"nom", patient.nom},
                    {"prenom", patient.prenom},
                    {"full_name", patient.prenom + " " + patient.nom},
                    {"date_naissance", utils::iso_date(patient.date_naissance)},
                    {"age", patient.get_age(utils::local_today())}};

  // Image paths are appended to this prefix after URL encoding, so it must end at the query
  // parameter's "=".
  const FieldBuilder builder{form, custom_data, "/bilans/api/serve-file?path="};
  Json tabs = Json::array();
  for (const auto& tab : t.tabs(s)) {
    // A disabled tab is dropped with all its fields, whatever their own settings.
    if (!tab.enabled) continue;
    Json fields = Json::array();
    for (const auto& node : t.nested_fields(s, tab)) fields.push_back(builder.entry(node));
    tabs.push_back(
        Json{{"id", tab.id}, {"name", tab.name}, {"technical_name", tab.technical_name}, {"fields", std::move(fields)}});
  }

  Json types = Json::array();
  for (const auto& type : models::AssessmentType::get_for_cabinet(s, in.cabinet_id))
    types.push_back(Json{{"id", type.id},
                         {"name", type.name},
                         {"technical_name", type.technical_name},
                         {"color", type.color ? Json(*type.color) : Json(nullptr)}});

  const auto cabinet = models::Cabinet::find(s, in.cabinet_id);
  const auto editor = services::editor::get_editor_settings(s);
  const bool onlyoffice = editor.is_onlyoffice_enabled();

  // The defaults are those of a creation: the form posts to the patient's new assessment and
  // cancelling goes back to the patient. An existing assessment replaces all three values, so that
  // saving and cancelling both concern that record.
  Json bilan = nullptr;
  std::string form_action = "/bilans/patient/" + std::to_string(patient.id) + "/nouveau";
  std::string cancel_url = "/patients/patient/" + std::to_string(patient.id);
  if (in.bilan) {
    bilan = in.bilan->to_dict();
    // Added after to_dict, since the label is looked up through the session.
    bilan["type_label"] = in.bilan->type_label(s);
    form_action = "/bilans/bilan/" + std::to_string(in.bilan->id) + "/modifier";
    cancel_url = "/bilans/bilan/" + std::to_string(in.bilan->id);
  }

  // The moved values are not used after this point. `form` and `custom_data` are copied, as they
  // belong to the caller or to the shared empty object.
  return Json{{"form", form},
              {"patient", std::move(patient_json)},
              {"action", in.bilan ? "Modifier" : "Créer"},
              {"bilan", std::move(bilan)},
              {"template", t.to_dict(s)},
              {"tabs", std::move(tabs)},
              {"custom_data", custom_data},
              {"ai_providers", in.ai ? shown_providers(in.ai->get_enabled_providers(s)) : Json::object()},
              {"onlyoffice_enabled", onlyoffice},
              {"onlyoffice_url", onlyoffice ? Json(services::editor::onlyoffice_public_url(editor)) : Json(nullptr)},
              {"assessment_types", std::move(types)},
              {"is_orthoptie", cabinet && cabinet->specialty_type == "orthoptiste"},
              {"form_action", form_action},
              {"cancel_url", cancel_url}};
}

}  // namespace qn::bilans
