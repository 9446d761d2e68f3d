/*
 * Finds, creates, clones, restructures, resets and renders the practitioner's assessment form
 * templates, each a template row with tabs that hold fields. Lookups go by the assessment type's
 * id and then by the legacy type text; when neither gives a row, the built-in layout is planned in
 * memory and written with the template in one commit. A structure save checks the whole submitted
 * list, then tries to write it as a batch of a few statements inside a savepoint, and goes row by
 * row over the same matches when the batch cannot be planned or fails. Both ways park the orders
 * of moving and leaving rows first, write next and delete last. The operations that create, clone,
 * restructure or reset commit the session themselves, so work the caller has pending is committed
 * with theirs.
 */
#include "app/services/form_templates/bilan_template_service.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_map>
#include <variant>
#include <vector>

#include "app/models/assessment_type.hpp"
#include "app/models/bilan.hpp"
#include "app/models/bilan_template.hpp"
#include "app/base/actor.hpp"
#include "app/services/form_templates/bilan_template_builtins.hpp"
#include "app/services/form_templates/template_service.hpp"
#include "app/utils/display_filters.hpp"
#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/errors.hpp"
#include "framework/sql/model.hpp"
#include "framework/template/value.hpp"
#include "framework/text/latin_case.hpp"
#include "framework/text/number.hpp"

