/*
 * Maps assessment templates to bilan_templates and turns them into JSON with their tabs. The field
 * list in fields() is the source for the table, the SELECT texts, the insert and update parameters
 * and the reading of rows, so a column is added there and in the struct. The assessment type is
 * held as a link to assessment_types or as a plain name, and type_bilan resolves the two when it
 * is asked. Tabs come from BilanTemplateTab by the template's id. Nothing here commits: create and
 * save leave that to the caller.
 */
#include "app/models/bilan_template.hpp"

#include "app/models/assessment_type.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"

namespace qn::models {

using namespace qn::sql;
using nlohmann::ordered_json;

const Model<BilanTemplate>& BilanTemplate::fields() {
  static const Model<BilanTemplate> m{
      "bilan_templates",
      {{&BilanTemplate::id, col::id()},
       {&BilanTemplate::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&BilanTemplate::user_id, col::integer("user_id").indexed().not_null().refs("users")},
       {&BilanTemplate::assessment_type_id, col::integer("assessment_type_id").indexed().refs("assessment_types")},
       {&BilanTemplate::type_bilan_legacy, col::string("type_bilan_legacy", 20)},
       {&BilanTemplate::name, col::string("name", 100).not_null().default_to(kDefaultTemplateName)},
       {&BilanTemplate::version, col::integer("version").not_null().default_to(1)},
       {&BilanTemplate::is_default, col::boolean("is_default").not_null().default_to(true)},
       field(&BilanTemplate::created_at, col::date_time("created_at").not_null()).insert_only(),
       {&BilanTemplate::updated_at, col::date_time("updated_at").not_null()}},
      {{"uq_template_cabinet_user_assessment_type_version", {"cabinet_id", "user_id", "assessment_type_id", "version"}}},
      {{"idx_bilan_template_cabinet_user_type", {"cabinet_id", "user_id", "assessment_type_id"}}}};
  return m;
}

std::vector<Table> bilan_template_tables() {
  // Takes the tables of tabs, fields and field values from the shared form-template code and puts
  // bilan_templates in front of them.
  auto out = form_template_tables(kAssessmentTemplates);
  out.insert(out.begin(), BilanTemplate::fields().table());
  return out;
}

namespace {

struct BilanTemplateModelSql {
  // Members are initialised in declaration order, so select_template has to stay above the two
  // statements that extend it.
  const std::string select_template = "SELECT " + BilanTemplate::fields().select_list() + " FROM bilan_templates";
  const std::string find = select_template + " WHERE id = :id";
  // The practice is part of the condition, so a template of another practice reads as not found.
  const std::string find_in_cabinet = select_template + " WHERE id = :id AND cabinet_id = :cabinet_id";
  static constexpr const char* kTypeName = "SELECT technical_name FROM assessment_types WHERE id = :id";
};
const BilanTemplateModelSql& template_statements() {
  static const BilanTemplateModelSql q;
  return q;
}

// A missing time becomes JSON null.
ordered_json template_time(const std::optional<Timestamp>& t) {
  return t ? ordered_json(format_iso(*t)) : ordered_json(nullptr);
}

}  // namespace

BilanTemplate BilanTemplate::create(Session& s, BilanTemplate t) {
  const auto now = utc_now();
  if (!t.created_at) t.created_at = now;
  // Runs after created_at is filled, so a new template without times gets the same instant in
  // both.
  if (!t.updated_at) t.updated_at = t.created_at;
  t.id = s.insert("bilan_templates", fields().insert_params(t));
  return t;
}

void BilanTemplate::save(Session& s) const { s.update("bilan_templates", id, fields().update_params(*this)); }

std::optional<BilanTemplate> BilanTemplate::find(Session& s, std::int64_t id) {
  auto r = s.query_one(template_statements().find, {{"id", id}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

std::optional<BilanTemplate> BilanTemplate::find_in_cabinet(Session& s, std::int64_t id, std::int64_t cabinet_id) {
  auto r = s.query_one(template_statements().find_in_cabinet, {{"id", id}, {"cabinet_id", cabinet_id}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

// A link whose type row is gone, or has an empty name, falls through: with "neurovisuel" in
// type_bilan_legacy the answer is then "neurovisuel".
std::string BilanTemplate::type_bilan(Session& s) const {
  if (assessment_type_id) {
    if (auto name = s.scalar(BilanTemplateModelSql::kTypeName, {{"id", *assessment_type_id}}))
      if (!name->as_string().empty()) return name->as_string();
  }
  if (type_bilan_legacy && !type_bilan_legacy->empty()) return *type_bilan_legacy;
  return "orthoptique";
}

void BilanTemplate::set_type_bilan(Session& s, const std::string& technical_name) {
  if (technical_name.empty()) return;
  // A cabinet_id of 0 means the practice is not set yet, so there is no type to look up.
  if (cabinet_id) {
    if (auto type = AssessmentType::get_by_technical_name(s, cabinet_id, technical_name)) {
      assessment_type_id = type->id;
      return;
    }
  }
  type_bilan_legacy = technical_name;
}

std::vector<BilanTemplateTab> BilanTemplate::tabs(Session& s) const { return BilanTemplateTab::of_template(s, id); }

ordered_json BilanTemplate::to_dict(Session& s) const { return to_dict(s, BilanTemplateTab::tabs_json(s, id)); }

// With the tabs supplied, the one query left is the type look-up, made when a type is linked.
ordered_json BilanTemplate::to_dict(Session& s, ordered_json tabs) const {
  return {{"id", id},
          {"cabinet_id", cabinet_id},
          {"user_id", user_id},
          {"type_bilan", type_bilan(s)},
          {"name", name},
          {"version", version},
          {"is_default", is_default},
          {"created_at", template_time(created_at)},
          {"updated_at", template_time(updated_at)},
          {"tabs", std::move(tabs)}};
}

}  // namespace qn::models
