// The row writes both kinds of form template share (app/models/form_template.hpp): tabs and fields
// written in a few statements whatever their number, a template deleted with all it owns, and the field
// values of a record kept and read. Works in the caller's session and commits nothing: the kind's own
// service (the assessments', the sessions') decides what one unit of work holds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/form_template.hpp"

namespace qn::sql {
class Session;
}

namespace qn::services::form_templates {

using Json = nlohmann::ordered_json;

// The template editor's structure, read entry by entry the same way for both kinds: a member absent reads
// as null; "properties" is an object ({} when absent); anything else refuses the whole structure with
// http::UserError 400 kTemplateStructureInvalid (`why` for the log only).
[[noreturn]] void refuse_structure(const std::string& why);
const Json& entry_member(const Json& entry, const char* name);
Json entry_properties(const Json& entry);

// "Tab name" gives "tab_name": lower case, every blank turned into "_" (accents stay).
std::string tab_technical_name(const std::string& name);
// "Acuité visuelle" gives "custom_acuité_visuelle".
std::string field_technical_name(const std::string& label);

// A tab to write with its fields (their tab_id is filled in by write_tabs).
template <const models::TemplateKind& K>
struct PlannedTab {
  models::TemplateTab<K> tab;
  std::vector<models::TemplateField<K>> fields;
};

// Writes new tabs of a template, each with its new fields: the tabs in one statement per batch, their
// identifiers read back by order (unique within the template), the fields in one more per batch. Every
// text is checked against its column before any write. The planned tabs take their identifiers, the
// fields their tab's.
template <const models::TemplateKind& K>
void write_tabs(sql::Session& s, std::int64_t template_id, std::vector<PlannedTab<K>>& plan);

// Writes new fields into existing tabs, in one statement per batch.
template <const models::TemplateKind& K>
void write_fields(sql::Session& s, const std::vector<models::TemplateField<K>>& fields);

// The rows' orders (tabs or fields, by the table given) set to minus their ids, where no new order can
// collide with them under the unique key.
void park_orders(sql::Session& s, const char* table, const std::vector<std::int64_t>& ids);

// Runs `head` + ":i0, :i1, ..." + `tail` over the ids, a bounded number at a time: each id is a bound
// parameter, and both databases cap their number in one statement.
void execute_over_ids(sql::Session& s, std::string_view head, const std::vector<std::int64_t>& ids,
                      std::string_view tail = ")");

// Deletes the template with its tabs, fields and every value entered in them. The statements name each
// level: databases made before the cascading keys hold rows the cascade would not reach.
template <const models::TemplateKind& K>
void delete_template(sql::Session& s, std::int64_t template_id);
// The same for one tab, and for one field.
template <const models::TemplateKind& K>
void delete_tab(sql::Session& s, std::int64_t tab_id);
template <const models::TemplateKind& K>
void delete_field(sql::Session& s, std::int64_t field_id);

// Writes each (field id, value) of the record: inserted, or written over the record's row of that field
// (INSERT ... ON CONFLICT on the unique key), so that saves crossing each other neither fail nor leave two
// rows; a bounded number of rows per statement. With `skip_unchanged`, a row that already holds the value
// keeps its updated_at. A field named twice keeps its last value.
template <const models::TemplateKind& K>
void upsert_values(sql::Session& s, std::int64_t record_id, const std::vector<std::pair<std::int64_t, Json>>& values,
                   bool skip_unchanged);

// Field id to value of every value row of the record.
template <const models::TemplateKind& K>
std::map<std::int64_t, Json> field_values(sql::Session& s, std::int64_t record_id);

}  // namespace qn::services::form_templates