namespace qn::services {

using form_templates::execute_over_ids;
using form_templates::park_orders;
using models::BilanTemplate;
using models::BilanTemplateField;
using models::BilanTemplateTab;
using Json = nlohmann::ordered_json;

namespace {

// Both lookups end in ORDER BY id LIMIT 1, so if several defaults fit, the one with the lowest id
// is returned on each call.
struct BilanTemplateSql {
  // Must stay the first member: members are initialised in declaration order and the two below are
  // built from it. The column list comes from the model's own field mapping, which from_row reads
  // the result with.
  const std::string select_template = "SELECT " + BilanTemplate::fields().select_list() + " FROM bilan_templates";
  const std::string default_by_type =
      select_template +
      " WHERE user_id = :user_id AND cabinet_id = :cabinet_id AND assessment_type_id = :type_id"
      " AND is_default = :yes ORDER BY id LIMIT 1";
  // Reaches templates through the type text stored on the row itself, so it needs no assessment
  // type row.
  const std::string default_by_legacy =
      select_template +
      " WHERE user_id = :user_id AND cabinet_id = :cabinet_id AND type_bilan_legacy = :type"
      " AND is_default = :yes ORDER BY id LIMIT 1";
};
// Built on the first call rather than at program start, so the texts do not depend on the
// initialisation order of the model's field mapping in another translation unit.
const BilanTemplateSql& template_sql() {
  static const BilanTemplateSql q;
  return q;
}

constexpr const char* kCreationSavepoint = "bilan_template_creation";

// Nothing when the practice has no such type: the lookups then go straight to the legacy text, and
// template creation adds the type.
std::optional<std::int64_t> assessment_type_id(sql::Session& s, std::int64_t cabinet_id, const std::string& type) {
  if (auto t = models::AssessmentType::get_by_technical_name(s, cabinet_id, type)) return t->id;
  return std::nullopt;
}

// "basse_vision" gives "Basse Vision".
std::string type_display_name(const std::string& technical_name) {
  std::string spaced = technical_name;
  for (char& c : spaced)
    if (c == '_') c = ' ';
  return text::latin_title(spaced);
}

// A type the practice lacks, as a template of it is first asked for: every other column at its default.
std::int64_t create_assessment_type(sql::Session& s, std::int64_t cabinet_id, const std::string& type) {
  models::AssessmentType t;
  t.cabinet_id = cabinet_id;
  t.name = type_display_name(type);
  t.technical_name = type;
  t.icon = "fas fa-file-alt";
  t.color = "blue";
  // The id is read from the stored row. Nothing is committed here: the new type stands or falls
  // with the template that create_template_from_system_fields writes next.
  return models::AssessmentType::create(s, std::move(t)).id;
}

// Looks only among this user's default templates in this practice, and writes nothing.
// find_own_default runs the same two queries in the same order, so a change to one belongs in the
// other too.
std::optional<BilanTemplate> find_default(sql::Session& s, std::int64_t user_id, std::int64_t cabinet_id,
                                          const std::string& type) {
  const auto& q = template_sql();
  // A known type without a template by that id does not end the search; it falls through to the
  // legacy query below.
  if (auto type_id = assessment_type_id(s, cabinet_id, type)) {
    if (auto r = s.query_one(q.default_by_type,
                             {{"user_id", user_id}, {"cabinet_id", cabinet_id}, {"type_id", *type_id}, {"yes", true}}))
      return BilanTemplate::fields().from_row(*r);
  }
  if (auto r = s.query_one(q.default_by_legacy,
                           {{"user_id", user_id}, {"cabinet_id", cabinet_id}, {"type", type}, {"yes", true}}))
    return BilanTemplate::fields().from_row(*r);
  return std::nullopt;
}

// Python's truth of a JSON value: null, false, zero, empty texts, lists and objects are false.
bool json_truthy(const Json& v) {
  // Each case reads the value with the C++ type it is stored as; the signed and unsigned integers
  // are separate kinds in nlohmann and need a case each.
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    // Only the length counts: the texts "0" and "false" are true, while "" is false.
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    // Reached by the kinds that JSON text cannot give, binary and discarded.
    default: return false;
  }
}

// The fallback stands in for null alone. With a fallback of true, null gives true, but an explicit
// false, 0 or "" gives false.
bool flag(const Json& entry, const char* name, bool fallback) {
  const Json& v = form_templates::entry_member(entry, name);
  return v.is_null() ? fallback : json_truthy(v);
}

// An empty text passes; only a value that is not a text is refused. Callers also use it purely as
// a check and drop the result.
std::string required_text(const Json& entry, const char* name) {
  const Json& v = form_templates::entry_member(entry, name);
  if (!v.is_string()) form_templates::refuse_structure(std::string("membre ") + name + " absent ou non textuel");
  return v.get<std::string>();
}

// Takes a whole number or its text form, so 3 and "3" both give 3, while 3.0 is a float and is
// refused. Negative orders pass here; the batch planners turn them away later, as they could meet
// a parked row.
int required_order(const Json& entry) {
  const Json& v = form_templates::entry_member(entry, "order");
  if (v.is_number_integer()) return static_cast<int>(v.get<std::int64_t>());
  if (v.is_string())
    if (auto n = text::parse_int64(v.get_ref<const std::string&>())) return static_cast<int>(*n);
  form_templates::refuse_structure("membre order absent ou non entier");
}

// The entry's identifier in text form, or nothing when it marks a new row (absent, empty, "temp_...").
std::optional<std::string> entry_id(const Json& entry) {
  // A list or an object cannot name a row, so such an entry counts as new instead of being
  // refused.
  const Json& v = form_templates::entry_member(entry, "id");
  if (v.is_null() || v.is_array() || v.is_object()) return std::nullopt;
  std::string text = models::value_text_form(v);
  if (text.empty() || text.starts_with("temp_")) return std::nullopt;
  return text;
}

// `name` in lower case with every blank turned into "_".
std::string default_technical_name(const std::string& name) { return form_templates::tab_technical_name(name); }

// Null gives "full", but an empty text is kept as it stands. The built-in layout differs: there an
// empty width becomes "full".
std::string width_of(const Json& entry) {
  const Json& v = form_templates::entry_member(entry, "width");
  if (v.is_null()) return "full";
  if (!v.is_string()) form_templates::refuse_structure("membre width non textuel");
  return v.get<std::string>();
}

// The entry's match among `rows` (their ids in text form), or nothing for a new row.
template <typename Rows>
std::optional<std::size_t> match_entry(const Json& entry, const Rows& rows) {
  // Ids are compared as texts, so "12" finds the row with id 12 and "012" finds none. The search
  // covers only the rows passed in: an id that belongs to another tab or template finds nothing
  // and its entry is handled as a new row, so a save cannot reach rows outside its own template.
  const auto id = entry_id(entry);
  if (!id) return std::nullopt;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (std::to_string(rows[i].id) == *id) return i;
  return std::nullopt;
}

// Null passes and later counts as an empty list. On a kept tab this means that all of its present
// fields are dropped, so a sender must repeat the fields it wants to keep.
const Json& field_entries(const Json& tab_entry) {
  const Json& entries = form_templates::entry_member(tab_entry, "fields");
  if (!entries.is_null() && !entries.is_array()) form_templates::refuse_structure("membre fields non liste");
  return entries;
}

// Every entry checked before anything is written.
void check_field_entries(const Json& entries) {
  // The kind is not checked here because only a new field needs one; the planners and apply_fields
  // look at it once they know which entries match no row. The conditional yields a temporary copy,
  // which the range-for keeps alive for the whole loop.
  for (const Json& entry : entries.is_array() ? entries : Json::array()) {
    if (!entry.is_object()) form_templates::refuse_structure("champ non objet");
    // The results of these four calls are dropped: they are made for the refusal they raise on a
    // malformed member.
    required_text(entry, "label");
    required_order(entry);
    form_templates::entry_properties(entry);
    width_of(entry);
  }
}

// A new field of the tab from its entry (kind required; technical name from the label when not given).
void create_field(sql::Session& s, std::int64_t tab_id, const Json& entry, sql::Timestamp now) {
  BilanTemplateField f;
  f.tab_id = tab_id;
  f.field_type = required_text(entry, "field_type");
  f.label = required_text(entry, "label");
  const Json& technical = form_templates::entry_member(entry, "technical_name");
  // An empty technical name counts as not given. The label "Vision de loin" then gives
  // "custom_vision_de_loin"; the prefix sets such names apart from those the entry supplies.
  f.technical_name = technical.is_string() && !technical.get_ref<const std::string&>().empty()
                         ? technical.get<std::string>()
                         : "custom_" + default_technical_name(f.label);
  f.properties = form_templates::entry_properties(entry);
  f.order = required_order(entry);
  f.width = width_of(entry);
  f.enabled = flag(entry, "enabled", true);
  // Taken from the entry only at creation. Later saves leave this flag, the kind and the technical
  // name of an existing field as they are.
  f.is_system = flag(entry, "is_system", false);
  f.created_at = now;
  BilanTemplateField::create(s, std::move(f));
}

// A new tab of the template from its entry, without its fields.
BilanTemplateTab create_tab(sql::Session& s, std::int64_t template_id, const Json& entry, sql::Timestamp now) {
  BilanTemplateTab tab;
  tab.template_id = template_id;
  tab.name = required_text(entry, "name");
  const Json& technical = form_templates::entry_member(entry, "technical_name");
  // Unlike a field, a tab gets no prefix: the name "Suivi annuel" gives "suivi_annuel".
  tab.technical_name = technical.is_string() && !technical.get_ref<const std::string&>().empty()
                           ? technical.get<std::string>()
                           : default_technical_name(tab.name);
  tab.order = required_order(entry);
  tab.is_system = flag(entry, "is_system", false);
  tab.enabled = flag(entry, "enabled", true);
  tab.created_at = now;
  // The stored row is handed back because the fields created next need its id as their tab_id.
  return BilanTemplateTab::create(s, std::move(tab));
}

// Rows whose content does not change are not written again; the others are parked first (and so are
// the rows that go), then written in the list's order.
void apply_fields(sql::Session& s, const BilanTemplateTab& tab, const Json& entries,
                  std::vector<BilanTemplateField> existing) {
  // A private copy, so that an absent list can be walked as an empty one; entries keep their
  // index, which matches relies on.
  const Json list = entries.is_array() ? entries : Json::array();
  // Runs parallel to the list: matches[i] is the index in `existing` of the row that entry i
  // names, or nothing for a new field. kept and is_parked are indexed by row instead.
  std::vector<std::optional<std::size_t>> matches;
  std::vector<bool> kept(existing.size(), false);
  for (const Json& entry : list) {
    auto m = match_entry(entry, existing);
    // Asked for in this first pass so that a new field without a kind is refused before any field
    // of this tab is written.
    if (!m) required_text(entry, "field_type");
    else kept[*m] = true;
    matches.push_back(m);
  }
  std::vector<std::int64_t> parked;
  std::vector<bool> is_parked(existing.size(), false);
  // Only a row whose order changes needs parking. If A at 1 and B at 2 swap, writing A at 2 first
  // would meet B under the unique key; with both parked, each target order is free when its row is
  // written.
  for (std::size_t i = 0; i < list.size(); ++i)
    if (matches[i] && existing[*matches[i]].order != required_order(list[i])) is_parked[*matches[i]] = true;
  // The rows that go are parked as well: they are deleted only at the end, and until then their
  // old orders would block a new or moved field.
  for (std::size_t i = 0; i < existing.size(); ++i)
    if (!kept[i] || is_parked[i]) parked.push_back(existing[i].id);
  park_orders(s, "bilan_template_fields", parked);

  const auto now = sql::utc_now();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& entry = list[i];
    const std::string label = required_text(entry, "label");
    const int order = required_order(entry);
    if (matches[i]) {
      BilanTemplateField& f = existing[*matches[i]];
      Json properties = form_templates::entry_properties(entry);
      std::string width = width_of(entry);
      const bool enabled = flag(entry, "enabled", true);
      // is_parked must be part of the test, because parking changes the order in the database but
      // not in `f`. Suppose a row at order 1 is named twice, with orders 1 and 2: the second entry
      // gets it parked, the first then equals `f` in every member, and without this term its write
      // would be skipped while the stored order is still the parked one.
      const bool same = !is_parked[*matches[i]] && f.order == order && f.label == label &&
                        f.properties == properties && f.width == width && f.enabled == enabled;
      if (same) continue;
      // Only these members follow the entry. The kind, technical name and system flag stay as
      // stored, whatever the entry says about them.
      f.label = label;
      f.properties = std::move(properties);
      f.order = order;
      f.width = std::move(width);
      f.enabled = enabled;
      f.updated_at = now;
      f.save(s);
      // The row now holds a real order again, so a later entry naming it is compared with what was
      // just written into `f`.
      is_parked[*matches[i]] = false;
      continue;
    }
    create_field(s, tab.id, entry, now);
  }
  // The record's own columns are never touched: a built-in field left out loses only its place here.
  for (std::size_t i = 0; i < existing.size(); ++i) {
    // Runs after the writes, when the rows that stay already have their final orders.
    if (kept[i]) continue;
    form_templates::delete_field<models::kAssessmentTemplates>(s, existing[i].id);
  }
}

