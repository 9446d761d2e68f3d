#include "app/models/bilan_template.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <unordered_map>

#include "app/models/assessment_type.hpp"
#include "app/utils/display_filters.hpp"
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
       {&BilanTemplate::user_id, col::integer("user_id").not_null().refs("users")},
       {&BilanTemplate::assessment_type_id, col::integer("assessment_type_id").refs("assessment_types")},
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

const Model<BilanTemplateTab>& BilanTemplateTab::fields() {
  static const Model<BilanTemplateTab> m{
      "bilan_template_tabs",
      {{&BilanTemplateTab::id, col::id()},
       {&BilanTemplateTab::template_id,
        col::integer("template_id").not_null().refs("bilan_templates", OnDelete::cascade)},
       {&BilanTemplateTab::name, col::string("name", 100).not_null()},
       {&BilanTemplateTab::technical_name, col::string("technical_name", 100).not_null()},
       {&BilanTemplateTab::order, col::integer("order").not_null().default_to(0)},
       {&BilanTemplateTab::is_system, col::boolean("is_system").not_null().default_to(false)},
       {&BilanTemplateTab::enabled, col::boolean("enabled").not_null().default_to(true)},
       field(&BilanTemplateTab::created_at, col::date_time("created_at").not_null()).insert_only()},
      {{"uq_tab_template_order", {"template_id", "order"}},
       {"uq_tab_template_technical_name", {"template_id", "technical_name"}}}};
  return m;
}

const Model<BilanTemplateField>& BilanTemplateField::fields() {
  static const Model<BilanTemplateField> m{
      "bilan_template_fields",
      {{&BilanTemplateField::id, col::id()},
       {&BilanTemplateField::tab_id,
        col::integer("tab_id").not_null().refs("bilan_template_tabs", OnDelete::cascade)},
       {&BilanTemplateField::field_type, col::string("field_type", 20).not_null()},
       {&BilanTemplateField::label, col::string("label", 200).not_null()},
       {&BilanTemplateField::technical_name, col::string("technical_name", 100).not_null()},
       {&BilanTemplateField::properties, col::json("properties")},
       {&BilanTemplateField::order, col::integer("order").not_null().default_to(0)},
       {&BilanTemplateField::width, col::string("width", 10).not_null().default_to("full")},
       {&BilanTemplateField::enabled, col::boolean("enabled").not_null().default_to(true)},
       {&BilanTemplateField::is_system, col::boolean("is_system").not_null().default_to(false)},
       field(&BilanTemplateField::created_at, col::date_time("created_at").not_null()).insert_only(),
       {&BilanTemplateField::updated_at, col::date_time("updated_at").not_null()}},
      {{"uq_field_tab_order", {"tab_id", "order"}}, {"uq_field_tab_technical_name", {"tab_id", "technical_name"}}}};
  return m;
}

const Model<BilanFieldValue>& BilanFieldValue::fields() {
  static const Model<BilanFieldValue> m{
      "bilan_field_values",
      {{&BilanFieldValue::id, col::id()},
       {&BilanFieldValue::bilan_id, col::integer("bilan_id").not_null().refs("bilans", OnDelete::cascade)},
       {&BilanFieldValue::field_id,
        col::integer("field_id").not_null().refs("bilan_template_fields", OnDelete::cascade)},
       {&BilanFieldValue::value_text, col::text("value_text")},
       {&BilanFieldValue::value_json, col::json("value_json")},
       field(&BilanFieldValue::created_at, col::date_time("created_at").not_null()).insert_only(),
       {&BilanFieldValue::updated_at, col::date_time("updated_at").not_null()}},
      // Installations from before the key may hold two rows of one field (two saves that crossed): the
      // latest value stays.
      {{"uq_value_bilan_field", {"bilan_id", "field_id"}, "updated_at"}},
      {{"idx_field_value_bilan_field", {"bilan_id", "field_id"}}}};
  return m;
}

std::vector<Table> bilan_template_tables() {
  return {BilanTemplate::fields().table(), BilanTemplateTab::fields().table(), BilanTemplateField::fields().table(),
          BilanFieldValue::fields().table()};
}

