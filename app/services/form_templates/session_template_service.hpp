// The session template engine: the built-in fields every session type starts from, finding or building
// a practice's default template of a type, replacing a template's whole structure, rendering one field
// as HTML and keeping the field values of a rehabilitation session. Stateless; works in the caller's
// session, and the operations that write commit. Refusals are http::UserError subclasses below, so
// that the editor's endpoints can word each for their clients.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "framework/http/user_error.hpp"

#include "app/models/form_template_fwd.hpp"
#include "app/services/form_templates/template_texts.hpp"

namespace qn::sql {
class Session;
}

namespace qn::models {
struct SessionTemplate;
}  // namespace qn::models

namespace qn::services {

inline constexpr const char* kTemplateAccessRefused = "Accès refusé à ce template";

// A session type or a template that cannot be found; its text may be shown.
struct SessionTemplateMissing : http::UserError {
  explicit SessionTemplateMissing(std::string text) : http::UserError(std::move(text), 404) {}
};

// A template of another practice.
struct SessionTemplateRefused : http::Forbidden {
  SessionTemplateRefused() : http::Forbidden(kTemplateAccessRefused) {}
};

class SessionTemplateService {
 public:
  using Json = nlohmann::ordered_json;

  // {"reeducation": {"principal": [fields...], "suivi": [fields...]}}: each field with order,
  // technical_name, field_type, label, width, properties and is_system, in table order.
  static const Json& SYSTEM_FIELDS_MAPPING();
  // The display name of a built-in tab ("Séance", "Suivi & Objectifs").
  static std::string system_tab_name(std::string_view technical_name);

  // The practice's default template of the type (whoever made it), else one built from the built-in
  // fields with `user_id` as its maker. SessionTemplateMissing when the practice has no such type.
  static models::SessionTemplate get_or_create_default_template(sql::Session& s, std::int64_t user_id,
                                                                std::int64_t cabinet_id, const std::string& type_seance);
  // Creation for a caller that found no default template: when another request made it meanwhile (the
  // unique name refuses the second), the whole unit of work is rolled back and that template answered.
  static models::SessionTemplate create_default_or_read_again(sql::Session& s, std::int64_t user_id,
                                                              std::int64_t cabinet_id, const std::string& type_seance);
  // A new default template "Template <type name>" with the built-in tabs and fields. Commits; on a
  // failure the whole unit of work is rolled back.
  static models::SessionTemplate create_template_from_system_fields(sql::Session& s, std::int64_t user_id,
                                                                    std::int64_t cabinet_id,
                                                                    const std::string& type_seance);
  // Replaces every tab and field of the template by the list given (members absent take their
  // defaults; submitted ids and orders are not read; values of the former fields go), in a few
  // statements, and commits. SessionTemplateMissing for an unknown template, SessionTemplateRefused for
  // one of another practice (when `cabinet_id` is given), 400 for a list that is not one of objects. On
  // any failure the whole unit of work is rolled back, so the former structure stays.
  static models::SessionTemplate update_template_structure(sql::Session& s, std::int64_t template_id,
                                                           const Json& tabs_data, std::int64_t user_id,
                                                           std::optional<std::int64_t> cabinet_id = std::nullopt);
  // The HTML of one field (input named `<name_prefix>_<technical name>`); every text taken from the field
  // or the value is escaped.
  static std::string render_field_html(const models::SessionTemplateField& field, const Json& value,
                                       std::string_view name_prefix = "field");
  // Writes each value (field id to value) into the session's value row of that field, made when missing,
  // in one statement. Commits.
  static void save_field_values(sql::Session& s, std::int64_t seance_id, const std::map<std::int64_t, Json>& values);
  // Field id to value of every value row of the session.
  static std::map<std::int64_t, Json> get_field_values(sql::Session& s, std::int64_t seance_id);
};

}  // namespace qn::services