// Python's repr-like text of a value for an HTML attribute or content: empty for the values that count
// as empty.
std::string shown_value(const Json& value) { return json_truthy(value) ? models::value_text_form(value) : std::string(); }

// The fallback replaces null only, so a property set to 0, such as a minimum, is still written
// out; shown_value would turn it into an empty text.
std::string property_text(const BilanTemplateField& f, const char* name, const char* fallback = "") {
  const Json v = f.get_property(name);
  return v.is_null() ? std::string(fallback) : models::value_text_form(v);
}

std::string esc(std::string_view s) { return tmpl::html_escape(s); }

std::string label_markup(const BilanTemplateField& f) {
  // An icon property that is not a text counts as no icon.
  const Json icon = f.get_property("icon");
  return utils::ui_label(f.label, icon.is_string() ? icon.get<std::string>() : std::string());
}

}  // namespace

// The read comes first, so the usual call writes nothing. A missing template is created and
// committed, which also commits whatever the caller had pending.
BilanTemplate BilanTemplateService::get_or_create_default_template(sql::Session& s, std::int64_t user_id,
                                                                   std::int64_t cabinet_id, const std::string& type) {
  if (auto t = find_default(s, user_id, cabinet_id, type)) return *t;
  return create_default_or_read_again(s, user_id, cabinet_id, type);
}

// Covers two requests that both find no default and both insert one: the loser meets the unique
// key, undoes its own rows and returns the winner's template.
BilanTemplate BilanTemplateService::create_default_or_read_again(sql::Session& s, std::int64_t user_id,
                                                                 std::int64_t cabinet_id, const std::string& type) {
  // With work of the caller pending, only the creation is undone on a clash.
  const bool caller_pending = s.in_transaction();
  if (caller_pending) s.execute(std::string("SAVEPOINT ") + kCreationSavepoint);
  try {
    // There is no RELEASE on success: the commit inside this call ends the transaction, and the
    // savepoint with it.
    return create_template_from_system_fields(s, user_id, cabinet_id, type);
  } catch (const sql::DatabaseError& e) {
    // Other failures are not a sign of a concurrent creation, so they go to the caller without any
    // rollback here.
    if (e.kind != sql::ErrorKind::unique_violation) throw;
    // The transaction state is asked again because the savepoint exists only while that
    // transaction is open. Rolling back to it keeps the caller's earlier writes; with nothing of
    // the caller's pending, the whole transaction can go.
    if (caller_pending && s.in_transaction()) s.execute(std::string("ROLLBACK TO SAVEPOINT ") + kCreationSavepoint);
    else s.rollback();
    // If the search still finds no default, the clash was on something else, such as another key,
    // and the rethrow below passes on the original error.
    if (auto t = find_default(s, user_id, cabinet_id, type)) return *t;
    throw;
  }
}

// Builds unsaved rows only and touches no session; template and tab ids are left unset for
// write_tabs to deal with.
std::vector<form_templates::PlannedTab<models::kAssessmentTemplates>> BilanTemplateService::builtin_layout(
    const std::string& type) {
  const auto builtin_tabs = bilan_builtins::system_tabs(type);
  const auto now = sql::utc_now();
  std::vector<form_templates::PlannedTab<models::kAssessmentTemplates>> plan;
  // A type without a built-in entry still gets one tab, so its template is not bare. This tab has
  // no fields and is not marked as a system tab.
  if (builtin_tabs.empty()) {
    BilanTemplateTab tab;
    tab.name = "Contenu";
    tab.technical_name = "contenu";
    tab.created_at = now;
    plan.push_back({std::move(tab), {}});
  }
  int tab_order = 0;
  // Tab orders come from the position in the table, 0, 1, 2 and so on, as the built-in tabs carry
  // none; the fields bring their own.
  for (const auto& builtin : builtin_tabs) {
    // The reference into the vector holds only until the next emplace_back, so each round takes a
    // new one and uses it up within the round.
    auto& planned = plan.emplace_back();
    BilanTemplateTab& tab = planned.tab;
    const auto display = bilan_builtins::tab_name(type, builtin.technical_name);
    // A tab without a display name shows its technical name, capitalised.
    tab.name = display ? std::string(*display) : text::latin_capitalize(builtin.technical_name);
    tab.technical_name = std::string(builtin.technical_name);
    tab.order = tab_order++;
    tab.is_system = true;
    tab.created_at = now;
    for (const auto& d : builtin.fields) {
      BilanTemplateField f;
      f.field_type = std::string(d.field_type);
      f.label = std::string(d.label);
      f.technical_name = std::string(d.technical_name);
      // An empty text is legal in the table and stands for no properties. It must not reach parse,
      // which throws on empty input.
      f.properties = d.properties.empty() ? Json::object() : Json::parse(d.properties);
      f.order = d.order;
      f.width = d.width.empty() ? "full" : std::string(d.width);
      f.is_system = d.is_system;
      f.created_at = f.updated_at = now;
      planned.fields.push_back(std::move(f));
    }
  }
  return plan;
}

// The read-only counterpart of get_or_create_default_template: a missing default gives nothing and
// creates nothing.
std::optional<BilanTemplate> BilanTemplateService::find_default_template(sql::Session& s, std::int64_t user_id,
                                                                         std::int64_t cabinet_id,
                                                                         const std::string& type) {
  return find_default(s, user_id, cabinet_id, type);
}

