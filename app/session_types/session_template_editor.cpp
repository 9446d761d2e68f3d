/*
 * Builds the editor's view of a session template and creates, changes, deletes and lists template
 * records for one practice. Callers pass the practice's id, and a template given by id is first
 * looked up within it, so a foreign id ends as a 404. The writing functions keep two rules per
 * practice and type: a name is used once, and flagging one template as default clears the flag on
 * the others. Related statements share one commit at the end, so a throw before it leaves the
 * whole change uncommitted.
 */
#include "app/session_types/session_template_editor.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "app/models/session_template.hpp"
#include "app/models/session_type.hpp"
#include "app/services/form_templates/template_service.hpp"
#include "app/services/form_templates/session_template_service.hpp"
#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/ascii.hpp"

namespace qn::session_types::editor {

using models::SessionTemplate;
using models::SessionTemplateField;
using models::SessionTemplateTab;
using nlohmann::ordered_json;

namespace {

// Says the same for a template that does not exist and for one of another practice, so the answer
// does not tell them apart.
constexpr const char* kRecordNotFound = "Template non trouvé";

// The statements of this file in one place. All but one are constants; values are bound as named
// parameters and not joined into the text.
struct SessionEditorSql {
  // The last condition spares the template that is to be the default, so the statement can run
  // before or after that template's own row is saved.
  static constexpr const char* kClearDefaults =
      "UPDATE session_templates SET is_default = :no WHERE cabinet_id = :cabinet_id AND session_type_id = :type_id "
      "AND id <> :id";
  // The id condition lets a template keep its own name on a change. A creation has no id yet and
  // passes 0.
  static constexpr const char* kNameHeld =
      "SELECT 1 FROM session_templates WHERE cabinet_id = :cabinet_id AND session_type_id = :type_id AND name = :name "
      "AND id <> :id";
  static constexpr const char* kTypeInCabinet = "SELECT id FROM session_types WHERE id = :id AND cabinet_id = :cabinet_id";
  // Takes the lowest id. create_record uses it only to learn whether the type has a template,
  // delete_record to choose the next default.
  static constexpr const char* kOtherTemplate =
      "SELECT id FROM session_templates WHERE cabinet_id = :cabinet_id AND session_type_id = :type_id ORDER BY id LIMIT 1";
  static constexpr const char* kSetDefault = "UPDATE session_templates SET is_default = :yes WHERE id = :id";
  // Built at run time because the column list comes from the model. `order` is an SQL keyword and
  // must stay quoted; the id breaks ties so that fields with equal order come out in a steady
  // sequence. Disabled fields are included, as there is no condition on the flag.
  const std::string all_fields = "SELECT " + SessionTemplateField::fields().select_list("f") +
                                 " FROM session_template_fields f JOIN session_template_tabs t ON t.id = f.tab_id"
                                 " WHERE t.template_id = :id ORDER BY f.\"order\", f.id";
  static constexpr const char* kTypesOfCabinet =
      "SELECT id, name, technical_name FROM session_types WHERE cabinet_id = :cabinet_id";
};

// Built on first use and then shared. Waiting until then avoids depending on the model's field
// list being ready during static initialisation.
const SessionEditorSql& editor_statements() {
  static const SessionEditorSql q;
  return q;
}

// Needs the template's id, so a new template must be created first. It does not commit; the caller
// does.
void clear_other_defaults(sql::Session& s, const SessionTemplate& t) {
  s.execute(SessionEditorSql::kClearDefaults,
            {{"no", false}, {"cabinet_id", t.cabinet_id}, {"type_id", t.session_type_id}, {"id", t.id}});
}

// `name` is the trimmed text that is compared, `shown` the text put in the message, and `except`
// the template to leave out, or 0 for none.
void refuse_held_name(sql::Session& s, std::int64_t cabinet_id, std::int64_t type_id, const std::string& name,
                      std::int64_t except, const std::string& shown) {
  if (s.query_one(SessionEditorSql::kNameHeld, {{"cabinet_id", cabinet_id}, {"type_id", type_id}, {"name", name}, {"id", except}}))
    throw http::UserError("Un template \"" + shown + "\" existe déjà pour ce type", 400);
}

}  // namespace

ordered_json editor_view(sql::Session& s, const SessionTemplate& t) {
  // One query loads the fields of all tabs, grouped here by tab id, instead of one query per tab.
  // Rows arrive sorted, so each group keeps the display order.
  std::map<std::int64_t, ordered_json> by_tab;
  for (const auto& r : s.query(editor_statements().all_fields, {{"id", t.id}})) {
    const auto f = SessionTemplateField::fields().from_row(r);
    auto& list = by_tab[f.tab_id];
    // operator[] creates a null entry for a tab seen for the first time; it is made an array
    // explicitly.
    if (list.is_null()) list = ordered_json::array();
    list.push_back(f.to_dict());
  }
  ordered_json view = t.to_dict(s);
  // The fields in the view are replaced by the full lists. With tabs 4 and 7 and two fields on tab
  // 4, tab 4 gets both and tab 7 gets an empty array, not null.
  for (auto& tab : view["tabs"]) {
    const auto it = by_tab.find(tab["id"].get<std::int64_t>());
    tab["fields"] = it == by_tab.end() ? ordered_json::array() : std::move(it->second);
  }
  return view;
}

SessionTemplate default_or_bare(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id,
                                const models::SessionType& type) {
  // An existing default is returned as it is, with no write and no commit.
  if (auto t = SessionTemplate::get_default_for_type(s, cabinet_id, type.id)) return *t;
  SessionTemplate t;
  t.cabinet_id = cabinet_id;
  t.user_id = user_id;
  t.session_type_id = type.id;
  t.name = "Template " + type.name;
  t.is_default = true;
  // The tab below needs the id that the creation gives, so the template must be stored first.
  t = SessionTemplate::create(s, std::move(t));
  SessionTemplateTab tab;
  tab.template_id = t.id;
  tab.name = "Informations";
  tab.technical_name = "informations";
  tab.order = 0;
  tab.is_system = true;
  tab.enabled = true;
  SessionTemplateTab::create(s, std::move(tab));
  // Template and tab are committed together, so a template without its tab is not left behind.
  s.commit();
  return t;
}

SessionTemplate reset(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id, const std::string& type_seance) {
  const auto type = models::SessionType::get_by_technical_name(s, cabinet_id, type_seance);
  // Tested before the deletion, so an unknown type removes nothing.
  if (!type) throw services::SessionTemplateMissing("Type de séance invalide");
  if (auto old = SessionTemplate::get_default_for_type(s, cabinet_id, type->id))
    services::form_templates::delete_template<models::kSessionTemplates>(s, old->id);
  // Commits the deletion with the new template, or rolls both back.
  return services::SessionTemplateService::create_template_from_system_fields(s, user_id, cabinet_id, type_seance);
}

SessionTemplate record_in_cabinet(sql::Session& s, std::int64_t cabinet_id, std::int64_t template_id) {
  auto t = SessionTemplate::find_in_cabinet(s, template_id, cabinet_id);
  if (!t) throw http::UserError(kRecordNotFound, 404);
  return *t;
}

SessionTemplate create_record(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id, NewRecord values) {
  values.name = text::strip_blanks(values.name);
  if (values.name.empty()) throw http::UserError("Le nom est requis", 400);
  // The type's id comes from the client; this stops a template from being attached to another
  // practice's type.
  if (!s.query_one(SessionEditorSql::kTypeInCabinet, {{"id", values.session_type_id}, {"cabinet_id", cabinet_id}}))
    throw http::UserError("Type de séance non trouvé", 404);
  refuse_held_name(s, cabinet_id, values.session_type_id, values.name, 0, values.name);
  SessionTemplate t;
  t.cabinet_id = cabinet_id;
  t.user_id = user_id;
  t.session_type_id = values.session_type_id;
  t.name = values.name;
  t.content = std::move(values.content);
  // An explicit choice is obeyed, false included. Otherwise the first template of a type becomes
  // its default and later ones do not. The query must run before the creation, or it would find
  // the new row itself.
  t.is_default = values.is_default ? *values.is_default
                                   : !s.query_one(SessionEditorSql::kOtherTemplate,
                                                  {{"cabinet_id", cabinet_id}, {"type_id", values.session_type_id}});
  t = SessionTemplate::create(s, std::move(t));
  // Runs after the creation because the statement spares the template by its id.
  if (t.is_default) clear_other_defaults(s, t);
  s.commit();
  QN_LOG_INFO("Template de séance créé: {} (cabinet_id={})", t.name, cabinet_id);
  return t;
}

SessionTemplate update_record(sql::Session& s, std::int64_t cabinet_id, std::int64_t template_id, const RecordChange& change) {
  auto t = record_in_cabinet(s, cabinet_id, template_id);
  if (change.name) {
    const std::string name = text::strip_blanks(*change.name);
    // A name that is empty after trimming is ignored and the old one kept, with no error; the
    // other changes still apply.
    if (!name.empty()) {
      refuse_held_name(s, cabinet_id, t.session_type_id, name, t.id, *change.name);
      t.name = name;
    }
  }
  if (change.content) t.content = *change.content;
  if (change.is_default) {
    // Only true touches other templates; false clears this template's own flag.
    if (*change.is_default) clear_other_defaults(s, t);
    t.is_default = *change.is_default;
  }
  t.updated_at = sql::utc_now();
  t.save(s);
  s.commit();
  QN_LOG_INFO("Template de séance modifié: {} (id={})", t.name, t.id);
  return t;
}

void delete_record(sql::Session& s, std::int64_t cabinet_id, std::int64_t template_id) {
  // This copy is used after the row is gone, for the default flag, the type and the log line.
  const auto t = record_in_cabinet(s, cabinet_id, template_id);
  services::form_templates::delete_template<models::kSessionTemplates>(s, t.id);
  // The oldest remaining template of the type takes the default flag.
  if (t.is_default)
    if (const auto next = s.query_one(SessionEditorSql::kOtherTemplate, {{"cabinet_id", cabinet_id}, {"type_id", t.session_type_id}}))
      s.execute(SessionEditorSql::kSetDefault, {{"yes", true}, {"id", next->get<std::int64_t>("id")}});
  // The deletion and the handing over of the flag are committed together. When no template of the
  // type remains, there is nothing to flag.
  s.commit();
  QN_LOG_INFO("Template de séance supprimé: {} (id={})", t.name, t.id);
}

ordered_json list_records(sql::Session& s, std::int64_t cabinet_id, std::optional<std::int64_t> session_type_id) {
  std::map<std::int64_t, std::pair<std::string, std::string>> types;  // id: name, technical name
  // The types are read once into a map, so the loop below needs no query per template.
  for (const auto& r : s.query(SessionEditorSql::kTypesOfCabinet, {{"cabinet_id", cabinet_id}}))
    types[r.get<std::int64_t>("id")] = {r.get<std::string>("name"), r.get<std::string>("technical_name")};
  ordered_json out = ordered_json::array();
  for (const auto& t : SessionTemplate::get_for_cabinet(s, cabinet_id, session_type_id)) {
    // A template whose type is not in the map is still listed, with "standard" as technical name
    // and null as type name.
    const auto it = types.find(t.session_type_id);
    out.push_back({{"id", t.id},
                   {"cabinet_id", t.cabinet_id},
                   {"user_id", t.user_id ? ordered_json(*t.user_id) : ordered_json(nullptr)},
                   {"session_type_id", t.session_type_id},
                   {"type_seance", it == types.end() ? "standard" : it->second.second},
                   {"session_type_name", it == types.end() ? ordered_json(nullptr) : ordered_json(it->second.first)},
                   {"name", t.name},
                   {"content", t.content},
                   {"is_default", t.is_default}});
  }
  return out;
}

}  // namespace qn::session_types::editor
