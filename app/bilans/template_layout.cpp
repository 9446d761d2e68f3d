/*
 * Presents a user's template for one assessment type in the same way whether it is stored or only
 * built in memory from the built-in layout. `of_user` makes that choice once: a stored template
 * has its tabs loaded on first use, an unsaved one is filled at once. Most readers then go through
 * `read`, whose two lists run in parallel, `fields[i]` belonging to `tabs[i]`. Loading can happen
 * late, so the accessors take a session.
 */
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
  // Uses the lookup that finds, not the one that creates, so viewing a layout does not store a
  // template.
  out.stored_ = services::BilanTemplateService::find_default_template(s, user_id, cabinet_id, type);
  if (out.stored_) return out;
  out.unsaved_.cabinet_id = cabinet_id;
  out.unsaved_.user_id = user_id;
  out.unsaved_.type_bilan_legacy = type;
  // Negative identifiers: distinct, so the tree and the fields by tab hold together, and never a row's.
  auto& built = out.tabs_.emplace();
  // Field numbers run on across tabs: two tabs with two fields and one get tabs -1 and -2, and
  // fields -1, -2 and -3.
  std::int64_t tab_id = 0, field_id = 0;
  for (auto& planned : services::BilanTemplateService::builtin_layout(type)) {
    planned.tab.id = --tab_id;
    for (auto& f : planned.fields) {
      f.id = --field_id;
      f.tab_id = tab_id;
    }
    // Both moves come after the numbering and stay paired, which keeps the two lists in step.
    built.tabs.push_back(std::move(planned.tab));
    built.fields.push_back(std::move(planned.fields));
  }
  return out;
}

// Goes by the practitioner and practice of the assessment, not by who is viewing it.
TemplateLayout TemplateLayout::of_bilan(sql::Session& s, const models::Bilan& bilan) {
  return of_user(s, bilan.orthophoniste_id, bilan.cabinet_id, bilan.type_bilan(s));
}

// Fills `tabs_` although const, so one layout must not be read from several threads without a
// lock. `stored_` is set whenever `tabs_` is empty, because `of_user` fills the tabs of an unsaved
// layout.
const TemplateLayout::Tabs& TemplateLayout::read(sql::Session& s) const {
  if (tabs_) return *tabs_;
  Tabs loaded;
  // The kind lists every field of a tab, enabled or not.
  auto by_tab = models::BilanTemplateTab::fields_by_tab(s, stored_->id);
  loaded.tabs = stored_->tabs(s);
  loaded.fields.reserve(loaded.tabs.size());
  for (const auto& tab : loaded.tabs) {
    const auto it = by_tab.find(tab.id);
    // A tab without fields still gets an empty list, otherwise later tabs would show their
    // neighbour's fields.
    loaded.fields.push_back(it == by_tab.end() ? std::vector<models::BilanTemplateField>{} : std::move(it->second));
  }
  return tabs_.emplace(std::move(loaded));
}

std::vector<models::BilanTemplateTab> TemplateLayout::tabs(sql::Session& s) const { return read(s).tabs; }

std::vector<models::BilanTemplateField> TemplateLayout::fields(sql::Session& s,
                                                               const models::BilanTemplateTab& tab) const {
  const auto& all = read(s);
  // Matches by id, so a tab that is not in this layout gives an empty list.
  for (std::size_t i = 0; i < all.tabs.size(); ++i)
    if (all.tabs[i].id == tab.id) return all.fields[i];
  return {};
}

std::vector<models::BilanTemplateField> TemplateLayout::all_fields(sql::Session& s) const {
  std::vector<models::BilanTemplateField> out;
  for (const auto& tab_fields : read(s).fields) out.insert(out.end(), tab_fields.begin(), tab_fields.end());
  return out;
}

std::vector<models::NestedField> TemplateLayout::nested_fields(sql::Session& s,
                                                               const models::BilanTemplateTab& tab) const {
  return models::BilanTemplateTab::nest(fields(s, tab));
}

queries::TemplateTree TemplateLayout::enabled_tree(sql::Session& s) const {
  if (stored_) return queries::enabled_tree(s, *stored_);  // one statement, the enabled rows only
  const auto& built = read(s);
  queries::TemplateTree tree;
  for (std::size_t i = 0; i < built.tabs.size(); ++i) {
    // A disabled tab hides its fields too, even the enabled ones.
    if (!built.tabs[i].enabled) continue;
    tree.tabs.push_back(built.tabs[i]);
    // Creates the entry even when no field is enabled, so each shown tab has one.
    auto& shown = tree.fields[built.tabs[i].id];
    for (const auto& f : built.fields[i])
      if (f.enabled) shown.push_back(f);
  }
  return tree;
}

nlohmann::ordered_json TemplateLayout::to_dict(sql::Session& s) const {
  const auto& loaded = read(s);
  nlohmann::ordered_json tabs = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < loaded.tabs.size(); ++i) tabs.push_back(loaded.tabs[i].to_dict(loaded.fields[i]));
  if (stored_) return stored_->to_dict(s, std::move(tabs));
  // The null id marks a template that has no row yet.
  return {{"id", nullptr},
          {"cabinet_id", unsaved_.cabinet_id},
          {"user_id", unsaved_.user_id},
          {"type_bilan", type_},
          {"name", unsaved_.name},
          {"version", unsaved_.version},
          {"is_default", unsaved_.is_default},
          {"created_at", nullptr},
          {"updated_at", nullptr},
          {"tabs", std::move(tabs)}};
}

}  // namespace qn::bilans