// Writes the type if needed, the template, its tabs and its fields under a single commit, so other
// sessions see either the complete template or none of it. It does not look for an existing
// default; a clash surfaces as a database error that create_default_or_read_again handles.
BilanTemplate BilanTemplateService::create_template_from_system_fields(sql::Session& s, std::int64_t user_id,
                                                                       std::int64_t cabinet_id,
                                                                       const std::string& type) {
  std::int64_t type_id = 0;
  if (auto found = assessment_type_id(s, cabinet_id, type)) type_id = *found;
  else type_id = create_assessment_type(s, cabinet_id, type);

  BilanTemplate t;
  t.cabinet_id = cabinet_id;
  t.user_id = user_id;
  t.assessment_type_id = type_id;
  // The type is stored both as an id and as text, so either lookup query can find the row
  // afterwards. Name, version and default flag keep the model's initial values.
  t.type_bilan_legacy = type;
  // Inserted before the layout is written because the tabs need the template's id.
  t = BilanTemplate::create(s, std::move(t));

  auto plan = builtin_layout(type);
  form_templates::write_tabs(s, t.id, plan);
  s.commit();
  return t;
}

BilanTemplate BilanTemplateService::clone_template(sql::Session& s, std::int64_t template_id,
                                                   const std::string& new_name, std::int64_t user_id,
                                                   std::int64_t cabinet_id) {
  // Searching inside the practice makes a template of another practice look the same as one that
  // does not exist.
  auto source = BilanTemplate::find_in_cabinet(s, template_id, cabinet_id);
  if (!source)
    throw http::NotFound("Template " + std::to_string(template_id) + " non trouvé ou n'appartient pas au cabinet " +
                        std::to_string(cabinet_id));
  // Being in the same practice is not enough: only the owner may clone. From here on the source's
  // user and practice are those of the caller.
  if (source->user_id != user_id) throw http::Forbidden(kTemplateCloneRefused);

  BilanTemplate copy;
  copy.cabinet_id = source->cabinet_id;
  copy.user_id = source->user_id;
  copy.set_type_bilan(s, source->type_bilan(s));
  copy.name = new_name;
  copy.version = 1;
  // Keeps the copy out of the default lookups, which ask for is_default = true, so the source goes
  // on being the one in use.
  copy.is_default = false;
  copy = BilanTemplate::create(s, std::move(copy));

  // Loads the fields of all tabs at once, keyed by tab id, instead of one query per tab.
  auto fields = BilanTemplateTab::fields_by_tab(s, source->id);
  const auto now = sql::utc_now();
  std::vector<form_templates::PlannedTab<models::kAssessmentTemplates>> plan;
  for (const auto& tab : source->tabs(s)) {
    auto& planned = plan.emplace_back();
    planned.tab = tab;
    // The tab is copied whole, then its id is cleared so that it counts as a new row; the new
    // parent is the copy.id given to write_tabs. The fields are treated the same way below.
    planned.tab.id = 0;
    planned.tab.created_at = now;
    // For a tab without fields, the index operator adds an empty list to this local map, and the
    // loop does nothing.
    for (const auto& f : fields[tab.id]) {
      BilanTemplateField& copied = planned.fields.emplace_back(f);
      copied.id = 0;
      copied.created_at = copied.updated_at = now;
    }
  }
  form_templates::write_tabs(s, copy.id, plan);
  s.commit();
  return copy;
}

namespace {

// The rows of one statement travel as one JSON list bound to :rows and unpacked by the database, so a
// structure of any size is written in one statement per table, without pasting a value.
struct StructureBatchSql {
  // The AS v(...) list gives each JSON member its SQL type. properties travels as text inside the
  // row and is cast to JSON only on assignment; "order" is quoted because it is an SQL keyword.
  static constexpr const char* kFieldsPostgres =
      "UPDATE bilan_template_fields AS f SET label = v.label, properties = CAST(v.properties AS JSON),"
      " \"order\" = v.\"order\", width = v.width, enabled = v.enabled, updated_at = :now"
      " FROM json_to_recordset(CAST(:rows AS JSON))"
      " AS v(id BIGINT, label TEXT, properties TEXT, \"order\" INTEGER, width TEXT, enabled BOOLEAN)"
      " WHERE f.id = v.id";
  // The same update where json_to_recordset does not exist: json_each yields one row per list
  // element and json_extract picks its members. The member names must match the columns that
  // plan_fields passes to batch_row.
  static constexpr const char* kFieldsSqlite =
      "UPDATE bilan_template_fields SET label = v.label, properties = v.properties, \"order\" = v.\"order\","
      " width = v.width, enabled = v.enabled, updated_at = :now"
      " FROM (SELECT json_extract(value, '$.id') AS id, json_extract(value, '$.label') AS label,"
      " json_extract(value, '$.properties') AS properties, json_extract(value, '$.order') AS \"order\","
      " json_extract(value, '$.width') AS width, json_extract(value, '$.enabled') AS enabled"
      " FROM json_each(:rows)) AS v WHERE bilan_template_fields.id = v.id";
  // With rows [{"id":7,"name":"Suivi","order":2,"enabled":true}] only tab 7 changes. No updated_at
  // is set on tabs, just as the row-by-row path sets none.
  static constexpr const char* kTabsPostgres =
      "UPDATE bilan_template_tabs AS t SET name = v.name, \"order\" = v.\"order\", enabled = v.enabled"
      " FROM json_to_recordset(CAST(:rows AS JSON)) AS v(id BIGINT, name TEXT, \"order\" INTEGER, enabled BOOLEAN)"
      " WHERE t.id = v.id";
  static constexpr const char* kTabsSqlite =
      "UPDATE bilan_template_tabs SET name = v.name, \"order\" = v.\"order\", enabled = v.enabled"
      " FROM (SELECT json_extract(value, '$.id') AS id, json_extract(value, '$.name') AS name,"
      " json_extract(value, '$.order') AS \"order\", json_extract(value, '$.enabled') AS enabled"
      " FROM json_each(:rows)) AS v WHERE bilan_template_tabs.id = v.id";
  // The DELETE texts end in an open parenthesis because execute_over_ids completes them with the
  // ids. kDeleteTabValues opens two, which is why its call passes "))" as the ending.
  static constexpr const char* kDeleteFieldValues = "DELETE FROM bilan_field_values WHERE field_id IN (";
  static constexpr const char* kDeleteFields = "DELETE FROM bilan_template_fields WHERE id IN (";
  static constexpr const char* kDeleteTabValues =
      "DELETE FROM bilan_field_values WHERE field_id IN (SELECT id FROM bilan_template_fields WHERE tab_id IN (";
  static constexpr const char* kDeleteTabFields = "DELETE FROM bilan_template_fields WHERE tab_id IN (";
  static constexpr const char* kDeleteTabs = "DELETE FROM bilan_template_tabs WHERE id IN (";
};

constexpr const char* kStructureSavepoint = "bilan_structure_batch";

// What a structure save writes, gathered per statement.
struct StructureBatch {
  // The parked lists hold the rows that move and also those that go, so a dropped row's id appears
  // in both its parked and its dropped list.
  std::vector<std::int64_t> parked_tabs, parked_fields, dropped_fields, dropped_tabs;
  Json tab_rows = Json::array(), field_rows = Json::array();
  // These point into the submitted JSON instead of copying it, so that JSON must outlive the batch
  // and stay unchanged until it is written.
  std::vector<const Json*> new_tabs;                               // their entries, fields included
  std::vector<std::pair<std::int64_t, const Json*>> new_fields;  // into kept tabs: tab id and entry

