/*
 * Stores form templates (tabs, their fields and the values filled in for a record) for two kinds
 * of record, with one set of templates compiled once per TemplateKind. The kind supplies table
 * names, key names and a few behaviour flags, from which the models and the SQL text are built on
 * first use. Reading goes from rows through the models to objects, then to JSON, either as flat
 * field lists or as a tree of parents and children. Writing goes through create and save, neither
 * of which commits here. A value lives in a text column or a JSON column, and set_value and
 * get_value keep the two consistent.
 */
#include "app/models/form_template.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "app/utils/display_filters.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"

namespace qn::models {

using namespace qn::sql;
using nlohmann::ordered_json;

// The classes below take this object by reference as a template argument, so its address
// identifies the kind and its members are read wherever a table or a rule depends on the kind.
// With these flags, disabled fields stay in a tab's JSON, the tab and field JSON carry no dates,
// and save writes updated_at as the object holds it.
const TemplateKind kAssessmentTemplates{
    .templates_table = "bilan_templates",
    .tabs_table = "bilan_template_tabs",
    .fields_table = "bilan_template_fields",
    .values_table = "bilan_field_values",
    .record_table = "bilans",
    .record_column = "bilan_id",
    .owner = TemplateKind::Owner::practitioner,
    .field_types = {"section", "text", "textarea", "number", "select", "multiselect", "checkbox", "checkboxgroup",
                    "radio", "toggle", "image"},
    .tab_model = "BilanTemplateTab",
    .field_model = "BilanTemplateField",
    .value_model = "BilanFieldValue",
    .tab_order_key = "uq_tab_template_order",
    .tab_name_key = "uq_tab_template_technical_name",
    .field_order_key = "uq_field_tab_order",
    .field_name_key = "uq_field_tab_technical_name",
    .value_key = "uq_value_bilan_field",
    // Installations from before the key may hold two rows of one field (two saves that crossed): the
    // latest value stays.
    .value_key_merge = "updated_at",
    .value_index = "idx_field_value_bilan_field",
    .tab_lists_enabled_fields_only = false,
    .dated_objects = false,
    .save_stamps_updated_at = false,
    .template_missing = "Template non trouvé ou permission refusée",
    .tab_missing = "Onglet non trouvé ou permission refusée",
    .field_missing = "Champ non trouvé ou permission refusée",
    .field_update_missing = "Champ non trouvé ou accès refusé",
    .not_owner = "Permission refusée",
    .audit_resource = "bilan_template",
    .audit_update = "template_update",
    .audit_reset = "template_reset",
};

// Differs from the assessment kind in behaviour as well as in names: templates belong to the
// practice, disabled fields are left out of a tab's JSON, tabs and fields show their dates, and
// save stamps updated_at itself.
const TemplateKind kSessionTemplates{
    .templates_table = "session_templates",
    .tabs_table = "session_template_tabs",
    .fields_table = "session_template_fields",
    .values_table = "session_field_values",
    .record_table = "seances_reeducation",
    .record_column = "seance_id",
    .owner = TemplateKind::Owner::practice,
    // Session templates have no file field: "slider" in the place of "image".
    .field_types = {"section", "text", "textarea", "number", "select", "multiselect", "checkbox", "checkboxgroup",
                    "radio", "toggle", "slider"},
    .tab_model = "SessionTemplateTab",
    .field_model = "SessionTemplateField",
    .value_model = "SessionFieldValue",
    .tab_order_key = "uq_session_tab_template_order",
    .tab_name_key = "uq_session_tab_template_technical_name",
    .field_order_key = "uq_session_field_tab_order",
    .field_name_key = "uq_session_field_tab_technical_name",
    .value_key = "uq_session_value_seance_field",
    .value_key_merge = "",
    .value_index = "idx_session_field_value_seance_field",
    .tab_lists_enabled_fields_only = true,
    .dated_objects = true,
    .save_stamps_updated_at = true,
    .template_missing = "Template non trouvé ou permission refusée",
    .tab_missing = "Onglet non trouvé ou permission refusée",
    .field_missing = "Champ non trouvé ou permission refusée",
    .field_update_missing = "Champ non trouvé ou accès refusé",
    .not_owner = "Permission refusée",
    .audit_resource = "session_template",
    .audit_update = "session_template_update",
    .audit_reset = "session_template_reset",
};

template <const TemplateKind& K>
const char* const TemplateField<K>::kModelName = K.field_model;
template <const TemplateKind& K>
const char* const TemplateTab<K>::kModelName = K.tab_model;
template <const TemplateKind& K>
const char* const FieldValue<K>::kModelName = K.value_model;

// ---- Models

template <const TemplateKind& K>
const Model<TemplateTab<K>>& TemplateTab<K>::fields() {
  using T = TemplateTab<K>;
  // Built on the first call and shared afterwards, one per kind. The two keys cover a tab's
  // position and its technical name within one template, so exchanging the positions of two tabs
  // one save at a time passes through a duplicate order.
  static const Model<T> m{
      K.tabs_table,
      {{&T::id, col::id()},
       {&T::template_id, col::integer("template_id").not_null().refs(K.templates_table, OnDelete::cascade)},
       {&T::name, col::string("name", 100).not_null()},
       {&T::technical_name, col::string("technical_name", 100).not_null()},
       {&T::order, col::integer("order").not_null().default_to(0)},
       {&T::is_system, col::boolean("is_system").not_null().default_to(false)},
       {&T::enabled, col::boolean("enabled").not_null().default_to(true)},
       field(&T::created_at, col::date_time("created_at").not_null()).insert_only()},
      {{K.tab_order_key, {"template_id", "order"}}, {K.tab_name_key, {"template_id", "technical_name"}}}};
  return m;
}

template <const TemplateKind& K>
const Model<TemplateField<K>>& TemplateField<K>::fields() {
  using F = TemplateField<K>;
  // Position and technical name are keyed per tab, not per template: two tabs may each hold a
  // field of the same technical name. Deleting a tab takes its fields along through the cascade.
  static const Model<F> m{
      K.fields_table,
      {{&F::id, col::id()},
       {&F::tab_id, col::integer("tab_id").not_null().refs(K.tabs_table, OnDelete::cascade)},
       {&F::field_type, col::string("field_type", 20).not_null()},
       {&F::label, col::string("label", 200).not_null()},
       {&F::technical_name, col::string("technical_name", 100).not_null()},
       {&F::properties, col::json("properties")},
       {&F::order, col::integer("order").not_null().default_to(0)},
       {&F::width, col::string("width", 10).not_null().default_to("full")},
       {&F::enabled, col::boolean("enabled").not_null().default_to(true)},
       {&F::is_system, col::boolean("is_system").not_null().default_to(false)},
       field(&F::created_at, col::date_time("created_at").not_null()).insert_only(),
       {&F::updated_at, col::date_time("updated_at").not_null()}},
      {{K.field_order_key, {"tab_id", "order"}}, {K.field_name_key, {"tab_id", "technical_name"}}}};
  return m;
}

template <const TemplateKind& K>
const Model<FieldValue<K>>& FieldValue<K>::fields() {
  using V = FieldValue<K>;
  // A value hangs on both its record and its field, and goes when either is deleted. The key on
  // the pair leaves one row per field of a record, which values_of relies on when it maps field
  // ids to values.
  static const Model<V> m{
      K.values_table,
      {{&V::id, col::id()},
       {&V::record_id, col::integer(K.record_column).not_null().refs(K.record_table, OnDelete::cascade)},
       {&V::field_id, col::integer("field_id").indexed().not_null().refs(K.fields_table, OnDelete::cascade)},
       {&V::value_text, col::text("value_text")},
       {&V::value_json, col::json("value_json")},
       field(&V::created_at, col::date_time("created_at").not_null()).insert_only(),
       {&V::updated_at, col::date_time("updated_at").not_null()}},
      {{K.value_key, {K.record_column, "field_id"}, K.value_key_merge}},
      {{K.value_index, {K.record_column, "field_id"}}}};
  return m;
}

// Tables come parents first: fields refer to tabs, and values refer to fields. The kind is
// recognised by its address, so a copy of kSessionTemplates would get the assessment tables.
std::vector<Table> form_template_tables(const TemplateKind& kind) {
  if (&kind == &kSessionTemplates)
    return {TemplateTab<kSessionTemplates>::fields().table(), TemplateField<kSessionTemplates>::fields().table(),
            FieldValue<kSessionTemplates>::fields().table()};
  return {TemplateTab<kAssessmentTemplates>::fields().table(), TemplateField<kAssessmentTemplates>::fields().table(),
          FieldValue<kAssessmentTemplates>::fields().table()};
}

namespace {

// The statement texts of one kind, assembled once. Only names from the kind and the models are
// concatenated; ids and flags are bound as parameters at each call.
template <const TemplateKind& K>
struct FormTemplateSql {
  const std::string tabs = "SELECT " + TemplateTab<K>::fields().select_list() + " FROM " + K.tabs_table +
                           " WHERE template_id = :id ORDER BY \"order\", id";
  // A tab row does not hold its practice, so the join to the template checks it. An id that
  // belongs to another practice gives no row, just like an id that does not exist.
  const std::string tab_in_cabinet = "SELECT " + TemplateTab<K>::fields().select_list("t") + " FROM " +
                                     K.tabs_table + " t JOIN " + K.templates_table +
                                     " tp ON tp.id = t.template_id WHERE t.id = :id AND tp.cabinet_id = :cabinet_id";
  const std::string tab_fields = "SELECT " + TemplateField<K>::fields().select_list() + " FROM " + K.fields_table +
                                 " WHERE tab_id = :id ORDER BY \"order\", id";
  // A field is two steps away from its practice, hence the joins through the tab and then the
  // template.
  const std::string field_in_cabinet = "SELECT " + TemplateField<K>::fields().select_list("f") + " FROM " +
                                       K.fields_table + " f JOIN " + K.tabs_table + " t ON t.id = f.tab_id JOIN " +
                                       K.templates_table +
                                       " tp ON tp.id = t.template_id WHERE f.id = :id AND tp.cabinet_id = :cabinet_id";
  // The fields of a whole template (only the enabled ones when the kind lists no other), for its tree in
  // one statement.
  const std::string template_fields =
      "SELECT " + TemplateField<K>::fields().select_list("f") + " FROM " + K.fields_table + " f JOIN " +
      K.tabs_table + " t ON t.id = f.tab_id WHERE t.template_id = :id" +
      (K.tab_lists_enabled_fields_only ? " AND f.enabled = :yes" : "") + " ORDER BY f.tab_id, f.\"order\", f.id";
  const std::string values_of = "SELECT " + FieldValue<K>::fields().select_list() + " FROM " + K.values_table +
                                " WHERE " + K.record_column + " = :record_id";
};

template <const TemplateKind& K>
const FormTemplateSql<K>& form_template_statements() {
  // Built at the first call rather than at program start, since the texts need the models' column
  // lists, which are themselves built on first use.
  static const FormTemplateSql<K> q;
  return q;
}

ordered_json form_template_time(const std::optional<Timestamp>& t) {
  return t ? ordered_json(format_iso(*t)) : ordered_json(nullptr);
}

// Python's repr of a float: fixed notation for exponents from -4 to 15, else scientific with at least
// two exponent digits; always a fractional part or an exponent.
std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // The shortest scientific form that reads back as the same double takes at most 24 characters,
  // so the buffer cannot run out.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const bool negative = sci.front() == '-';
  if (negative) sci.erase(0, 1);
  const auto e = sci.find('e');
  std::string digits = sci.substr(0, e);
  // Leaves the significant digits alone, with the exponent giving the place of the point: 1234.5
  // is written 1.2345e+03, which becomes digits "12345" and exponent 3.
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::stoi(sci.substr(e + 1));
  std::string out = negative ? "-" : "";
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      // The whole part has exponent + 1 digits. For 1234.5 that is 4, giving "1234" and "5"; for
      // 100 the digits are just "1", padded with two zeros to "100.0".
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= whole) {
        out += digits + std::string(whole - digits.size(), '0') + ".0";
      } else {
        out += digits.substr(0, whole) + "." + digits.substr(whole);
      }
    } else {
      // 0.00012 has digits "12" and exponent -4, so three zeros follow the point before the
      // digits.
      out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    return out;
  }
  // 1e16 is past the fixed range and gives "1e+16"; 1.5e-7 gives "1.5e-07", the zero being added
  // below for a one-digit exponent.
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  const int magnitude = std::abs(exponent);
  out += exponent < 0 ? "e-" : "e+";
  if (magnitude < 10) out += "0";
  return out + std::to_string(magnitude);
}

