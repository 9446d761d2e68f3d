/*
 * Builds and runs the batched SQL that stores form templates and the values entered in them. Model
 * rows become named parameters through insert_params, multi_row_insert turns a slice of them into
 * one statement, and insert_rows or upsert_values runs the slices in turn. The kind-specific texts
 * come from one cached TemplateWriteSql per template kind, so the same code serves different sets
 * of tables. Tabs are written before fields, because a field row needs its tab's id; deletes go
 * the other way, from the values up to the template.
 */
#include "app/services/form_templates/template_service.hpp"

#include <algorithm>
#include <unordered_map>

#include "app/services/form_templates/template_texts.hpp"
#include "framework/http/user_error.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"
#include "framework/text/latin_case.hpp"

namespace qn::services::form_templates {

using models::FieldValue;
using models::TemplateField;
using models::TemplateKind;
using models::TemplateTab;

namespace {

// Rows per multi-row statement: far below SQLite's bound on parameters whatever the column count. SQLite
// finds a named parameter by walking the statement's list of names, so its statements stay short.
constexpr std::size_t kRowsPerStatement = 200;
constexpr std::size_t kSqliteRowsPerStatement = 25;

// Chosen per call from the session's database: anything that is not PostgreSQL gets the smaller
// batch.
std::size_t rows_per_statement(const sql::Session& s) {
  return s.is_postgresql() ? kRowsPerStatement : kSqliteRowsPerStatement;
}

std::string blanks_to_underscores(std::string v) {
  for (char& c : v)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = '_';
  return v;
}

// "INSERT INTO table (columns) VALUES (...), (...)" over rows[start, end), all with the same columns.
std::string multi_row_insert(const std::string& table, const std::vector<sql::Params>& rows, std::size_t start,
                             std::size_t end, sql::Params& params) {
  std::string columns, values;
  for (std::size_t i = start; i < end; ++i) {
    values += i == start ? "(" : ", (";
    bool first = true;
    for (const auto& [name, value] : rows[i]) {
      // The column list comes from the first row alone and later values are placed by position, so
      // every row must list its columns in the same order. The quotes let a reserved word such as
      // order serve as a column name.
      if (i == start) columns += (first ? "\"" : ", \"") + name + "\"";
      // The suffix counts from the start of the batch, not from row 0: with start = 25, the column
      // label of row 26 binds as :label_1. Full batches with the same columns therefore share one
      // statement text.
      std::string placeholder = name + "_" + std::to_string(i - start);
      values += (first ? ":" : ", :") + placeholder;
      first = false;
      params.emplace_back(std::move(placeholder), value);
    }
    values += ")";
  }
  return "INSERT INTO " + table + " (" + columns + ") VALUES " + values;
}

// Inserts the rows (each the insert parameters of one model row, all with the same columns) a batch per
// statement. Texts longer than their columns are refused before any write.
void insert_rows(sql::Session& s, const std::string& table, const std::vector<sql::Params>& rows) {
  for (const auto& r : rows) sql::check_lengths(table, r);
  const std::size_t per_statement = rows_per_statement(s);
  // 60 rows on SQLite go as [0, 25), [25, 50) and [50, 60); an empty list runs no statement.
  for (std::size_t start = 0; start < rows.size(); start += per_statement) {
    sql::Params params;
    const auto statement = multi_row_insert(table, rows, start, std::min(rows.size(), start + per_statement), params);
    s.execute(statement, params);
  }
}

// The statement texts of one template kind, assembled from the table names in K. The parameter :id
// is a template's, a tab's or a field's id according to the member's prefix. Each delete covers a
// single table and finds its rows through the tables above it.
template <const TemplateKind& K>
struct TemplateWriteSql {
  const std::string tab_orders = std::string("SELECT id, \"order\" FROM ") + K.tabs_table + " WHERE template_id = :id";
  const std::string template_values = std::string("DELETE FROM ") + K.values_table +
                                      " WHERE field_id IN (SELECT f.id FROM " + K.fields_table + " f JOIN " +
                                      K.tabs_table + " t ON t.id = f.tab_id WHERE t.template_id = :id)";
  const std::string template_fields = std::string("DELETE FROM ") + K.fields_table + " WHERE tab_id IN (SELECT id FROM " +
                                      K.tabs_table + " WHERE template_id = :id)";
  const std::string template_tabs = std::string("DELETE FROM ") + K.tabs_table + " WHERE template_id = :id";
  const std::string template_row = std::string("DELETE FROM ") + K.templates_table + " WHERE id = :id";
  const std::string tab_values = std::string("DELETE FROM ") + K.values_table + " WHERE field_id IN (SELECT id FROM " +
                                 K.fields_table + " WHERE tab_id = :id)";
  const std::string tab_fields = std::string("DELETE FROM ") + K.fields_table + " WHERE tab_id = :id";
  const std::string tab_row = std::string("DELETE FROM ") + K.tabs_table + " WHERE id = :id";
  const std::string field_values = std::string("DELETE FROM ") + K.values_table + " WHERE field_id = :id";
  const std::string field_row = std::string("DELETE FROM ") + K.fields_table + " WHERE id = :id";
  // Needs a unique key on exactly the record column and field_id. created_at is left out of the
  // SET list, so a row written over keeps its first creation time.
  const std::string upsert_tail = std::string(" ON CONFLICT (") + K.record_column +
                                  ", field_id) DO UPDATE SET value_text = excluded.value_text,"
                                  " value_json = excluded.value_json, updated_at = excluded.updated_at";
  // The JSON column has no equality on PostgreSQL: its texts are compared, as this code writes them.
  const std::string unchanged_postgres = std::string(" WHERE ") + K.values_table +
                                         ".value_text IS DISTINCT FROM excluded.value_text OR " + K.values_table +
                                         ".value_json::text IS DISTINCT FROM excluded.value_json::text";
  // IS NOT treats null as an ordinary value. With <>, a change from or to null would compare as
  // null and the row would not be updated.
  const std::string unchanged_sqlite = std::string(" WHERE ") + K.values_table +
                                       ".value_text IS NOT excluded.value_text OR " + K.values_table +
                                       ".value_json IS NOT excluded.value_json";
};

template <const TemplateKind& K>
const TemplateWriteSql<K>& write_sql() {
  // One static per instantiation of K: the strings are built on the first call for that kind and
  // reused afterwards, so the reference returned stays valid.
  static const TemplateWriteSql<K> q;
  return q;
}

}  // namespace

void refuse_structure(const std::string& why) {
  throw http::UserError(kTemplateStructureInvalid, 400, std::string(kTemplateStructureInvalid) + " : " + why);
}

// Returns a reference either into entry or to one shared null, so entry must outlive the result.
// An entry that is not an object has no members to find and also reads as null.
const Json& entry_member(const Json& entry, const char* name) {
  static const Json kAbsent;
  auto it = entry.find(name);
  return it == entry.end() ? kAbsent : *it;
}

// An explicit null is treated like an absent member and gives {}; an array, a string or a number
// is refused.
Json entry_properties(const Json& entry) {
  const Json& v = entry_member(entry, "properties");
  if (v.is_null()) return Json::object();
  if (!v.is_object()) refuse_structure("membre properties non objet");
  return v;
}

// Each blank is replaced separately and runs are not merged: "Tab  name" with two spaces gives
// "tab__name".
std::string tab_technical_name(const std::string& name) { return blanks_to_underscores(text::latin_lower(name)); }

std::string field_technical_name(const std::string& label) { return "custom_" + tab_technical_name(label); }

// Works in two rounds because a field row cannot be built for good until its tab has an id. The
// orders within the plan must be distinct, as they are the only link between a planned tab and its
// inserted row. The tabs' ids and the fields' tab_id are set in the caller's plan; the fields' own
// ids are not read back.
template <const TemplateKind& K>
void write_tabs(sql::Session& s, std::int64_t template_id, std::vector<PlannedTab<K>>& plan) {
  if (plan.empty()) return;
  std::vector<sql::Params> tab_rows;
  tab_rows.reserve(plan.size());
  for (auto& p : plan) {
    p.tab.template_id = template_id;
    tab_rows.push_back(TemplateTab<K>::fields().insert_params(p.tab));
  }
  // insert_rows would check the fields too, but only after the tabs were written. Checking here
  // keeps an overlong field text from being found halfway; tab_id is not yet filled in at this
  // point.
  for (const auto& p : plan)
    for (const auto& f : p.fields) sql::check_lengths(K.fields_table, TemplateField<K>::fields().insert_params(f));
  insert_rows(s, K.tabs_table, tab_rows);
  std::unordered_map<std::int64_t, std::int64_t> id_by_order;
  // Reads every tab of the template, including those that were there before; only the orders in
  // the plan are looked up below.
  for (const sql::Row& r : s.query(write_sql<K>().tab_orders, {{"id", template_id}}))
    id_by_order[r.get<std::int64_t>("order")] = r.get<std::int64_t>("id");
  std::vector<TemplateField<K>> fields;
  for (auto& p : plan) {
    // at() throws if no row came back with this order, rather than attaching the fields to a tab
    // id of 0.
    p.tab.id = id_by_order.at(p.tab.order);
    for (auto& f : p.fields) {
      f.tab_id = p.tab.id;
      fields.push_back(f);
    }
  }
  write_fields<K>(s, fields);
}

template <const TemplateKind& K>
void write_fields(sql::Session& s, const std::vector<TemplateField<K>>& fields) {
  std::vector<sql::Params> rows;
  rows.reserve(fields.size());
  for (const auto& f : fields) rows.push_back(TemplateField<K>::fields().insert_params(f));
  insert_rows(s, K.fields_table, rows);
}

// The head must end just after the opening parenthesis of the list, which the default tail closes.
// 1200 ids run as three statements of 500, 500 and 200, each numbering its parameters from i0
// again; with no ids nothing runs, so no empty IN list is ever sent.
void execute_over_ids(sql::Session& s, std::string_view head, const std::vector<std::int64_t>& ids,
                      std::string_view tail) {
  constexpr std::size_t kIdsPerStatement = 500;
  for (std::size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
    const std::size_t end = std::min(ids.size(), start + kIdsPerStatement);
    std::string statement(head);
    sql::Params params;
    params.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      std::string name = "i" + std::to_string(i - start);
      statement += (i > start ? ", :" : ":") + name;
      params.emplace_back(std::move(name), ids[i]);
    }
    s.execute(statement.append(tail), params);
  }
}