  // False for a save that changes nothing in tabs or fields; the write then needs no savepoint and
  // no statement.
  bool writes() const {
    return !parked_tabs.empty() || !parked_fields.empty() || !dropped_fields.empty() || !dropped_tabs.empty() ||
           !tab_rows.empty() || !field_rows.empty() || !new_tabs.empty() || !new_fields.empty();
  }
};

// One row of a batch: its id and the named columns of its update parameters. Nothing when a text is
// longer than its column, or holds a NUL character, which the drivers and the databases' JSON readers
// do not treat alike.
std::optional<Json> batch_row(const char* table, std::int64_t id, const sql::Params& params,
                              std::initializer_list<const char*> columns) {
  try {
    // Checked here because the batch binds all its rows as one text, where the individual columns
    // can no longer be measured.
    sql::check_lengths(table, params);
  } catch (const sql::DatabaseError&) {
    return std::nullopt;  // refused at its write, after whatever the writes before it meet
  }
  // A braced list of pairs that begin with a text becomes a JSON object in nlohmann, so this is
  // {"id": 7} for id 7 and not a nested list.
  Json row = {{"id", id}};
  for (const char* column : columns) {
    // Picks out the requested columns by name and leaves the other parameters of the model's
    // update aside.
    for (const auto& [name, value] : params) {
      if (name != column) continue;
      const auto& v = value.storage();
      // The JSON kind follows the parameter's kind, so a flag stays true or false and an order
      // stays a number when the database unpacks them. Whatever is neither text, flag nor integer
      // becomes null.
      if (const auto* text = std::get_if<std::string>(&v)) {
        if (text->find('\0') != std::string::npos) return std::nullopt;
        row[column] = *text;
      } else if (const auto* b = std::get_if<bool>(&v)) {
        row[column] = *b;
      } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
        row[column] = *n;
      } else {
        row[column] = nullptr;
      }
      break;
    }
  }
  return row;
}

// Returns a reference, never a copy: plan_fields and plan_structure keep or follow addresses of
// the entries, which would dangle with a temporary. The static empty list serves the absent case.
const Json& entry_list(const Json& entries) {
  static const Json kNone = Json::array();
  return entries.is_array() ? entries : kNone;
}

// The fields of a kept tab into the batch: what moves is parked, what changes is written, what the
// list leaves out goes. False when the list must be applied row by row.
bool plan_fields(StructureBatch& b, const BilanTemplateTab& tab, const Json& entries,
                 const std::vector<BilanTemplateField>& existing) {
  std::vector<bool> kept(existing.size(), false), moved(existing.size(), false);
  for (const Json& entry : entry_list(entries)) {
    const auto m = match_entry(entry, existing);
    const int order = required_order(entry);
    // Parked rows sit at minus their ids, so an order of -12 could meet the parked row 12. On any
    // false return the half-filled batch is useless, and plan_structure discards it.
    if (order < 0) return false;
    if (!m) {
      // Not refused here: the row-by-row path makes the same finding and raises the refusal
      // itself.
      if (!form_templates::entry_member(entry, "field_type").is_string()) return false;
      b.new_fields.emplace_back(tab.id, &entry);
      continue;
    }
    // Two entries for one row would put two versions of it into a single UPDATE, where the last
    // entry could not be relied on to win.
    if (kept[*m]) return false;
    kept[*m] = true;
    // Changes go into a copy, because the row-by-row path may still need the rows as they were
    // read.
    BilanTemplateField f = existing[*m];
    moved[*m] = f.order != order;
    std::string label = required_text(entry, "label");
    Json properties = form_templates::entry_properties(entry);
    std::string width = width_of(entry);
    const bool enabled = flag(entry, "enabled", true);
    // The same comparison as in apply_fields. An unchanged field adds no row to the batch, so its
    // updated_at stays as it was.
    if (!moved[*m] && f.label == label && f.properties == properties && f.width == width && f.enabled == enabled)
      continue;
    f.label = std::move(label);
    f.properties = std::move(properties);
    f.order = order;
    f.width = std::move(width);
    f.enabled = enabled;
    auto row = batch_row("bilan_template_fields", f.id, BilanTemplateField::fields().update_params(f),
                         {"label", "properties", "order", "width", "enabled"});
    if (!row) return false;
    b.field_rows.push_back(std::move(*row));
  }
  for (std::size_t i = 0; i < existing.size(); ++i) {
    if (!kept[i]) b.dropped_fields.push_back(existing[i].id);
    // A dropped row is parked too: the deletes run last, and its old order must be free before
    // that.
    if (!kept[i] || moved[i]) b.parked_fields.push_back(existing[i].id);
  }
  return true;
}