// Builds the node of field i and, by recursion, those of its descendants. Fields are moved out of
// `enabled`, which works because nest() lists each index at most once, either among the roots or
// under a single parent; an index listed twice would yield an emptied field.
template <const TemplateKind& K>
NestedTemplateField<K> nested_node(std::vector<TemplateField<K>>& enabled,
                                   const std::vector<std::vector<std::size_t>>& children, std::size_t i) {
  NestedTemplateField<K> node{std::move(enabled[i]), {}};
  node.children.reserve(children[i].size());
  for (std::size_t c : children[i]) node.children.push_back(nested_node<K>(enabled, children, c));
  return node;
}

}  // namespace

// The text stored for a single value. Whole numbers keep all their digits, since signed and
// unsigned are converted apart from floats; a float always shows that it is one, so 3.0 becomes
// "3.0". Null gives an empty text, which is why set_value handles null before calling this.
std::string value_text_form(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::null: return {};
    case ordered_json::value_t::string: return value.get<std::string>();
    case ordered_json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case ordered_json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case ordered_json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case ordered_json::value_t::number_float: return float_text(value.get<double>());
    default: return value.dump();
  }
}

// ---- TemplateTab

template <const TemplateKind& K>
TemplateTab<K> TemplateTab<K>::create(Session& s, TemplateTab t) {
  // A creation time given by the caller is kept; only an empty one is filled in. The object is the
  // caller's copy, so the id is known only from the returned one.
  if (!t.created_at) t.created_at = utc_now();
  t.id = s.insert(K.tabs_table, fields().insert_params(t));
  return t;
}