// The row with id 42 takes order -42. Ids are distinct within a table, so parked rows cannot
// collide with one another either. The orders are only placeholders until the caller writes the
// final ones.
void park_orders(sql::Session& s, const char* table, const std::vector<std::int64_t>& ids) {
  execute_over_ids(s, std::string("UPDATE ") + table + " SET \"order\" = -id WHERE id IN (", ids);
}

// The order of the four statements matters: the values are found through the fields and tabs, and
// the fields through the tabs. Were the tabs deleted first, the subqueries would match nothing and
// the rows below would stay behind.
template <const TemplateKind& K>
void delete_template(sql::Session& s, std::int64_t template_id) {
  const auto& q = write_sql<K>();
  const sql::Params id{{"id", template_id}};
  s.execute(q.template_values, id);
  s.execute(q.template_fields, id);
  s.execute(q.template_tabs, id);
  s.execute(q.template_row, id);
}

// Values go before fields for the same reason as in delete_template: their subquery looks up the
// tab's fields.
template <const TemplateKind& K>
void delete_tab(sql::Session& s, std::int64_t tab_id) {
  const auto& q = write_sql<K>();
  const sql::Params id{{"id", tab_id}};
  s.execute(q.tab_values, id);
  s.execute(q.tab_fields, id);
  s.execute(q.tab_row, id);
}

