/*
 * Writes the template editor's changes to single tabs and fields, for each template kind it is
 * instantiated for. A change first reads its target (for an addition, the parent) together with
 * the owner and practice of the template, then passes that pair through one shared check, which
 * throws before anything is written. Only then is the row changed and the caller's session
 * committed. The statement texts depend only on the kind, so they are built once and shared.
 * Reordering takes a whole list of fields instead, reading and writing it in batches inside one
 * transaction.
 */
#include "app/services/form_templates/editor.hpp"

#include <algorithm>
#include <map>

#include "app/base/actor.hpp"
#include "app/services/form_templates/template_service.hpp"
#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::services::form_templates {

using models::TemplateKind;
using nlohmann::ordered_json;

namespace {

// A tab or field of the editor with the owner and practice of its template.
struct EditorTarget {
  std::int64_t template_user_id = 0;  // 0: none recorded
  std::int64_t template_cabinet_id = 0;
};

// The statement texts of one template kind. Members are initialised in declaration order, so
// owner_columns must stay above the statements that append it.
template <const TemplateKind& K>
struct EditorSql {
  // Starts with a comma because it follows a select list, and needs the templates table joined as
  // tp. target_of reads the two aliases by name, so both sides change together.
  const std::string owner_columns = ", tp.user_id AS template_user_id, tp.cabinet_id AS template_cabinet_id";
  const std::string tab_with_owner = "SELECT " + models::TemplateTab<K>::fields().select_list("t") + owner_columns +
                                     " FROM " + K.tabs_table + " t JOIN " + K.templates_table +
                                     " tp ON tp.id = t.template_id WHERE t.id = :id";
  const std::string field_with_owner = "SELECT " + models::TemplateField<K>::fields().select_list("f") +
                                       owner_columns + " FROM " + K.fields_table + " f JOIN " + K.tabs_table +
                                       " t ON t.id = f.tab_id JOIN " + K.templates_table +
                                       " tp ON tp.id = t.template_id WHERE f.id = :id";
  // Reads the template without a join, so it spells out the same two aliases for target_of.
  const std::string template_owner =
      std::string("SELECT user_id AS template_user_id, cabinet_id AS template_cabinet_id FROM ") + K.templates_table +
      " WHERE id = :id";
  // Followed by the list of ids and ")".
  const std::string field_owners = "SELECT f.id AS id" + owner_columns + " FROM " + K.fields_table + " f JOIN " +
                                   K.tabs_table + " t ON t.id = f.tab_id JOIN " + K.templates_table +
                                   " tp ON tp.id = t.template_id WHERE f.id IN (";
  // MAX over no rows still answers one row, holding NULL, which next_order turns into 1. The
  // quotes are needed because ORDER is an SQL keyword.
  const std::string max_tab_order =
      std::string("SELECT MAX(\"order\") AS top FROM ") + K.tabs_table + " WHERE template_id = :id";
  const std::string max_field_order =
      std::string("SELECT MAX(\"order\") AS top FROM ") + K.fields_table + " WHERE tab_id = :id";
  // Left open: reorder_fields appends the WHEN branches, END and the WHERE list. That list must
  // name exactly the ids of the branches, because a CASE without ELSE would set the order of any
  // other row to NULL.
  const std::string update_orders = std::string("UPDATE ") + K.fields_table + " SET \"order\" = CASE id";
};

template <const TemplateKind& K>
const EditorSql<K>& editor_sql() {
  // One instance per kind, built at the first call; the language makes that initialisation
  // thread-safe.
  static const EditorSql<K> q;
  return q;
}

EditorTarget target_of(const sql::Row& r) {
  return {r.is_null("template_user_id") ? 0 : r.get<std::int64_t>("template_user_id"),
          r.get<std::int64_t>("template_cabinet_id")};
}

// Missing or of another practice answers `missing` with `status`; a colleague's practitioner template the
// kind's refusal.
template <const TemplateKind& K>
void check_target(const std::optional<EditorTarget>& t, const Actor& actor, const char* missing, int status = 403) {
  // Both cases answer alike, so a caller cannot tell that an id exists in another practice. The
  // test comes before the ownership one, whose different message would give that away.
  if (!t || t->template_cabinet_id != actor.cabinet_id) throw http::UserError(missing, status);
  // For a kind with any other owner setting, belonging to the practice is enough.
  if (K.owner == TemplateKind::Owner::practitioner && t->template_user_id != actor.user_id) {
    QN_LOG_WARNING("Modification refusée: l'utilisateur {} n'est pas propriétaire du template", actor.user_id);
    throw http::UserError(K.not_owner, 403);
  }
}

// Without a row the tab is a blank one and the target is empty. Callers must run check_target,
// which throws on an empty target, before they use the tab.
template <const TemplateKind& K>
std::pair<models::TemplateTab<K>, std::optional<EditorTarget>> editor_tab(sql::Session& s, std::int64_t id) {
  auto r = s.query_one(editor_sql<K>().tab_with_owner, {{"id", id}});
  if (!r) return {models::TemplateTab<K>{}, std::nullopt};
  return {models::TemplateTab<K>::fields().from_row(*r), target_of(*r)};
}

template <const TemplateKind& K>
std::pair<models::TemplateField<K>, std::optional<EditorTarget>> editor_field(sql::Session& s, std::int64_t id) {
  auto r = s.query_one(editor_sql<K>().field_with_owner, {{"id", id}});
  if (!r) return {models::TemplateField<K>{}, std::nullopt};
  return {models::TemplateField<K>::fields().from_row(*r), target_of(*r)};
}

// One above the highest order, 1 when there is none or the highest is 0.
int next_order(sql::Session& s, const std::string& statement, std::int64_t parent_id) {
  auto r = s.query_one(statement, {{"id", parent_id}});
  if (!r || r->is_null("top")) return 1;
  const auto top = (*r)["top"].as<std::int64_t>();
  return top == 0 ? 1 : static_cast<int>(top) + 1;
}

}  // namespace

