#include "app/bilans/template_layout.hpp"

#include <nlohmann/json.hpp>

#include "app/models/bilan.hpp"
#include "app/models/form_template.hpp"
#include "app/services/form_templates/bilan_template_service.hpp"
#include "app/services/form_templates/template_service.hpp"
#include "framework/sql/database.hpp"

namespace qn::bilans {

TemplateLayout TemplateLayout::of_user(sql::Session& s, std::int64_t user_id, std::int64_t cabinet_id,
                                       const std::string& type) {
  TemplateLayout out;
  out.type_ = type;
  out.stored_ = services::BilanTemplateService::find_default_template(s, user_id, cabinet_id, type);
  if (out.stored_) {
    out.shown_ = *out.stored_;
    return out;
  }
  out.shown_.cabinet_id = cabinet_id;
  out.shown_.user_id = user_id;
  out.shown_.type_bilan_legacy = type;
  // Negative identifiers: distinct, so the tree and the fields by tab hold together, and never a row's.
  std::int64_t tab_id = 0, field_id = 0;
  for (auto& planned : services::BilanTemplateService::builtin_layout(type)) {
    planned.tab.id = --tab_id;
    for (auto& f : planned.fields) {
      f.id = --field_id;
      f.tab_id = tab_id;
    }
    out.builtin_tabs_.push_back(std::move(planned.tab));
    out.builtin_fields_.push_back(std::move(planned.fields));
  }
  return out;
}

TemplateLayout TemplateLayout::of_bilan(sql::Session& s, const models::Bilan& bilan) {
  return of_user(s, bilan.orthophoniste_id, bilan.cabinet_id, bilan.type_bilan(s));
}

std::vector<models::BilanTemplateTab> TemplateLayout::tabs(sql::Session& s) const {
  return stored_ ? stored_->tabs(s) : builtin_tabs_;
}

std::vector<models::BilanTemplateField> TemplateLayout::fields(sql::Session& s,
                                                               const models::BilanTemplateTab& tab) const {
  if (stored_) return tab.template_fields(s);
  for (std::size_t i = 0; i < builtin_tabs_.size(); ++i)
    if (builtin_tabs_[i].id == tab.id) return builtin_fields_[i];
  return {};
}

std::vector<models::BilanTemplateField> TemplateLayout::all_fields(sql::Session& s) const {
  std::vector<models::BilanTemplateField> out;
  for (const auto& tab : tabs(s))
    for (auto& f : fields(s, tab)) out.push_back(std::move(f));
  return out;
}

std::vector<models::NestedField> TemplateLayout::nested_fields(sql::Session& s,
                                                               const models::BilanTemplateTab& tab) const {
  return models::BilanTemplateTab::nest(fields(s, tab));
}

queries::TemplateTree TemplateLayout::enabled_tree(sql::Session& s) const {
  if (stored_) return queries::enabled_tree(s, *stored_);
  queries::TemplateTree tree;
  for (std::size_t i = 0; i < builtin_tabs_.size(); ++i) {
    if (!builtin_tabs_[i].enabled) continue;
    tree.tabs.push_back(builtin_tabs_[i]);
    auto& shown = tree.fields[builtin_tabs_[i].id];
    for (const auto& f : builtin_fields_[i])
      if (f.enabled) shown.push_back(f);
  }
  return tree;
}

nlohmann::ordered_json TemplateLayout::to_dict(sql::Session& s) const {
  if (stored_) return stored_->to_dict(s);
  nlohmann::ordered_json tabs = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < builtin_tabs_.size(); ++i) tabs.push_back(builtin_tabs_[i].to_dict(builtin_fields_[i]));
  return {{"id", nullptr},
          {"cabinet_id", shown_.cabinet_id},
          {"user_id", shown_.user_id},
          {"type_bilan", type_},
          {"name", shown_.name},
          {"version", shown_.version},
          {"is_default", shown_.is_default},
          {"created_at", nullptr},
          {"updated_at", nullptr},
          {"tabs", std::move(tabs)}};
}

}  // namespace qn::bilans
