// The writes of an assessment's result files: a pasted image put in its field, a field emptied. Each
// commits; the stored files themselves are the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/models/form_template_fwd.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
}

namespace qn::bilans::result_file_writer {

// The assessment's value row of a template field.
std::optional<models::BilanFieldValue> value_row(sql::Session& s, std::int64_t bilan_id, std::int64_t field_id);

// The path written into the result column `column`, or, when `column` is empty, into the value of the
// template field `field_id`; the assessment's modification time moves.
void put_file(sql::Session& s, std::int64_t bilan_id, const std::string& column, std::int64_t field_id,
              const std::string& path);

// The result column emptied (its path `column_path` answered), or the template field's value row removed (its
// path answered); the assessment's modification time moves.
std::optional<std::string> clear_field(sql::Session& s, std::int64_t bilan_id, const std::string& column,
                                       std::int64_t field_id, std::optional<std::string> column_path);

}  // namespace qn::bilans::result_file_writer