// The whole save as a batch, or nothing when it must go row by row: where a row is named twice, or an
// order below zero could meet a parked one, the order of the writes decides the outcome.
std::optional<StructureBatch> plan_structure(
    const Json& tabs, const std::vector<BilanTemplateTab>& existing_tabs,
    const std::vector<std::optional<std::size_t>>& matches, const std::vector<bool>& kept,
    const std::vector<bool>& moved, const std::unordered_map<std::int64_t, std::vector<BilanTemplateField>>& fields) {
  // Reads its arguments and changes none of them, so giving up at any point leaves the row-by-row
  // path a full and untouched starting state.
  StructureBatch b;
  std::vector<bool> seen(existing_tabs.size(), false);
  static const std::vector<BilanTemplateField> kNoFields;
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    const Json& entry = tabs[i];
    const int order = required_order(entry);
    if (order < 0) return std::nullopt;
    if (!matches[i]) {
      // The fields of a new tab are examined now because they are created inside the savepoint,
      // where write_structure_batch catches database errors only; a refusal raised there would
      // pass it by.
      for (const Json& field : entry_list(field_entries(entry)))
        if (required_order(field) < 0 || !form_templates::entry_member(field, "field_type").is_string()) return std::nullopt;
      b.new_tabs.push_back(&entry);
      continue;
    }
    // A second entry for the same tab depends on what the first one wrote, which one UPDATE cannot
    // express.
    if (seen[*matches[i]]) return std::nullopt;
    seen[*matches[i]] = true;
    BilanTemplateTab tab = existing_tabs[*matches[i]];
    std::string name = required_text(entry, "name");
    const bool enabled = flag(entry, "enabled", true);
    // A tab whose own columns are unchanged adds no row, but its fields are still planned below.
    if (moved[*matches[i]] || tab.name != name || tab.enabled != enabled) {
      tab.name = std::move(name);
      tab.order = order;
      tab.enabled = enabled;
      auto row = batch_row("bilan_template_tabs", tab.id, BilanTemplateTab::fields().update_params(tab),
                           {"name", "order", "enabled"});
      if (!row) return std::nullopt;
      b.tab_rows.push_back(std::move(*row));
    }
    const auto it = fields.find(tab.id);
    // Looked up with find and passed by reference, so the map keeps its lists for apply_fields in
    // case the batch is abandoned.
    if (!plan_fields(b, tab, field_entries(entry), it == fields.end() ? kNoFields : it->second)) return std::nullopt;
  }
  for (std::size_t i = 0; i < existing_tabs.size(); ++i) {
    if (!kept[i]) b.dropped_tabs.push_back(existing_tabs[i].id);
    if (!kept[i] || moved[i]) b.parked_tabs.push_back(existing_tabs[i].id);
  }
  return b;
}

// Writes the batch in the row-by-row path's order of effects: parking, the kept rows, the new ones, then
// what goes. Inside a savepoint: when a statement fails, what the batch wrote is undone and the caller
// applies the structure row by row, whose first failing write names the fault as it always has.
bool write_structure_batch(sql::Session& s, std::int64_t template_id, const StructureBatch& b, sql::Timestamp now) {
  // Nothing to write counts as success, so the caller goes straight to its commit, which still
  // stores the raised version number.
  if (!b.writes()) return true;
  const bool pg = s.is_postgresql();
  std::string tab_rows, field_rows;
  try {
    // dump throws on text that is not valid UTF-8. Both are done before the savepoint is opened,
    // so this exit leaves nothing to undo.
    tab_rows = b.tab_rows.dump();
    field_rows = b.field_rows.dump();
  } catch (const nlohmann::json::exception&) {
    return false;  // a text that is not UTF-8: the row-by-row path binds it as it is
  }
  s.execute(std::string("SAVEPOINT ") + kStructureSavepoint);
  try {
    // Tabs and fields are both parked before any real order is written, which frees every order
    // that the statements below may assign.
    park_orders(s, "bilan_template_tabs", b.parked_tabs);
    park_orders(s, "bilan_template_fields", b.parked_fields);
    if (!b.tab_rows.empty())
      s.execute(pg ? StructureBatchSql::kTabsPostgres : StructureBatchSql::kTabsSqlite, {{"rows", tab_rows}});
    for (const Json* entry : b.new_tabs) {
      // New tabs go one by one, since each must return its id before its fields can be inserted.
      const auto tab = create_tab(s, template_id, *entry, now);
      for (const Json& field : entry_list(field_entries(*entry))) create_field(s, tab.id, field, now);
    }
    if (!b.field_rows.empty())
      s.execute(pg ? StructureBatchSql::kFieldsPostgres : StructureBatchSql::kFieldsSqlite,
                {{"rows", field_rows}, {"now", now}});
    for (const auto& [tab_id, entry] : b.new_fields) create_field(s, tab_id, *entry, now);
    // The record's own columns are never touched: a built-in field left out loses only its place here.
    execute_over_ids(s, StructureBatchSql::kDeleteFieldValues, b.dropped_fields);
    // The values went first because they refer to these fields.
    execute_over_ids(s, StructureBatchSql::kDeleteFields, b.dropped_fields);
    // Finds the values through the tabs' field rows, so it has to run before the next statement
    // removes those rows. The tabs themselves go last, once nothing belongs to them.
    execute_over_ids(s, StructureBatchSql::kDeleteTabValues, b.dropped_tabs, "))");
    execute_over_ids(s, StructureBatchSql::kDeleteTabFields, b.dropped_tabs);
    execute_over_ids(s, StructureBatchSql::kDeleteTabs, b.dropped_tabs);
  } catch (const sql::DatabaseError& e) {
    // Without a connection there is no savepoint to return to and no row-by-row path to try, so
    // the error goes up as it is.
    if (e.kind == sql::ErrorKind::connection_lost) throw;
    QN_LOG_DEBUG("Structure du template {} écrite ligne à ligne après: {}", template_id, e.what());
    // Needed before any further statement: PostgreSQL refuses all others in a transaction after a
    // failure until it is rolled back to a savepoint. The savepoint itself stays open and ends
    // with the transaction.
    s.execute(std::string("ROLLBACK TO SAVEPOINT ") + kStructureSavepoint);
    return false;
  }
  s.execute(std::string("RELEASE SAVEPOINT ") + kStructureSavepoint);
  return true;
}

}  // namespace