template <const TemplateKind& K>
void delete_field(sql::Session& s, std::int64_t field_id) {
  const auto& q = write_sql<K>();
  const sql::Params id{{"id", field_id}};
  s.execute(q.field_values, id);
  s.execute(q.field_row, id);
}

// Reduces the input to one entry per field, builds the rows, then sends them in batches as inserts
// ending in the conflict clause.
template <const TemplateKind& K>
void upsert_values(sql::Session& s, std::int64_t record_id, const std::vector<std::pair<std::int64_t, Json>>& values,
                   bool skip_unchanged) {
  if (values.empty()) return;
  // One row per field: PostgreSQL refuses an upsert that reaches the same row twice.
  std::vector<const std::pair<std::int64_t, Json>*> last;
  {
    // Maps a field id to its position in last, so a repeat replaces the earlier pointer in place:
    // (7, a), (9, b), (7, c) leaves (7, c), (9, b). The pointers refer to the caller's vector,
    // which does not change during the call.
    std::unordered_map<std::int64_t, std::size_t> at;
    for (const auto& v : values) {
      auto [it, added] = at.emplace(v.first, last.size());
      if (added) last.push_back(&v);
      else last[it->second] = &v;
    }
  }
  // Taken once, so every row of this call carries the same time whichever batch it falls in.
  const auto now = sql::utc_now();
  std::vector<sql::Params> rows;
  rows.reserve(last.size());
  for (const auto* v : last) {
    FieldValue<K> row;
    row.record_id = record_id;
    row.field_id = v->first;
    row.set_value(v->second);
    row.created_at = row.updated_at = now;
    rows.push_back(FieldValue<K>::fields().insert_params(row));
  }
  const auto& q = write_sql<K>();
  // Without the WHERE part each conflicting row is rewritten and its updated_at moves, even when
  // the value is the same. The two databases need different texts for a comparison that copes with
  // null.
  const std::string tail =
      q.upsert_tail + (skip_unchanged ? (s.is_postgresql() ? q.unchanged_postgres : q.unchanged_sqlite) : "");
  const std::size_t per_statement = rows_per_statement(s);
  for (std::size_t start = 0; start < rows.size(); start += per_statement) {
    sql::Params params;
    auto statement = multi_row_insert(K.values_table, rows, start, std::min(rows.size(), start + per_statement), params);
    s.execute(statement + tail, params);
  }
}

