// What the assessment page shows: the author's template, tab by tab, each enabled field with its value
// as the user reads it (codes through the vocabulary labels, yes/no in words, files as previews).
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app/bilans/bilan_queries.hpp"
#include "app/bilans/pages.hpp"
#include "app/bilans/template_layout.hpp"
#include "app/bilans/report_html.hpp"
#include "app/constants/bilan_vocabulary.hpp"
#include "app/models/bilan.hpp"
#include "app/models/bilan_template.hpp"
#include "app/models/patient.hpp"
#include "app/models/user.hpp"
#include "app/services/office/editor_service.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/display_filters.hpp"
#include "app/utils/format.hpp"
#include "framework/http/headers.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::bilans {

namespace {

using Json = nlohmann::ordered_json;
using models::BilanTemplateField;

constexpr const char* kServeFile = "/bilans/api/serve-file?path=";

bool shown_empty(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// A stored yes/no: a JSON boolean, or the text forms a field value row keeps.
std::optional<bool> yes_no(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) {
    const auto& t = v.get_ref<const std::string&>();
    if (t == "True" || t == "true" || t == "1" || t == "on") return true;
    if (t == "False" || t == "false" || t == "0") return false;
  }
  return std::nullopt;
}

bool is_image_path(std::string_view path) {
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(path.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp";
}

const utils::BilanFieldChoices& vocabulary() {
  static const utils::BilanFieldChoices lookup = [](std::string_view field) {
    return constants::bilan_field_choices(field);
  };
  return lookup;
}

// The text of a value as the page shows it; empty when there is nothing to show.
std::string display_text(const Json& value, const std::string& technical_name, const std::string& kind) {
  if (shown_empty(value)) return {};
  if (kind == "checkbox" || kind == "toggle" || value.is_boolean()) {
    const auto b = yes_no(value);
    if (b) return *b ? "Oui" : "";
  }
  // Free text is shown as written; only codes of a list are turned into their labels.
  const auto* choices = constants::bilan_field_choices(technical_name);
  if (!choices || choices->empty()) {
    if (!value.is_array()) return models::value_text_form(value);
    std::string out;
    for (const auto& item : value) {
      if (shown_empty(item)) continue;
      if (!out.empty()) out += ", ";
      out += models::value_text_form(item);
    }
    return out;
  }
  if (value.is_array()) {
    std::string out;
    for (const auto& item : value) {
      const std::string part = utils::format_bilan_field(item, technical_name, vocabulary());
      if (part.empty()) continue;
      if (!out.empty()) out += ", ";
      out += part;
    }
    return out;
  }
  return utils::format_bilan_field(value, technical_name, vocabulary());
}

struct ViewBuilder {
  const std::unordered_map<std::string_view, const Json*>& columns;  // the assessment's columns
  const std::unordered_map<std::int64_t, Json>& field_values;         // by field id
  bool* any_value;

  Json entry(const models::NestedField& node) const {
    const BilanTemplateField& f = node.field;
    Json value = nullptr;
    if (f.field_type != "section") {
      // A built-in field's value is its column; a value row stands for the rest (and for the built-in
      // fields that name no column).
      const auto column = f.is_system ? columns.find(f.technical_name) : columns.end();
      if (column != columns.end()) {
        value = *column->second;
      } else if (auto row = field_values.find(f.id); row != field_values.end()) {
        value = row->second;
      }
    }
    const bool file = f.field_type == "image" && value.is_string() && !value.get_ref<const std::string&>().empty();
    std::string display = file ? std::string() : display_text(value, f.technical_name, f.field_type);
    const bool has_value = file || !display.empty();
    if (has_value) *any_value = true;
    Json file_url = file ? Json(kServeFile + http::url_encode(value.get_ref<const std::string&>())) : Json(nullptr);
    const bool file_is_image = file && is_image_path(value.get_ref<const std::string&>());
    Json children = Json::array();
    children.get_ref<Json::array_t&>().reserve(node.children.size());
    for (const auto& child : node.children) children.push_back(entry(child));

    // Sized once: an ordered object that grows copies its members (the children among them).
    Json out = Json::object();
    auto& m = out.get_ref<Json::object_t&>();
    m.reserve(13);
    m.emplace_back("id", f.id);
    m.emplace_back("technical_name", f.technical_name);
    m.emplace_back("kind", f.field_type);
    m.emplace_back("label", f.label);
    const Json icon = f.get_property("icon");
    m.emplace_back("label_html", utils::ui_label(f.label, icon.is_string() ? icon.get<std::string>() : std::string()));
    m.emplace_back("width", f.width);
    m.emplace_back("value", std::move(value));
    m.emplace_back("display", std::move(display));
    m.emplace_back("has_value", has_value);
    m.emplace_back("multiline", f.field_type == "textarea");
    m.emplace_back("file_url", std::move(file_url));
    m.emplace_back("file_is_image", file_is_image);
    m.emplace_back("children", std::move(children));
    return out;
  }
};

}  // namespace

Json view_page_context(sql::Session& s, const ViewPageInput& in) {
  const auto& b = *in.bilan;
  Json columns = b.to_dict();
  // Looked up once per field: indexes instead of walking the record's two hundred columns each time
  // (the column index points into `columns`, which stays as it is until the tabs are built).
  std::unordered_map<std::string_view, const Json*> column_index;
  column_index.reserve(columns.size());
  for (const auto& [name, value] : columns.items()) column_index.emplace(name, &value);
  const auto values = queries::field_values(s, b.id);

  Json tabs = Json::array();
  if (in.layout) {
    auto tree = in.layout->enabled_tree(s);
    for (const auto& tab : tree.tabs) {
      if (!tab.enabled) continue;
      bool any = false;
      const ViewBuilder builder{column_index, values, &any};
      Json fields = Json::array();
      auto it = tree.fields.find(tab.id);
      if (it != tree.fields.end())
        for (const auto& node : models::BilanTemplateTab::nest(std::move(it->second))) fields.push_back(builder.entry(node));
      Json shown = Json::object();
      auto& m = shown.get_ref<Json::object_t&>();
      m.reserve(5);
      m.emplace_back("id", tab.id);
      m.emplace_back("name", tab.name);
      m.emplace_back("technical_name", tab.technical_name);
      m.emplace_back("has_values", any);
      m.emplace_back("fields", std::move(fields));
      tabs.push_back(std::move(shown));
    }
  }

  // The five result documents, whether or not the template shows them.
  static constexpr std::pair<const char*, const char*> kResults[] = {{"resultat_dem_test", "Résultat DEM Test"},
                                                                     {"resultat_pvse", "Résultat PVSE"},
                                                                     {"resultat_tvps", "Résultat TVPS"},
                                                                     {"resultat_mvpt4", "Résultat MVPT4"},
                                                                     {"resultat_dtvp", "Résultat DTVP"}};
  Json files = Json::array();
  for (const auto& [column, label] : kResults) {
    const Json& path = columns[column];
    if (!path.is_string() || path.get_ref<const std::string&>().empty()) continue;
    files.push_back(Json{{"field", column},
                         {"label", label},
                         {"path", path},
                         {"url", kServeFile + http::url_encode(path.get<std::string>())},
                         {"is_image", is_image_path(path.get_ref<const std::string&>())}});
  }

  const auto& patient = *in.patient;
  const std::optional<int> age =
      patient.date_naissance == sql::Timestamp{} ? std::nullopt : std::optional<int>(patient.get_age(utils::local_today()));
  Json bilan = std::move(columns);
  // Room for the six members below: each growth of an ordered object copies every column.
  bilan.get_ref<Json::object_t&>().reserve(bilan.size() + 6);
  bilan["type_label"] = in.type_label ? *in.type_label : b.type_label(s);
  bilan["date_bilan_fr"] = utils::french_date(b.date_bilan);
  bilan["patient"] = Json{{"id", patient.id}, {"nom", patient.nom}, {"prenom", patient.prenom},
                          {"full_name", patient.prenom + " " + patient.nom},
                          {"date_naissance", utils::iso_date(patient.date_naissance)}};
  bilan["orthophoniste"] = in.author ? Json{{"nom", in.author->last_name}, {"prenom", in.author->first_name}}
                                     : Json(nullptr);
  bilan["rapport_ia_html"] = b.rapport_ia_genere && !b.rapport_ia_genere->empty()
                                 ? Json(report_html(*b.rapport_ia_genere, b.cabinet_id))
                                 : Json(nullptr);

  Json davis_norme = nullptr, davis_conclusion = nullptr;
  if (b.resultat_davis && *b.resultat_davis != 0 && age) {
    davis_norme = models::Bilan::calculer_davis_norme(*age);
    davis_conclusion = b.analyser_davis(age);
  }
  const auto editor = services::editor::get_editor_settings(s);
  const bool onlyoffice = editor.is_onlyoffice_enabled();
  Json shown_template = nullptr;
  if (in.layout) {
    shown_template = Json::object();
    auto& t = shown_template.get_ref<Json::object_t&>();
    t.reserve(3);
    const auto& stored = in.layout->stored();
    t.emplace_back("id", stored ? Json(stored->id) : Json(nullptr));
    t.emplace_back("name", stored ? stored->name : std::string(models::kDefaultTemplateName));
    t.emplace_back("tabs", std::move(tabs));
  }
  // Sized once, as above: the record and the template would be copied at each growth.
  Json context = Json::object();
  auto& m = context.get_ref<Json::object_t&>();
  m.reserve(11);
  m.emplace_back("bilan", std::move(bilan));
  m.emplace_back("template", std::move(shown_template));
  m.emplace_back("result_files", std::move(files));
  m.emplace_back("age_patient", age ? Json(*age) : Json(nullptr));
  m.emplace_back("davis_norme", std::move(davis_norme));
  m.emplace_back("davis_conclusion", std::move(davis_conclusion));
  m.emplace_back("onlyoffice_enabled", onlyoffice);
  m.emplace_back("onlyoffice_url", onlyoffice ? Json(services::editor::onlyoffice_public_url(editor)) : Json(nullptr));
  m.emplace_back("can_edit", in.can_edit);
  m.emplace_back("can_delete", in.can_delete);
  return context;
}

}  // namespace qn::bilans
