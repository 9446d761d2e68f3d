// The assessment template engine: finds a practitioner's template of an assessment type, builds it from
// the built-in layouts the first time, copies it, applies the structure the template editor sends,
// renders one field for the editor's preview and keeps the field values of an assessment. Works in the
// caller's session; the operations that create or change a template commit it, with whatever the
// caller had pending. Refusals are http::UserError (NotFound, Forbidden, or 400 for a malformed structure).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/models/form_template_fwd.hpp"
#include "app/services/form_templates/template_texts.hpp"

namespace qn::sql {
class Session;
}

namespace qn::models {
struct BilanTemplate;
}  // namespace qn::models

namespace qn::services {

struct Actor;
namespace form_templates {
template <const models::TemplateKind& K>
struct PlannedTab;
}  // namespace form_templates

inline constexpr const char* kTemplateEditRefused = "Vous n'avez pas la permission de modifier ce template";
inline constexpr const char* kTemplateCloneRefused = "Vous n'avez pas la permission de cloner ce template";

class BilanTemplateService {
 public:
  using Json = nlohmann::ordered_json;

  // The user's default template of that type in the practice (found through the practice's type of
  // that technical name, else by the legacy name), created from the built-ins when there is none.
  static models::BilanTemplate get_or_create_default_template(sql::Session& s, std::int64_t user_id,
                                                              std::int64_t cabinet_id, const std::string& type);
  // The user's default template of that type in the practice, found as above, never created.
  static std::optional<models::BilanTemplate> find_default_template(sql::Session& s, std::int64_t user_id,
                                                                    std::int64_t cabinet_id, const std::string& type);
  // The tabs and fields a new default template of the type takes (the built-in layout, or one empty tab
  // "Contenu" for a type without one), written nowhere: identifiers are 0.
  static std::vector<form_templates::PlannedTab<models::kAssessmentTemplates>> builtin_layout(const std::string& type);
  // Creation for a caller that found no template: when another request created it meanwhile (the unique
  // key of templates, or of assessment types, refuses the second), that template is read again and
  // answered instead of the failure.
  static models::BilanTemplate create_default_or_read_again(sql::Session& s, std::int64_t user_id,
                                                            std::int64_t cabinet_id, const std::string& type);
  // A new default template from the built-in layout of the type (one empty tab "Contenu" for a type
  // without one); the practice's type of that technical name is created when missing. Commits.
  static models::BilanTemplate create_template_from_system_fields(sql::Session& s, std::int64_t user_id,
                                                                  std::int64_t cabinet_id, const std::string& type);
  // A copy (version 1, not default, named `new_name`) of the user's own template, its tabs and fields
  // but no values. Commits.
  static models::BilanTemplate clone_template(sql::Session& s, std::int64_t template_id, const std::string& new_name,
                                              std::int64_t user_id, std::int64_t cabinet_id);
  // Applies the editor's list of tabs (each with its fields): entries whose id names a tab (or a field of
  // that tab) keep it and its values; others are new; what the list leaves out is deleted with its
  // values. Only the template's owner may. Raises the version by one. Commits.
  static models::BilanTemplate update_template_structure(sql::Session& s, std::int64_t template_id, const Json& tabs,
                                                         std::int64_t user_id,
                                                         std::optional<std::int64_t> cabinet_id = std::nullopt);
  // The author's template of the assessment's type (created when missing), or nothing when the
  // assessment is not there (in that practice when one is given).
  static std::optional<models::BilanTemplate> get_template_for_bilan(sql::Session& s, std::int64_t bilan_id,
                                                                     std::optional<std::int64_t> cabinet_id = std::nullopt);
  // The HTML of one field for the editor's preview; every text escaped where it is placed.
  static std::string render_field_html(const models::BilanTemplateField& field, const Json& value,
                                       std::string_view name_prefix = "field");
  static std::string render_field_html(const models::BilanTemplateField& field);
  // Writes each value (field id to value) into the assessment's value row, made when missing. Commits.
  static void save_field_values(sql::Session& s, std::int64_t bilan_id, const std::map<std::int64_t, Json>& values);
  // The same in one statement, without committing: each (field id, value) inserted, or written over the
  // assessment's row of that field (INSERT ... ON CONFLICT on the unique key), so that saves crossing
  // each other neither fail nor leave two rows. With `skip_unchanged`, a row that already holds the
  // value keeps its updated_at. A field named twice keeps its last value.
  static void upsert_field_values(sql::Session& s, std::int64_t bilan_id,
                                  const std::vector<std::pair<std::int64_t, Json>>& values, bool skip_unchanged);
  // Field id to value of every value row of the assessment.
  static std::map<std::int64_t, Json> get_field_values(sql::Session& s, std::int64_t bilan_id);

  // The template editor's template-wide writes (its single tabs and fields go through
  // services::form_templates::Editor<kAssessmentTemplates>): only on the actor's own template.

  // The actor's own default template of the type, never created.
  static std::optional<models::BilanTemplate> find_own_default(sql::Session& s, const services::Actor& actor,
                                                               const std::string& type);
  // Deletes the actor's own default template of the type with its tabs, fields and values, commits, then
  // builds a fresh one from the built-ins (so a failing build leaves no template until the next request).
  static models::BilanTemplate reset_template(sql::Session& s, const services::Actor& actor, const std::string& type);
  // Per enabled tab: its escaped name as a heading, then a two-column grid of its enabled fields.
  static std::string preview_html(sql::Session& s, const models::BilanTemplate& t);
};

}  // namespace qn::services