namespace {

struct BilanTemplateModelSql {
  const std::string select_template = "SELECT " + BilanTemplate::fields().select_list() + " FROM bilan_templates";
  const std::string find = select_template + " WHERE id = :id";
  const std::string find_in_cabinet = select_template + " WHERE id = :id AND cabinet_id = :cabinet_id";
  const std::string tabs = "SELECT " + BilanTemplateTab::fields().select_list() +
                           " FROM bilan_template_tabs WHERE template_id = :id ORDER BY \"order\", id";
  const std::string tab_fields = "SELECT " + BilanTemplateField::fields().select_list() +
                                 " FROM bilan_template_fields WHERE tab_id = :id ORDER BY \"order\", id";
  // Every field of a template, for the whole tree in one statement.
  const std::string template_fields = "SELECT " + BilanTemplateField::fields().select_list("f") +
                                      " FROM bilan_template_fields f JOIN bilan_template_tabs t ON t.id = f.tab_id"
                                      " WHERE t.template_id = :id ORDER BY f.tab_id, f.\"order\", f.id";
  static constexpr const char* kTypeName = "SELECT technical_name FROM assessment_types WHERE id = :id";
};
const BilanTemplateModelSql& template_statements() {
  static const BilanTemplateModelSql q;
  return q;
}

ordered_json template_time(const std::optional<Timestamp>& t) {
  return t ? ordered_json(format_iso(*t)) : ordered_json(nullptr);
}

// Python's repr of a float: fixed notation for exponents from -4 to 15, else scientific with at least
// two exponent digits; always a fractional part or an exponent.
std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const bool negative = sci.front() == '-';
  if (negative) sci.erase(0, 1);
  const auto e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::stoi(sci.substr(e + 1));
  std::string out = negative ? "-" : "";
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= whole) {
        out += digits + std::string(whole - digits.size(), '0') + ".0";
      } else {
        out += digits.substr(0, whole) + "." + digits.substr(whole);
      }
    } else {
      out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  const int magnitude = std::abs(exponent);
  out += exponent < 0 ? "e-" : "e+";
  if (magnitude < 10) out += "0";
  return out + std::to_string(magnitude);
}

}  // namespace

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

// ---- BilanTemplate

BilanTemplate BilanTemplate::create(Session& s, BilanTemplate t) {
  const auto now = utc_now();
  if (!t.created_at) t.created_at = now;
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
  if (cabinet_id) {
    if (auto type = AssessmentType::get_by_technical_name(s, cabinet_id, technical_name)) {
      assessment_type_id = type->id;
      return;
    }
  }
  type_bilan_legacy = technical_name;
}

std::vector<BilanTemplateTab> BilanTemplate::tabs(Session& s) const {
  std::vector<BilanTemplateTab> out;
  for (const auto& r : s.query(template_statements().tabs, {{"id", id}}))
    out.push_back(BilanTemplateTab::fields().from_row(r));
  return out;
}

ordered_json BilanTemplate::to_dict(Session& s) const {
  std::unordered_map<std::int64_t, std::vector<BilanTemplateField>> by_tab;
  for (const auto& r : s.query(template_statements().template_fields, {{"id", id}})) {
    auto f = BilanTemplateField::fields().from_row(r);
    by_tab[f.tab_id].push_back(std::move(f));
  }
  ordered_json tab_list = ordered_json::array();
  static const std::vector<BilanTemplateField> kNoFields;
  for (const auto& tab : tabs(s)) {
    auto it = by_tab.find(tab.id);
    tab_list.push_back(tab.to_dict(it == by_tab.end() ? kNoFields : it->second));
  }
  return {{"id", id},
          {"cabinet_id", cabinet_id},
          {"user_id", user_id},
          {"type_bilan", type_bilan(s)},
          {"name", name},
          {"version", version},
          {"is_default", is_default},
          {"created_at", template_time(created_at)},
          {"updated_at", template_time(updated_at)},
          {"tabs", std::move(tab_list)}};
}

// ---- BilanTemplateTab

BilanTemplateTab BilanTemplateTab::create(Session& s, BilanTemplateTab t) {
  if (!t.created_at) t.created_at = utc_now();
  t.id = s.insert("bilan_template_tabs", fields().insert_params(t));
  return t;
}

void BilanTemplateTab::save(Session& s) const { s.update("bilan_template_tabs", id, fields().update_params(*this)); }

std::vector<BilanTemplateField> BilanTemplateTab::template_fields(Session& s) const {
  std::vector<BilanTemplateField> out;
  for (const auto& r : s.query(template_statements().tab_fields, {{"id", id}}))
    out.push_back(BilanTemplateField::fields().from_row(r));
  return out;
}

std::vector<NestedField> BilanTemplateTab::nested_fields(Session& s) const { return nest(template_fields(s)); }

namespace {
NestedField nested_node(std::vector<BilanTemplateField>& enabled, const std::vector<std::vector<std::size_t>>& children,
                        std::size_t i) {
  NestedField node{std::move(enabled[i]), {}};
  node.children.reserve(children[i].size());
  for (std::size_t c : children[i]) node.children.push_back(nested_node(enabled, children, c));
  return node;
}
}  // namespace

