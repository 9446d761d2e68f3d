// The write of the assessment's edit form: the record and the values of its template's own fields,
// committed with the audit row.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/base/actor.hpp"

#include "app/models/form_template_fwd.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct Bilan;
}  // namespace qn::models

namespace qn::bilans {
class TemplateLayout;
}

namespace qn::bilans::edit_writer {

// The author's template of the assessment's type, made from the built-in layout first when the author
// has none yet, so that the edit has fields to keep its values in. Commits that creation.
TemplateLayout author_template(sql::Session& s, const models::Bilan& bilan);

// The assessment's value rows by field.
std::map<std::int64_t, models::BilanFieldValue> value_rows(sql::Session& s, std::int64_t bilan_id);

// The record as the form left it, then each (field id, value): an empty value removes the field's row, any
// other is written into it (made when missing); `rows` are the assessment's rows as read before the form.
// Commits, then writes the audit row.
void save_edit(sql::Session& s, const services::Actor& actor, const models::Bilan& bilan,
               std::map<std::int64_t, models::BilanFieldValue>& rows,
               const std::vector<std::pair<std::int64_t, nlohmann::ordered_json>>& values);

}  // namespace qn::bilans::edit_writer