template <const TemplateKind& K>
std::map<std::int64_t, Json> field_values(sql::Session& s, std::int64_t record_id) {
  return FieldValue<K>::values_of(s, record_id);
}

// The template bodies live in this source file, so other units can link only against the kinds
// instantiated here. A new kind needs its own line below, and a new template function its own line
// in the macro.
#define QN_FORM_TEMPLATE_WRITES(K)                                                                                    \
  template void write_tabs<K>(sql::Session&, std::int64_t, std::vector<PlannedTab<K>>&);                               \
  template void write_fields<K>(sql::Session&, const std::vector<TemplateField<K>>&);                                  \
  template void delete_template<K>(sql::Session&, std::int64_t);                                                       \
  template void delete_tab<K>(sql::Session&, std::int64_t);                                                            \
  template void delete_field<K>(sql::Session&, std::int64_t);                                                          \
  template void upsert_values<K>(sql::Session&, std::int64_t, const std::vector<std::pair<std::int64_t, Json>>&, bool); \
  template std::map<std::int64_t, Json> field_values<K>(sql::Session&, std::int64_t);

QN_FORM_TEMPLATE_WRITES(models::kAssessmentTemplates)
QN_FORM_TEMPLATE_WRITES(models::kSessionTemplates)
#undef QN_FORM_TEMPLATE_WRITES

}  // namespace qn::services::form_templates