template <const TemplateKind& K>
models::TemplateTab<K> Editor<K>::add_tab(sql::Session& s, const Actor& actor, std::int64_t template_id,
                                          const std::string& name, const std::optional<std::string>& technical_name) {
  // Stays empty when the template does not exist, which check_target refuses like a template of
  // another practice.
  std::optional<EditorTarget> target;
  if (auto r = s.query_one(editor_sql<K>().template_owner, {{"id", template_id}})) target = target_of(*r);
  check_target<K>(target, actor, K.template_missing);
  Tab tab;
  tab.template_id = template_id;
  tab.name = name;
  // An empty technical name counts as none given, and one is derived from the displayed name.
  tab.technical_name = technical_name && !technical_name->empty() ? *technical_name : tab_technical_name(name);
  tab.order = next_order(s, editor_sql<K>().max_tab_order, template_id);
  tab.is_system = false;
  tab.enabled = true;
  tab = Tab::create(s, std::move(tab));
  s.commit();
  return tab;
}

template <const TemplateKind& K>
models::TemplateTab<K> Editor<K>::update_tab(sql::Session& s, const Actor& actor, std::int64_t tab_id,
                                             const std::optional<std::string>& name, std::optional<bool> enabled) {
  auto [tab, target] = editor_tab<K>(s, tab_id);
  check_target<K>(target, actor, K.tab_missing);
  // An absent argument leaves the stored value as it was read.
  if (name) tab.name = *name;
  if (enabled) tab.enabled = *enabled;
  tab.save(s);
  s.commit();
  return tab;
}

template <const TemplateKind& K>
void Editor<K>::delete_tab(sql::Session& s, const Actor& actor, std::int64_t tab_id) {
  auto [tab, target] = editor_tab<K>(s, tab_id);
  check_target<K>(target, actor, K.tab_missing);
  // The namespace must be written out: inside this class the bare name would find the member
  // function and hide the free one.
  form_templates::delete_tab<K>(s, tab.id);
  s.commit();
}

template <const TemplateKind& K>
models::TemplateField<K> Editor<K>::add_field(sql::Session& s, const Actor& actor, const NewField& values) {
  auto [tab, target] = editor_tab<K>(s, values.tab_id);
  check_target<K>(target, actor, K.tab_missing);
  Field f;
  f.tab_id = tab.id;
  f.field_type = values.field_type;
  f.label = values.label;
  f.technical_name = values.technical_name && !values.technical_name->empty() ? *values.technical_name
                                                                              : field_technical_name(values.label);
  // Without properties the field stores an empty JSON object rather than null.
  f.properties = values.properties ? *values.properties : ordered_json::object();
  f.width = values.width.value_or("full");
  // After a reorder of three fields to 0, 1 and 2, the next field added gets 3. Gaps are not
  // filled: orders 1, 2 and 7 give 8.
  f.order = next_order(s, editor_sql<K>().max_field_order, tab.id);
  f.enabled = true;
  f.is_system = false;
  f = Field::create(s, std::move(f));
  s.commit();
  return f;
}

template <const TemplateKind& K>
models::TemplateField<K> Editor<K>::update_field(sql::Session& s, const Actor& actor, std::int64_t field_id,
                                                 const FieldChange& change) {
  auto [f, target] = editor_field<K>(s, field_id);
  // Unlike the other operations, a missing field answers 404 here instead of the default 403.
  check_target<K>(target, actor, K.field_update_missing, 404);
  if (change.label) f.label = *change.label;
  if (change.properties) f.properties = *change.properties;
  if (change.width) {
    // Compared and logged before the assignment, while the old width is still known.
    if (*change.width != f.width)
      QN_LOG_INFO("Changement largeur pour {}: {} → {}", f.technical_name, f.width, *change.width);
    f.width = *change.width;
  }
  if (change.enabled) f.enabled = *change.enabled;
  if (change.order) f.order = *change.order;
  f.updated_at = sql::utc_now();
  f.save(s);
  s.commit();
  QN_LOG_INFO("Champ {} modifié avec succès", field_id);
  return f;
}

