// The writes of the session template editor and of the template records, on the practice's templates
// only: the default template read (made bare when missing) or reset, and the records created, changed
// and deleted so that a practice keeps at most one default template per session type. Single tabs and
// fields go through services::form_templates::Editor<kSessionTemplates>. Each operation commits once; a
// failure leaves the unit of work for the caller's rollback. Refusals are http::UserError with the endpoints' texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/models/form_template_fwd.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct SessionTemplate;
struct SessionType;
}  // namespace qn::models

namespace qn::services::form_templates {
std::string tab_technical_name(const std::string& name);
std::string field_technical_name(const std::string& label);
}  // namespace qn::services::form_templates

namespace qn::session_types::editor {

// The template as the editor page works on it: the template object, its tabs listing every field,
// switched off or not, by order (a save sends back all it holds, so none may be missing). Four queries.
nlohmann::ordered_json editor_view(sql::Session& s, const models::SessionTemplate& t);

// The practice's default template of the type, else a new one named "Template <type name>" with one
// built-in tab "Informations" and no field.
models::SessionTemplate default_or_bare(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id,
                                        const models::SessionType& type);
// The default template deleted and a new one made from the built-in fields, in one unit of work: when
// the creation fails, the former template stays.
models::SessionTemplate reset(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id, const std::string& type_seance);

// "Tab name" gives "tab_name"; "Acuité visuelle" gives "custom_acuité_visuelle".
using services::form_templates::field_technical_name;
using services::form_templates::tab_technical_name;

// Template records.
struct NewRecord {
  std::string name;
  std::int64_t session_type_id = 0;
  nlohmann::ordered_json content;  // an object
  std::optional<bool> is_default;
};
models::SessionTemplate create_record(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id, NewRecord values);
struct RecordChange {
  std::optional<std::string> name;
  std::optional<nlohmann::ordered_json> content;
  std::optional<bool> is_default;
};
models::SessionTemplate update_record(sql::Session& s, std::int64_t cabinet_id, std::int64_t template_id,
                                      const RecordChange& change);
void delete_record(sql::Session& s, std::int64_t cabinet_id, std::int64_t template_id);
// The practice's template, else 404 "Template non trouvé".
models::SessionTemplate record_in_cabinet(sql::Session& s, std::int64_t cabinet_id, std::int64_t template_id);
// The practice's templates by name (of one type when given), without their tabs; two queries.
nlohmann::ordered_json list_records(sql::Session& s, std::int64_t cabinet_id, std::optional<std::int64_t> session_type_id);

}  // namespace qn::session_types::editor