// Replaces the tabs and fields of a template by the submitted list: entries that name a row update
// it, the others create one, and rows nobody names are deleted with their values. A refusal during
// the check leaves by exception before the commit.
BilanTemplate BilanTemplateService::update_template_structure(sql::Session& s, std::int64_t template_id,
                                                              const Json& tabs, std::int64_t user_id,
                                                              std::optional<std::int64_t> cabinet_id) {
  // Without a practice the template is searched by id alone, and the ownership test below is what
  // limits access.
  auto t = cabinet_id ? BilanTemplate::find_in_cabinet(s, template_id, *cabinet_id) : BilanTemplate::find(s, template_id);
  if (!t) throw http::NotFound("Template " + std::to_string(template_id) + " non trouvé ou n'appartient pas au cabinet");
  // Only the owner, default templates included: a colleague's save would delete the owner's fields and
  // every value entered in them.
  if (t->user_id != user_id) throw http::Forbidden(kTemplateEditRefused);
  if (!tabs.is_array()) form_templates::refuse_structure("liste d'onglets attendue");

  const auto now = sql::utc_now();
  // Raised on each accepted save, even when no tab or field differs. It is written before the
  // entries are checked but becomes permanent only with one of the commits below.
  t->version += 1;
  t->updated_at = now;
  t->save(s);

  auto existing_tabs = t->tabs(s);
  auto fields = BilanTemplateTab::fields_by_tab(s, t->id);
  std::vector<std::optional<std::size_t>> matches;
  std::vector<bool> kept(existing_tabs.size(), false), is_parked(existing_tabs.size(), false);
  // This pass checks the whole list and only records matches; no tab or field is written until
  // each entry has passed. matches[i] belongs to tabs[i], while kept and is_parked go by existing
  // tab.
  for (const Json& entry : tabs) {
    if (!entry.is_object()) form_templates::refuse_structure("onglet non objet");
    required_text(entry, "name");
    const int order = required_order(entry);
    check_field_entries(field_entries(entry));
    auto m = match_entry(entry, existing_tabs);
    if (m) {
      kept[*m] = true;
      // A tab at 2 that is submitted at 2 keeps its place and is not parked; submitted at 3, it
      // must give up its old order first.
      if (existing_tabs[*m].order != order) is_parked[*m] = true;
    }
    matches.push_back(m);
  }
  // A save is written in a few statements whatever the template's size; row by row only where the
  // batch cannot be sure to end as the row-by-row writes would.
  if (auto batch = plan_structure(tabs, existing_tabs, matches, kept, is_parked, fields))
    if (write_structure_batch(s, t->id, *batch, now)) {
      // The template's new version and the structure become visible together. When either step
      // above fails, execution goes on below with the unchanged matches and lists.
      s.commit();
      return *t;
    }

  // Parked at minus their ids first, so that no new order collides with an old one under the unique keys.
  std::vector<std::int64_t> parked;
  for (std::size_t i = 0; i < existing_tabs.size(); ++i)
    if (!kept[i] || is_parked[i]) parked.push_back(existing_tabs[i].id);
  park_orders(s, "bilan_template_tabs", parked);

  for (std::size_t i = 0; i < tabs.size(); ++i) {
    const Json& entry = tabs[i];
    const std::string name = required_text(entry, "name");
    const int order = required_order(entry);
    const bool enabled = flag(entry, "enabled", true);
    if (matches[i]) {
      // Taken by reference, so a second entry for the same tab is compared with what the first one
      // wrote, not with the state before the save.
      BilanTemplateTab& tab = existing_tabs[*matches[i]];
      // A parked tab is written even if it looks unchanged, because the database holds its parked
      // order while this object still shows the old one.
      if (is_parked[*matches[i]] || tab.name != name || tab.order != order || tab.enabled != enabled) {
        tab.name = name;
        tab.order = order;
        tab.enabled = enabled;
        tab.save(s);
        is_parked[*matches[i]] = false;
      }
      auto it = fields.find(tab.id);
      apply_fields(s, tab, field_entries(entry),
                   it == fields.end() ? std::vector<BilanTemplateField>{} : std::move(it->second));
      // The list has been moved from, so it is removed and a repeated entry for this tab starts
      // from no fields rather than from a moved-from vector.
      if (it != fields.end()) fields.erase(it);
      continue;
    }
    const auto tab = create_tab(s, t->id, entry, now);
    // With no existing fields each entry is new, so this amounts to creating them all in list
    // order.
    apply_fields(s, tab, field_entries(entry), {});
  }
  for (std::size_t i = 0; i < existing_tabs.size(); ++i) {
    // Last, as in the batch: the tabs that stay have their final orders by now.
    if (kept[i]) continue;
    form_templates::delete_tab<models::kAssessmentTemplates>(s, existing_tabs[i].id);
  }
  s.commit();
  return *t;
}

// The template is that of the practitioner who owns the assessment, not of whoever asks. The call
// may create and commit a default if that practitioner has none for the type.
std::optional<BilanTemplate> BilanTemplateService::get_template_for_bilan(sql::Session& s, std::int64_t bilan_id,
                                                                          std::optional<std::int64_t> cabinet_id) {
  auto bilan = models::Bilan::find(s, bilan_id);
  // An assessment of another practice is answered like one that does not exist.
  if (!bilan || (cabinet_id && bilan->cabinet_id != *cabinet_id)) return std::nullopt;
  return get_or_create_default_template(s, bilan->orthophoniste_id, bilan->cabinet_id, bilan->type_bilan(s));
}

std::string BilanTemplateService::render_field_html(const BilanTemplateField& field) {
  return render_field_html(field, Json(), "field");
}

// Returns one form element as markup, chosen by the field's kind. Values and property texts pass
// through esc before they enter an attribute or content.
std::string BilanTemplateService::render_field_html(const BilanTemplateField& field, const Json& value,
                                                    std::string_view name_prefix) {
  // The id keeps the fixed prefix that the label's "for" refers to, while the name follows
  // name_prefix: field 12 with prefix "value" has id "field_12" and name "value_12".
  const std::string id = "field_" + std::to_string(field.id);
  const std::string name = esc(std::string(name_prefix) + "_" + std::to_string(field.id));
  const std::string& kind = field.field_type;
  const bool required = json_truthy(field.get_property("required"));
  const std::string required_attr = required ? " required" : "";
  const std::string label_element = "<label for=\"" + id + "\" class=\"form-label\">" + label_markup(field) +
                                    (required ? " <span class=\"text-red-500\">*</span>" : "") + "</label>";
  const std::string checked = json_truthy(value) ? " checked" : "";

  if (kind == "section") {
    std::string level = "h2";
    const Json style = field.get_property("style");
    if (style.is_string()) {
      const auto& s = style.get_ref<const std::string&>();
      // Only h1 to h6 are accepted, since the text becomes the tag name itself; "h7", "H3" or
      // "div" leave the h2 default in place.
      if (s.size() == 2 && s[0] == 'h' && s[1] >= '1' && s[1] <= '6') level = s;
    }
    return "<" + level + " class=\"template-section\">" + label_markup(field) + "</" + level + ">";
  }
  if (kind == "text") {
    return "<div class=\"form-group\">" + label_element + "<input type=\"text\" id=\"" + id + "\" name=\"" + name +
           "\" value=\"" + esc(shown_value(value)) + "\" placeholder=\"" + esc(property_text(field, "placeholder")) +
           "\" class=\"form-control\"" + required_attr + "></div>";
  }
  if (kind == "textarea") {
    // A textarea has no value attribute: its text stands between the tags, and its height is 3
    // rows unless the property says otherwise.
    return "<div class=\"form-group\">" + label_element + "<textarea id=\"" + id + "\" name=\"" + name +
           "\" rows=\"" + esc(property_text(field, "rows", "3")) + "\" placeholder=\"" +
           esc(property_text(field, "placeholder")) + "\" class=\"form-control\"" + required_attr + ">" +
           esc(shown_value(value)) + "</textarea></div>";
  }
  if (kind == "number") {
    // Absent limits give min="" and max="", which browsers treat as no limit.
    return "<div class=\"form-group\">" + label_element + "<input type=\"number\" id=\"" + id + "\" name=\"" + name +
           "\" value=\"" + esc(shown_value(value)) + "\" placeholder=\"" + esc(property_text(field, "placeholder")) +
           "\" min=\"" + esc(property_text(field, "min")) + "\" max=\"" + esc(property_text(field, "max")) +
           "\" class=\"form-control\"" + required_attr + "></div>";
  }
  if (kind == "select") {
    // The empty first option is what the browser shows when no listed option equals the stored
    // value.
    std::string html = "<div class=\"form-group\">" + label_element + "<select id=\"" + id + "\" name=\"" + name +
                       "\" class=\"form-control\"" + required_attr + "><option value=\"\">Sélectionner...</option>";
    const Json options = field.get_property("options");
    if (options.is_array()) {
      for (const auto& option : options) {
        const std::string text = esc(models::value_text_form(option));
        // The stored value is compared as JSON, not as displayed text, so the number 1 equals 1.0
        // but not the text "1".
        html += "<option value=\"" + text + "\"" + (option == value ? " selected" : "") + ">" + text + "</option>";
      }
    }
    return html + "</select></div>";
  }
  if (kind == "checkbox") {
    // A browser sends "1" for a ticked box and nothing at all for an unticked one, so the receiver
    // must read a missing name as unticked.
    return "<div class=\"form-group\"><label class=\"checkbox-label\"><input type=\"checkbox\" id=\"" + id +
           "\" name=\"" + name + "\" value=\"1\" class=\"form-checkbox\"" + checked + "> " + label_markup(field) +
           "</label></div>";
  }
  if (kind == "toggle") {
    return "<div class=\"form-group\"><span class=\"form-label\">" + label_markup(field) +
           "</span><label class=\"toggle-switch\"><input type=\"checkbox\" id=\"" + id + "\" name=\"" + name +
           "\" value=\"1\" class=\"sr-only\"" + checked + "><span class=\"toggle-slider\"></span></label></div>";
  }
  // An unknown kind yields a visible message instead of an exception, so the other fields of the
  // form still render.
  return "<div class=\"text-red-500\">Type de champ non supporté: " + esc(kind) + "</div>";
}