// Tabs have no updated_at column, so this writes the object as it is and can be const, unlike the
// save of fields and values.
template <const TemplateKind& K>
void TemplateTab<K>::save(Session& s) const {
  s.update(K.tabs_table, id, fields().update_params(*this));
}

// Answers nothing both for an unknown tab and for one of another practice, so the caller cannot
// tell the two apart.
template <const TemplateKind& K>
std::optional<TemplateTab<K>> TemplateTab<K>::find_in_cabinet(Session& s, std::int64_t id, std::int64_t cabinet_id) {
  auto r = s.query_one(form_template_statements<K>().tab_in_cabinet, {{"id", id}, {"cabinet_id", cabinet_id}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

template <const TemplateKind& K>
std::vector<TemplateTab<K>> TemplateTab<K>::of_template(Session& s, std::int64_t template_id) {
  std::vector<TemplateTab> out;
  for (const Row& r : s.query(form_template_statements<K>().tabs, {{"id", template_id}}))
    out.push_back(fields().from_row(r));
  return out;
}

// Gives disabled fields too, for both kinds: to_dict and nest do their own filtering. It costs one
// statement per tab, so a whole template goes through fields_by_tab instead.
template <const TemplateKind& K>
std::vector<TemplateField<K>> TemplateTab<K>::template_fields(Session& s) const {
  std::vector<TemplateField<K>> out;
  for (const Row& r : s.query(form_template_statements<K>().tab_fields, {{"id", id}}))
    out.push_back(TemplateField<K>::fields().from_row(r));
  return out;
}

template <const TemplateKind& K>
std::vector<NestedTemplateField<K>> TemplateTab<K>::nested_fields(Session& s) const {
  return nest(template_fields(s));
}

// Turns a flat list into a tree using the parent name kept in each field's properties. Take "s"
// (order 0), "x" with parent "s" (order 1) and "y" without a parent (order 2): children[0] is {1},
// the roots are {0, 2}, and the result is "s" holding "x", then "y". The list is taken by value
// because its fields are moved into the tree.
template <const TemplateKind& K>
std::vector<NestedTemplateField<K>> TemplateTab<K>::nest(std::vector<TemplateField<K>> tab_fields) {
  // Stable, so fields of equal order keep the sequence they arrived in.
  std::stable_sort(tab_fields.begin(), tab_fields.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
  std::vector<TemplateField<K>> enabled;
  // Disabled fields go before the names are indexed, so the children of a disabled parent find no
  // match and become roots instead of vanishing with it.
  for (auto& f : tab_fields)
    if (f.enabled) enabled.push_back(std::move(f));
  std::unordered_map<std::string, std::size_t> by_name;
  // All names are indexed before any parent is looked up, so a parent may come after its child in
  // the order. If a name occurs twice, emplace keeps the first.
  for (std::size_t i = 0; i < enabled.size(); ++i) by_name.emplace(enabled[i].technical_name, i);
  std::vector<std::vector<std::size_t>> children(enabled.size());
  std::vector<std::size_t> roots;
  for (std::size_t i = 0; i < enabled.size(); ++i) {
    // A parent name that matches no enabled field of this list, one from another tab included,
    // makes the field a root.
    auto it = by_name.find(enabled[i].parent_technical_name());
    if (it != by_name.end()) children[it->second].push_back(i);
    else roots.push_back(i);
  }
  // Built from the roots only: a field whose chain of parents loops never reaches one, so the depth of
  // the recursion is bounded by the number of fields.
  std::vector<NestedTemplateField<K>> out;
  out.reserve(roots.size());
  for (std::size_t r : roots) out.push_back(nested_node<K>(enabled, children, r));
  return out;
}

// Works on fields already loaded, so that tabs_json can serve many tabs without a statement for
// each. Pointers are sorted rather than the fields themselves, which leaves the caller's list
// untouched and copies nothing.
template <const TemplateKind& K>
ordered_json TemplateTab<K>::to_dict(const std::vector<TemplateField<K>>& tab_fields) const {
  std::vector<const TemplateField<K>*> shown;
  shown.reserve(tab_fields.size());
  for (const auto& f : tab_fields)
    if (f.enabled || !K.tab_lists_enabled_fields_only) shown.push_back(&f);
  std::stable_sort(shown.begin(), shown.end(), [](auto* a, auto* b) { return a->order < b->order; });
  ordered_json list = ordered_json::array();
  for (const auto* f : shown) list.push_back(f->to_dict());
  ordered_json out{{"id", id},       {"template_id", template_id}, {"name", name},
                   {"technical_name", technical_name}, {"order", order}, {"is_system", is_system},
                   {"enabled", enabled}};
  // The JSON keeps its keys in insertion order, so the date has to be added before "fields" to
  // stand ahead of it.
  if (K.dated_objects) out["created_at"] = form_template_time(created_at);
  out["fields"] = std::move(list);
  return out;
}

template <const TemplateKind& K>
ordered_json TemplateTab<K>::to_dict(Session& s) const {
  return to_dict(template_fields(s));
}

template <const TemplateKind& K>
std::unordered_map<std::int64_t, std::vector<TemplateField<K>>> TemplateTab<K>::fields_by_tab(Session& s,
                                                                                             std::int64_t template_id) {
  std::unordered_map<std::int64_t, std::vector<TemplateField<K>>> by_tab;
  Params params{{"id", template_id}};
  // The statement contains :yes only when this same flag is set, so the parameter is bound under
  // the same condition.
  if (K.tab_lists_enabled_fields_only) params.emplace_back("yes", true);
  for (const Row& r : s.query(form_template_statements<K>().template_fields, params)) {
    auto f = TemplateField<K>::fields().from_row(r);
    // std::move is only a cast here: tab_id is read for the key before push_back takes the field's
    // contents. Rows come sorted by tab, order and id, so each list is already in display order.
    by_tab[f.tab_id].push_back(std::move(f));
  }
  return by_tab;
}

// Uses two statements however many tabs there are: one for all the fields, one for the tabs. The
// tabs decide the sequence and disabled ones are included; the map is only looked up.
template <const TemplateKind& K>
ordered_json TemplateTab<K>::tabs_json(Session& s, std::int64_t template_id) {
  const auto by_tab = fields_by_tab(s, template_id);
  ordered_json tab_list = ordered_json::array();
  // A tab without fields has no entry in the map. A named empty list lets the conditional below
  // yield a reference in both cases, where a temporary would make it copy each tab's fields.
  static const std::vector<TemplateField<K>> kNoFields;
  for (const auto& tab : of_template(s, template_id)) {
    auto it = by_tab.find(tab.id);
    tab_list.push_back(tab.to_dict(it == by_tab.end() ? kNoFields : it->second));
  }
  return tab_list;
}

// ---- TemplateField

template <const TemplateKind& K>
TemplateField<K> TemplateField<K>::create(Session& s, TemplateField f) {
  if (!f.created_at) f.created_at = utc_now();
  // A new row carries the same time in both columns unless the caller gave an updated_at.
  if (!f.updated_at) f.updated_at = f.created_at;
  f.id = s.insert(K.fields_table, fields().insert_params(f));
  return f;
}

template <const TemplateKind& K>
void TemplateField<K>::save(Session& s) {
  // For assessments the stamp is left as it was loaded or set, so a caller that wants a new one
  // assigns it before saving.
  if (K.save_stamps_updated_at) updated_at = utc_now();
  s.update(K.fields_table, id, fields().update_params(*this));
}

template <const TemplateKind& K>
std::optional<TemplateField<K>> TemplateField<K>::find_in_cabinet(Session& s, std::int64_t id,
                                                                  std::int64_t cabinet_id) {
  auto r = s.query_one(form_template_statements<K>().field_in_cabinet, {{"id", id}, {"cabinet_id", cabinet_id}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

// The fallback serves when properties is not an object or lacks the name. A name stored with null
// counts as present and gives null, not the fallback. The answer is a copy, so changing it does
// not change the field.
template <const TemplateKind& K>
ordered_json TemplateField<K>::get_property(std::string_view name, const ordered_json& fallback) const {
  if (!properties.is_object()) return fallback;
  auto it = properties.find(name);
  return it == properties.end() ? fallback : *it;
}

template <const TemplateKind& K>
void TemplateField<K>::set_property(std::string_view name, ordered_json value) {
  // Anything other than an object, such as null or a list, is replaced by an empty object, and
  // what it held is dropped. The change stays in memory until save.
  if (!properties.is_object()) properties = ordered_json::object();
  properties[std::string(name)] = std::move(value);
}

// Empty when the property is missing or is not a text, so nest() can look the result up without
// checking its type.
template <const TemplateKind& K>
std::string TemplateField<K>::parent_technical_name() const {
  const ordered_json parent = get_property("parent_technical_name");
  return parent.is_string() ? parent.get<std::string>() : std::string();
}

template <const TemplateKind& K>
ordered_json TemplateField<K>::to_dict() const {
  const ordered_json stored_icon = get_property("icon");
  // The helpers receive the label as stored, and the plain label goes only into the output. A
  // stored icon that is not a text is passed on as an empty one.
  const std::string icon = utils::label_icon(label, stored_icon.is_string() ? stored_icon.get<std::string>() : "");
  ordered_json out{{"id", id},
                   {"tab_id", tab_id},
                   {"field_type", field_type},
                   {"label", utils::plain_ui_label(label)},
                   {"icon", icon},
                   {"technical_name", technical_name},
                   {"properties", utils::label_properties(label, properties)},
                   {"order", order},
                   {"width", width},
                   {"enabled", enabled},
                   {"is_system", is_system}};
  if (K.dated_objects) {
    out["created_at"] = form_template_time(created_at);
    out["updated_at"] = form_template_time(updated_at);
  }
  return out;
}

// ---- FieldValue

template <const TemplateKind& K>
FieldValue<K> FieldValue<K>::create(Session& s, FieldValue v) {
  if (!v.created_at) v.created_at = utc_now();
  if (!v.updated_at) v.updated_at = v.created_at;
  v.id = s.insert(K.values_table, fields().insert_params(v));
  return v;
}

template <const TemplateKind& K>
void FieldValue<K>::save(Session& s) {
  if (K.save_stamps_updated_at) updated_at = utc_now();
  s.update(K.values_table, id, fields().update_params(*this));
}

// JSON is looked at first, then text, then null. Single values come back as the text they were
// stored as: after set_value(3.5) this gives the string "3.5", and after true the string "True".
// An empty list is not null, so it comes back as an empty list.
template <const TemplateKind& K>
ordered_json FieldValue<K>::get_value() const {
  if (!value_json.is_null()) return value_json;
  if (value_text) return *value_text;
  return nullptr;
}

// Fills at most one of the two columns and clears the other: lists and objects go to JSON, single
// values to text, and null empties both.
template <const TemplateKind& K>
void FieldValue<K>::set_value(const ordered_json& value) {
  if (value.is_array() || value.is_object()) {
    value_json = value;
    value_text.reset();
    return;
  }
  // Has to be cleared even when a text follows. Going from ["a","b"] to "c", a list left here
  // would be what get_value finds first.
  value_json = nullptr;
  if (value.is_null()) value_text.reset();
  else value_text = value_text_form(value);
}

template <const TemplateKind& K>
ordered_json FieldValue<K>::to_dict() const {
  // The record's id appears under the kind's own column name, bilan_id or seance_id. Unlike tabs
  // and fields, values show their dates for both kinds.
  return {{"id", id},
          {K.record_column, record_id},
          {"field_id", field_id},
          {"value", get_value()},
          {"created_at", form_template_time(created_at)},
          {"updated_at", form_template_time(updated_at)}};
}

// Maps field ids to values for one record. A field never filled in has no row and so no entry,
// which differs from an entry holding null.
template <const TemplateKind& K>
std::map<std::int64_t, ordered_json> FieldValue<K>::values_of(Session& s, std::int64_t record_id) {
  std::map<std::int64_t, ordered_json> out;
  for (const Row& r : s.query(form_template_statements<K>().values_of, {{"record_id", record_id}})) {
    const auto row = fields().from_row(r);
    out[row.field_id] = row.get_value();
  }
  return out;
}

// The member definitions are in this source file, so other files can link only to the kinds
// instantiated here. A further kind needs its own three lines, and a branch in
// form_template_tables.
template struct TemplateField<kAssessmentTemplates>;
template struct TemplateField<kSessionTemplates>;
template struct TemplateTab<kAssessmentTemplates>;
template struct TemplateTab<kSessionTemplates>;
template struct FieldValue<kAssessmentTemplates>;
template struct FieldValue<kSessionTemplates>;

}  // namespace qn::models