template <const TemplateKind& K>
void Editor<K>::delete_field(sql::Session& s, const Actor& actor, std::int64_t field_id) {
  auto [f, target] = editor_field<K>(s, field_id);
  check_target<K>(target, actor, K.field_missing);
  form_templates::delete_field<K>(s, f.id);
  s.commit();
}

template <const TemplateKind& K>
models::TemplateField<K> Editor<K>::toggle_field(sql::Session& s, const Actor& actor, std::int64_t field_id) {
  auto [f, target] = editor_field<K>(s, field_id);
  check_target<K>(target, actor, K.field_missing);
  // Flips the stored state, so a repeated call undoes the first one.
  f.enabled = !f.enabled;
  f.updated_at = sql::utc_now();
  f.save(s);
  s.commit();
  return f;
}

template <const TemplateKind& K>
void Editor<K>::reorder_fields(sql::Session& s, const Actor& actor, const std::vector<std::optional<std::int64_t>>& ids) {
  // An empty entry is dropped but still uses up its position: 12, none, 7 gives field 12 order 0
  // and field 7 order 2.
  std::vector<std::pair<std::int64_t, int>> listed;
  for (std::size_t position = 0; position < ids.size(); ++position)
    if (ids[position]) listed.emplace_back(*ids[position], static_cast<int>(position));
  // The listed fields and their templates' owners in one read, a bounded number of ids per statement.
  std::map<std::int64_t, EditorTarget> targets;
  constexpr std::size_t kIdsPerRead = 500;
  // For 1200 entries this makes three reads, of 500, 500 and 200 ids.
  for (std::size_t start = 0; start < listed.size(); start += kIdsPerRead) {
    const std::size_t end = std::min(listed.size(), start + kIdsPerRead);
    std::string in_list;
    sql::Params lookup;
    for (std::size_t i = start; i < end; ++i) {
      // Names restart at f0 in each batch, which works because the parameter list is new each
      // time.
      const std::string name = "f" + std::to_string(i - start);
      in_list += (i > start ? ", :" : ":") + name;
      lookup.emplace_back(name, listed[i].first);
    }
    for (const sql::Row& r : s.query(editor_sql<K>().field_owners + in_list + ")", lookup))
      targets.emplace(r.get<std::int64_t>("id"), target_of(r));
  }
  std::map<std::int64_t, int> final_position;  // a field listed twice ends at its later place
  for (const auto& [id, pos] : listed) {
    const auto found = targets.find(id);
    // Unknown ids and fields of another practice are skipped silently, so the rest of the list
    // still applies. After this test only the ownership rule can still refuse, and it does so
    // before any order is written.
    if (found == targets.end() || found->second.template_cabinet_id != actor.cabinet_id) continue;
    // A colleague's field is refused rather than skipped: its template is not the actor's to change.
    check_target<K>(found->second, actor, K.field_missing);
    // Assignment overwrites, where emplace would keep the first place: the list 5, 9, 5 gives
    // field 5 order 2 and field 9 order 1.
    final_position[id] = pos;
  }
  if (final_position.empty()) {
    s.commit();
    return;
  }
  std::vector<std::int64_t> moved;
  moved.reserve(final_position.size());
  for (const auto& entry : final_position) moved.push_back(entry.first);
  // Must run before the updates, in the same transaction. The batches are separate statements, so
  // without it a field could take an order that a field of a later batch still holds.
  park_orders(s, K.fields_table, moved);
  // The new orders a batch of fields per statement; parked first, no two fields of a tab ever meet.
  constexpr std::size_t kFieldsPerUpdate = 300;
  // One iterator runs through all the batches; the inner loop advances it and the next batch goes
  // on from there.
  auto it = final_position.begin();
  while (it != final_position.end()) {
    std::string cases, where;
    sql::Params params;
    for (std::size_t n = 0; n < kFieldsPerUpdate && it != final_position.end(); ++n, ++it) {
      const std::string i = std::to_string(n);
      // Each field binds three parameters, its id once for the branch and once for the WHERE list,
      // so a full batch of 300 fields binds 900. The cast states the result's type, which a bare
      // parameter does not show.
      cases += " WHEN :c" + i + " THEN CAST(:o" + i + " AS INTEGER)";
      where += (n ? ", :w" : ":w") + i;
      params.emplace_back("c" + i, it->first);
      params.emplace_back("o" + i, it->second);
      params.emplace_back("w" + i, it->first);
    }
    s.execute(editor_sql<K>().update_orders + cases + " END WHERE id IN (" + where + ")", params);
  }
  // The only commit after the writes, so parking and all batches take effect together or not at
  // all.
  s.commit();
}

// The member templates are defined in this source file, so other files can link only against the
// kinds instantiated here. A further kind needs its own line.
template class Editor<models::kAssessmentTemplates>;
template class Editor<models::kSessionTemplates>;

}  // namespace qn::services::form_templates