std::vector<NestedField> BilanTemplateTab::nest(std::vector<BilanTemplateField> tab_fields) {
  std::stable_sort(tab_fields.begin(), tab_fields.end(),
                   [](const auto& a, const auto& b) { return a.order < b.order; });
  std::vector<BilanTemplateField> enabled;
  for (auto& f : tab_fields)
    if (f.enabled) enabled.push_back(std::move(f));
  std::map<std::string, std::size_t, std::less<>> by_name;
  for (std::size_t i = 0; i < enabled.size(); ++i) by_name.emplace(enabled[i].technical_name, i);
  std::vector<std::vector<std::size_t>> children(enabled.size());
  std::vector<std::size_t> roots;
  for (std::size_t i = 0; i < enabled.size(); ++i) {
    auto it = by_name.find(enabled[i].parent_technical_name());
    if (it != by_name.end()) children[it->second].push_back(i);
    else roots.push_back(i);
  }
  // Built from the roots only: a field whose chain of parents loops never reaches one.
  std::vector<NestedField> out;
  out.reserve(roots.size());
  for (std::size_t r : roots) out.push_back(nested_node(enabled, children, r));
  return out;
}

ordered_json BilanTemplateTab::to_dict(const std::vector<BilanTemplateField>& tab_fields) const {
  std::vector<const BilanTemplateField*> sorted;
  sorted.reserve(tab_fields.size());
  for (const auto& f : tab_fields) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->order < b->order; });
  ordered_json list = ordered_json::array();
  for (const auto* f : sorted) list.push_back(f->to_dict());
  return {{"id", id},           {"template_id", template_id}, {"name", name},       {"technical_name", technical_name},
          {"order", order},     {"is_system", is_system},     {"enabled", enabled}, {"fields", std::move(list)}};
}

ordered_json BilanTemplateTab::to_dict(Session& s) const { return to_dict(template_fields(s)); }

// ---- BilanTemplateField

BilanTemplateField BilanTemplateField::create(Session& s, BilanTemplateField f) {
  const auto now = utc_now();
  if (!f.created_at) f.created_at = now;
  if (!f.updated_at) f.updated_at = f.created_at;
  f.id = s.insert("bilan_template_fields", fields().insert_params(f));
  return f;
}

void BilanTemplateField::save(Session& s) const {
  s.update("bilan_template_fields", id, fields().update_params(*this));
}

ordered_json BilanTemplateField::get_property(std::string_view name, const ordered_json& fallback) const {
  if (!properties.is_object()) return fallback;
  auto it = properties.find(name);
  return it == properties.end() ? fallback : *it;
}

void BilanTemplateField::set_property(std::string_view name, ordered_json value) {
  if (!properties.is_object()) properties = ordered_json::object();
  properties[std::string(name)] = std::move(value);
}

std::string BilanTemplateField::parent_technical_name() const {
  auto parent = get_property("parent_technical_name");
  return parent.is_string() ? parent.get<std::string>() : std::string();
}

ordered_json BilanTemplateField::to_dict() const {
  const auto stored_icon = get_property("icon");
  const std::string icon = utils::label_icon(label, stored_icon.is_string() ? stored_icon.get<std::string>() : "");
  return {{"id", id},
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
}

// ---- BilanFieldValue

BilanFieldValue BilanFieldValue::create(Session& s, BilanFieldValue v) {
  const auto now = utc_now();
  if (!v.created_at) v.created_at = now;
  if (!v.updated_at) v.updated_at = v.created_at;
  v.id = s.insert("bilan_field_values", fields().insert_params(v));
  return v;
}

void BilanFieldValue::save(Session& s) const { s.update("bilan_field_values", id, fields().update_params(*this)); }

ordered_json BilanFieldValue::get_value() const {
  if (!value_json.is_null()) return value_json;
  if (value_text) return *value_text;
  return nullptr;
}

void BilanFieldValue::set_value(const ordered_json& value) {
  if (value.is_array() || value.is_object()) {
    value_json = value;
    value_text.reset();
    return;
  }
  value_json = nullptr;
  if (value.is_null()) value_text.reset();
  else value_text = value_text_form(value);
}

ordered_json BilanFieldValue::to_dict() const {
  return {{"id", id},
          {"bilan_id", bilan_id},
          {"field_id", field_id},
          {"value", get_value()},
          {"created_at", template_time(created_at)},
          {"updated_at", template_time(updated_at)}};
}

}  // namespace qn::models