void BilanTemplateService::save_field_values(sql::Session& s, std::int64_t bilan_id,
                                             const std::map<std::int64_t, Json>& values) {
  // Passes false for skip_unchanged and commits right after, so this is the call for a caller with
  // nothing else to write.
  upsert_field_values(s, bilan_id, {values.begin(), values.end()}, false);
  s.commit();
}

// Issues no commit of its own, which lets a caller put the values in one transaction with other
// writes.
void BilanTemplateService::upsert_field_values(sql::Session& s, std::int64_t bilan_id,
                                               const std::vector<std::pair<std::int64_t, Json>>& values,
                                               bool skip_unchanged) {
  form_templates::upsert_values<models::kAssessmentTemplates>(s, bilan_id, values, skip_unchanged);
}

std::map<std::int64_t, Json> BilanTemplateService::get_field_values(sql::Session& s, std::int64_t bilan_id) {
  return form_templates::field_values<models::kAssessmentTemplates>(s, bilan_id);
}

// The same search as find_default for the acting user, with a log entry after each step that tells
// by which key the template was found.
std::optional<BilanTemplate> BilanTemplateService::find_own_default(sql::Session& s, const services::Actor& actor,
                                                                    const std::string& type) {
  QN_LOG_INFO("[SAVE_TEMPLATE] Recherche du template: user_id={}, cabinet_id={}, type={}", actor.user_id,
              actor.cabinet_id, type);
  const auto& q = template_sql();
  if (auto type_id = assessment_type_id(s, actor.cabinet_id, type)) {
    auto r = s.query_one(q.default_by_type, {{"user_id", actor.user_id},
                                             {"cabinet_id", actor.cabinet_id},
                                             {"type_id", *type_id},
                                             {"yes", true}});
    QN_LOG_INFO("[SAVE_TEMPLATE] Par type_id={}: {}", *type_id, r ? "trouvé" : "aucun");
    // Without a row the search goes on with the legacy text, even though the type exists.
    if (r) return BilanTemplate::fields().from_row(*r);
  }
  auto r = s.query_one(q.default_by_legacy,
                       {{"user_id", actor.user_id}, {"cabinet_id", actor.cabinet_id}, {"type", type}, {"yes", true}});
  QN_LOG_INFO("[SAVE_TEMPLATE] Par type_bilan_legacy={}: {}", type, r ? "trouvé" : "aucun");
  if (r) return BilanTemplate::fields().from_row(*r);
  return std::nullopt;
}

BilanTemplate BilanTemplateService::reset_template(sql::Session& s, const services::Actor& actor, const std::string& type) {
  // Without an own default there is nothing to delete, and the call simply creates one. The
  // deleted template's edits are not carried over: the new one starts from the built-in layout.
  if (auto old = find_own_default(s, actor, type)) {
    form_templates::delete_template<models::kAssessmentTemplates>(s, old->id);
    s.commit();
  }
  // Called directly, not through create_default_or_read_again, so a unique key clash here reaches
  // the caller as a database error.
  return create_template_from_system_fields(s, actor.user_id, actor.cabinet_id, type);
}

// Renders the form without values for display, leaving out disabled tabs with all their fields,
// and disabled fields within the tabs shown.
std::string BilanTemplateService::preview_html(sql::Session& s, const BilanTemplate& t) {
  auto fields = BilanTemplateTab::fields_by_tab(s, t.id);
  std::vector<std::string> parts;
  for (const auto& tab : t.tabs(s)) {
    if (!tab.enabled) continue;
    parts.push_back("<h2>" + esc(tab.name) + "</h2>");
    parts.push_back("<div class=\"template-preview-grid\" style=\"display:grid;grid-template-columns:1fr 1fr;gap:1rem\">");
    auto it = fields.find(tab.id);
    if (it != fields.end()) {
      for (const auto& f : it->second) {
        if (!f.enabled) continue;
        // The grid has two columns: "full" spans both, and any other width takes one, so two such
        // fields in a row sit side by side.
        const char* cell = f.width == "full" ? "<div style=\"grid-column:span 2\">" : "<div>";
        parts.push_back(cell + render_field_html(f, Json(), "field") + "</div>");
      }
    }
    parts.push_back("</div>");
  }
  std::string html;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The newline goes between parts only: three parts give two newlines, and a template without
    // enabled tabs gives an empty text.
    if (i) html += '\n';
    html += parts[i];
  }
  return html;
}

}  // namespace qn::services
