// The template an assessment page shows: the author's stored default template of the type, or, while the
// author has none yet (a type added since the author's last save, an installation from before templates
// were made on first use), the built-in layout that template will be made from by the first save.
// Reading it writes nothing: the template itself is written by the saves (the service's creation, the
// edit, the autosave, the template editor).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/bilans/bilan_queries.hpp"
#include "app/models/bilan_template.hpp"

namespace qn::sql {
class Session;
}

namespace qn::bilans {

class TemplateLayout {
 public:
  // The user's default template of the type in the practice, else the built-in layout of the type.
  static TemplateLayout of_user(sql::Session& s, std::int64_t user_id, std::int64_t cabinet_id, const std::string& type);
  // The author's layout of the assessment's type.
  static TemplateLayout of_bilan(sql::Session& s, const models::Bilan& bilan);

  // The stored template; none while the built-in layout stands in for it.
  const std::optional<models::BilanTemplate>& stored() const { return stored_; }
  // Every tab, enabled or not, by order; a built-in tab or field has a negative identifier, which names
  // no stored row (no value belongs to it).
  std::vector<models::BilanTemplateTab> tabs(sql::Session& s) const;
  // Every field of a tab, enabled or not, by order.
  std::vector<models::BilanTemplateField> fields(sql::Session& s, const models::BilanTemplateTab& tab) const;
  // Every field of every tab.
  std::vector<models::BilanTemplateField> all_fields(sql::Session& s) const;
  // The enabled fields of a tab as a tree.
  std::vector<models::NestedField> nested_fields(sql::Session& s, const models::BilanTemplateTab& tab) const;
  // The enabled tabs with their enabled fields.
  queries::TemplateTree enabled_tree(sql::Session& s) const;
  // The template as the editor reads it (BilanTemplate::to_dict); the built-in one without identifier.
  nlohmann::ordered_json to_dict(sql::Session& s) const;

 private:
  // Tabs by order, and each tab's fields by order at the same place.
  struct Tabs {
    std::vector<models::BilanTemplateTab> tabs;
    std::vector<std::vector<models::BilanTemplateField>> fields;
  };
  TemplateLayout() = default;
  // The built-in layout, or the stored template's tabs and fields, read once (two statements) at first use.
  const Tabs& read(sql::Session& s) const;

  std::optional<models::BilanTemplate> stored_;
  models::BilanTemplate unsaved_;  // without a stored template: the one the built-in layout would make
  std::string type_;
  mutable std::optional<Tabs> tabs_;
};

}  // namespace qn::bilans
