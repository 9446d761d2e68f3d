// What the assessment page shows: the author's template, tab by tab, each enabled field with its value
// as the user reads it (codes through the vocabulary labels, yes/no in words, files as previews).
#include <nlohmann/json.hpp>

#include "app/bilans/pages.hpp"
#include "app/constants/bilan_vocabulary.hpp"
#include "app/models/bilan.hpp"
#include "app/models/bilan_template.hpp"
#include "app/models/patient.hpp"
#include "app/models/user.hpp"
#include "app/services/editor_service.hpp"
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
  const Json& columns;       // the assessment's columns
  const Json& field_values;  // field id (as text) to value
  bool* any_value;

  Json entry(const models::NestedField& node) const {
    const BilanTemplateField& f = node.field;
    Json out{{"id", f.id},
             {"technical_name", f.technical_name},
             {"kind", f.field_type},
             {"label", f.label},
             {"label_html", utils::ui_label(f.label, f.get_property("icon").is_string()
                                                        ? f.get_property("icon").get<std::string>()
                                                        : std::string())},
             {"width", f.width}};
    Json value = nullptr;
    if (f.field_type != "section") {
      const std::string key = std::to_string(f.id);
      // A built-in field's value is its column; a value row stands for the rest (and for the built-in
      // fields that name no column).
      if (f.is_system && columns.contains(f.technical_name))
        value = columns[f.technical_name];
      else if (field_values.contains(key))
        value = field_values[key];
    }
    const bool file = f.field_type == "image" && value.is_string() && !value.get_ref<const std::string&>().empty();
    out["value"] = value;
    out["display"] = file ? std::string() : display_text(value, f.technical_name, f.field_type);
    out["has_value"] = file || !out["display"].get_ref<const std::string&>().empty();
    out["multiline"] = f.field_type == "textarea";
    out["file_url"] = file ? Json(kServeFile + http::url_encode(value.get<std::string>())) : Json(nullptr);
    out["file_is_image"] = file && is_image_path(value.get_ref<const std::string&>());
    if (out["has_value"].get<bool>()) *any_value = true;
    Json children = Json::array();
    for (const auto& child : node.children) children.push_back(entry(child));
    out["children"] = std::move(children);
    return out;
  }
};

// Every field of the template in two queries, grouped by tab.
struct TemplateTree {
  std::vector<models::BilanTemplateTab> tabs;
  std::map<std::int64_t, std::vector<BilanTemplateField>> fields;
};

TemplateTree load_tree(sql::Session& s, const models::BilanTemplate& t) {
  static const std::string kFields =
      "SELECT " + BilanTemplateField::fields().select_list("f") +
      " FROM bilan_template_fields f JOIN bilan_template_tabs t ON t.id = f.tab_id"
      " WHERE t.template_id = :id AND t.enabled = :on AND f.enabled = :on ORDER BY f.tab_id, f.\"order\", f.id";
  TemplateTree tree;
  tree.tabs = t.tabs(s);
  for (const auto& row : s.query(kFields, {{"id", t.id}, {"on", true}})) {
    auto f = BilanTemplateField::fields().from_row(row);
    tree.fields[f.tab_id].push_back(std::move(f));
  }
  return tree;
}

}  // namespace

Json view_page_context(sql::Session& s, const ViewPageInput& in) {
  const auto& b = *in.bilan;
  Json columns = b.to_dict();
  Json values = Json::object();
  {
    static const std::string kValues = "SELECT " + models::BilanFieldValue::fields().select_list() +
                                       " FROM bilan_field_values WHERE bilan_id = :id";
    for (const auto& row : s.query(kValues, {{"id", b.id}})) {
      const auto v = models::BilanFieldValue::fields().from_row(row);
      values[std::to_string(v.field_id)] = v.get_value();
    }
  }

  Json tabs = Json::array();
  if (in.tmpl) {
    auto tree = load_tree(s, *in.tmpl);
    for (const auto& tab : tree.tabs) {
      if (!tab.enabled) continue;
      bool any = false;
      const ViewBuilder builder{columns, values, &any};
      Json fields = Json::array();
      auto it = tree.fields.find(tab.id);
      if (it != tree.fields.end())
        for (const auto& node : models::BilanTemplateTab::nest(std::move(it->second))) fields.push_back(builder.entry(node));
      tabs.push_back(Json{{"id", tab.id},
                          {"name", tab.name},
                          {"technical_name", tab.technical_name},
                          {"has_values", any},
                          {"fields", std::move(fields)}});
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
  bilan["type_label"] = b.type_label(s);
  bilan["date_bilan_fr"] = utils::french_date(b.date_bilan);
  bilan["patient"] = Json{{"id", patient.id}, {"nom", patient.nom}, {"prenom", patient.prenom},
                          {"full_name", patient.prenom + " " + patient.nom},
                          {"date_naissance", utils::iso_date(patient.date_naissance)}};
  bilan["orthophoniste"] = in.author ? Json{{"nom", in.author->last_name}, {"prenom", in.author->first_name}}
                                     : Json(nullptr);
  bilan["rapport_ia_html"] = b.rapport_ia_genere && !b.rapport_ia_genere->empty()
                                 ? Json(utils::markdown_to_html(*b.rapport_ia_genere))
                                 : Json(nullptr);

  Json davis_norme = nullptr, davis_conclusion = nullptr;
  if (b.resultat_davis && *b.resultat_davis != 0 && age) {
    davis_norme = models::Bilan::calculer_davis_norme(*age);
    davis_conclusion = b.analyser_davis(age);
  }
  const auto editor = services::editor::get_editor_settings(s);
  const bool onlyoffice = editor.is_onlyoffice_enabled();
  return Json{{"bilan", std::move(bilan)},
              {"template", in.tmpl ? Json{{"id", in.tmpl->id}, {"name", in.tmpl->name}, {"tabs", std::move(tabs)}}
                                   : Json(nullptr)},
              {"result_files", std::move(files)},
              {"age_patient", age ? Json(*age) : Json(nullptr)},
              {"davis_norme", std::move(davis_norme)},
              {"davis_conclusion", std::move(davis_conclusion)},
              {"onlyoffice_enabled", onlyoffice},
              {"onlyoffice_url", onlyoffice ? Json(services::editor::onlyoffice_public_url(editor)) : Json(nullptr)},
              {"can_edit", in.can_edit},
              {"can_delete", in.can_delete}};
}

}  // namespace qn::bilans
