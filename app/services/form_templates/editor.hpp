// The template editor's fine-grained writes, for both kinds of form template: single tabs and fields
// added, changed, toggled, reordered and deleted. Each acts only on a template of the actor's practice (a
// missing or foreign target answers the kind's "non trouvé" text) and, for a practitioner's template,
// only on the actor's own (403 with the kind's text): a colleague's edit would delete the owner's fields
// and the values entered in them. Each operation commits once; a refusal or failure leaves the unit of
// work for the caller's rollback. Refusals are http::UserError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/form_template.hpp"

namespace qn::sql {
class Session;
}
namespace qn::services {
struct Actor;
}

namespace qn::services::form_templates {

// A field added at the end of its tab: technical name from the label and "full" width when not given,
// an empty object of properties when none; enabled, not built-in. The kind is stored unchecked.
struct NewField {
  std::int64_t tab_id = 0;
  std::string field_type, label;
  std::optional<std::string> technical_name, width;
  std::optional<nlohmann::ordered_json> properties;  // an object
};

// The members a field change sets; properties are replaced whole.
struct FieldChange {
  std::optional<std::string> label, width;
  std::optional<nlohmann::ordered_json> properties;
  std::optional<bool> enabled;
  std::optional<int> order;
};

template <const models::TemplateKind& K>
class Editor {
 public:
  using Tab = models::TemplateTab<K>;
  using Field = models::TemplateField<K>;

  // A tab at the end of the template (one above the highest order, 1 when there is none or it is 0), its
  // technical name from the name when not given or empty; not built-in, enabled.
  static Tab add_tab(sql::Session& s, const Actor& actor, std::int64_t template_id, const std::string& name,
                     const std::optional<std::string>& technical_name);
  static Tab update_tab(sql::Session& s, const Actor& actor, std::int64_t tab_id, const std::optional<std::string>& name,
                        std::optional<bool> enabled);
  // The tab, built-in or not, with its fields and their values.
  static void delete_tab(sql::Session& s, const Actor& actor, std::int64_t tab_id);
  static Field add_field(sql::Session& s, const Actor& actor, const NewField& values);
  // Missing or foreign: 404 with the kind's update text.
  static Field update_field(sql::Session& s, const Actor& actor, std::int64_t field_id, const FieldChange& change);
  // The field, built-in or not, with its values.
  static void delete_field(sql::Session& s, const Actor& actor, std::int64_t field_id);
  static Field toggle_field(sql::Session& s, const Actor& actor, std::int64_t field_id);
  // Each listed field of the practice takes its position in the list (from 0) as its order, whatever its
  // tab; an identifier that names no such field is skipped and still uses up its position, and a field
  // listed twice ends at its later place. Parked at minus their ids first, then every order in one
  // statement: a tab's reorder costs a few round trips whatever its length.
  static void reorder_fields(sql::Session& s, const Actor& actor, const std::vector<std::optional<std::int64_t>>& ids);
};

extern template class Editor<models::kAssessmentTemplates>;
extern template class Editor<models::kSessionTemplates>;

}  // namespace qn::services::form_templates
